#include <algorithm>
#include <array>
#include <iterator>
#include <string_view>

#include "packer.h"
#include "platform/console.h"
#include "platform/failure.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/text.h"
#include "zra/env.h"
#include "zra/folder.h"

namespace packer {
namespace {

void PrintUsage() {
  platform::WriteLine("Not enough or wrong parameters");
  platform::WriteLine();
  platform::WriteLine("Usage : ZraPack <directory> <zrafile.zra>");
}

}  // namespace

void RunZraPack(const std::vector<std::string>& args, zra::Env& env) {
  platform::WriteLine();
  platform::WriteLine("ZraPack for Tavrin 1.0");
  platform::WriteLine();
  if (args.size() < 2 || args[0].empty() || args[1].empty()) {
    PrintUsage();
    return;
  }
  PackRun run;
  run.env = &env;
  run.sourceFolder = args[0];
  if (zra::UpperCaseAscii(args[1]) == "/E") {
    // Left relative on purpose: it is resolved once the source folder is current.
    run.archivePath = platform::RemoveTrailingDelimiter(args[0]) + ".ZRA";
  } else {
    run.archivePath = platform::ExpandFullPath(args[1]);
  }
  ScanSource(run);
}

void ScanSource(PackRun& run) {
  std::array<std::vector<std::string>, zra::kScanGroups.size()> lists;
  platform::WriteLine("Busy...");
  platform::WriteLine();
  if (!platform::TryChangeDirectory(run.sourceFolder)) {
    platform::WriteLine();
    platform::WriteLine("Directory does not exist.");
    return;
  }

  std::vector<std::string> patterns;
  std::vector<std::size_t> groupOf;
  for (std::size_t g = 0; g < zra::kScanGroups.size(); ++g) {
    for (std::string_view pattern : zra::kScanGroups[g].patterns) {
      if (pattern.empty()) continue;
      patterns.emplace_back(pattern);
      groupOf.push_back(g);
    }
  }
  std::vector<std::vector<std::string>> found = platform::FindFiles(patterns);
  std::size_t count = 0;
  for (std::size_t p = 0; p < patterns.size(); ++p) {
    count += found[p].size();
    std::vector<std::string>& list = lists[groupOf[p]];
    list.insert(list.end(), std::make_move_iterator(found[p].begin()),
                std::make_move_iterator(found[p].end()));
  }
  if (count == 0) return;

  run.header = zra::MakeHeader(static_cast<std::uint32_t>(count));
  run.dataStart = zra::DataStart(run.header.EntryCount);
  run.directory.assign(count, zra::DirEntry{});
  run.sources.clear();
  run.sources.reserve(count);
  std::size_t index = 0;
  for (std::size_t g = 0; g < zra::kScanGroups.size(); ++g) {
    zra::SortNames(*run.env, lists[g]);
    for (const std::string& name : lists[g]) {
      std::string stored = platform::Utf8ToCp1252(name);
      zra::DirEntry& entry = run.directory[index++];
      entry.Name = zra::MakeNameField(stored);
      entry.Kind = static_cast<std::int32_t>(zra::kScanGroups[g].kind);
      run.sources.push_back({name, stored.size() > zra::kMaxNameLength});
    }
  }

  // A file that can't be deleted (read-only) is reused as it stands. A link there, even
  // a dangling one, is deleted itself, so the archive never goes where it leads.
  run.env->RemoveWritable(run.archivePath);
  WriteHeaderAndDirectory(run);
  const bool complete = WriteData(run);
  WriteHeaderAndDirectory(run);
  platform::WriteLine();
  platform::WriteLine("Done.");
  // The texts stay as they are, but a script must not take a part of an archive for one.
  if (!complete) throw platform::FailedRun{};
}

}  // namespace packer
