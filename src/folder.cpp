#include "zra/folder.h"

#include <algorithm>
#include <string_view>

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
  // A file goes under every pattern that finds it, as a search per pattern lists it: on
  // Windows a name and an 8.3 alias set by hand may each match another one.
  std::vector<std::vector<std::string>> groups(kScanGroups.size());
  for (const FolderItem& item : env.ListFolder(folder)) {
    if (!item.file) continue;
    for (std::size_t g = 0; g < kScanGroups.size(); ++g) {
      for (std::string_view pattern : kScanGroups[g].patterns) {
        if (MatchesPattern(pattern, item.name, item.shortName)) groups[g].push_back(item.name);
      }
    }
  }
  // A name in the folder is one component, whatever it holds (Wine shows a ':'): joined
  // as it is. On Windows "C:" is that drive's current folder, and needs no delimiter.
  std::string prefix = folder;
#ifdef _WIN32
  const bool ended =
      folder.empty() || folder.back() == '/' || folder.back() == '\\' || folder.back() == ':';
#else
  const bool ended = folder.empty() || folder.back() == '/';
#endif
  if (!ended) prefix += '/';
  std::vector<FolderFile> files;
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
