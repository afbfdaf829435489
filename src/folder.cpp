#include "zra/folder.h"

#include <algorithm>

#include "zra/format.h"
#include "zra/names.h"
#include "zra/text.h"

namespace zra {

void SortNames(Env& env, std::vector<std::string>& names) {
  env.SortNames(names);
}

int ComparePackerOrder(Env& env, std::size_t groupA, const std::string& a, std::size_t groupB,
                       const std::string& b) {
  if (groupA != groupB) return groupA < groupB ? -1 : 1;
  return env.CompareNames(Cp1252ToUtf8(a), Cp1252ToUtf8(b));
}

std::vector<FolderFile> ScanFolder(Env& env, const std::string& folder) {
  std::vector<std::vector<std::string>> groups(kScanGroups.size());
  for (const FolderItem& item : env.ListFolder(folder)) {
    if (!item.file) continue;
    if (auto g = GroupOfName(item.name)) groups[*g].push_back(item.name);
  }
  std::vector<FolderFile> files;
  const std::string prefix = folder.empty() || folder.back() == '/' ? folder : folder + "/";
  for (std::size_t g = 0; g < groups.size(); ++g) {
    SortNames(env, groups[g]);
    for (std::string& name : groups[g]) {
      FolderFile f;
      const std::string cp1252 = Utf8ToCp1252(name);
      f.nameCut = cp1252.size() > kMaxNameLength;
      f.storedName = StoredName(cp1252);
      f.kind = static_cast<std::int32_t>(kScanGroups[g].kind);
      f.group = g;
      f.path = prefix + name;
      f.foundName = std::move(name);
      files.push_back(std::move(f));
    }
  }
  return files;
}

}  // namespace zra
