#include "packer.h"
#include "platform/console.h"
#include "platform/failure.h"
#include "platform/text.h"
#include "zra/env.h"
#include "zra/folder.h"

namespace packer {
namespace {

// The /E archive is named from the folder less one trailing delimiter: only the
// system's own, so "textures/" on Windows keeps its '/'.
#ifdef _WIN32
constexpr char kDelimiter = '\\';
#else
constexpr char kDelimiter = '/';
#endif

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
    // Named from the folder as typed, and read from within it.
    std::string folder = args[0];
    if (folder.back() == kDelimiter) folder.pop_back();
    run.archivePath = env.PathFrom(args[0], folder + ".ZRA");
  } else {
    run.archivePath = env.FullPath(args[1]);
  }
  PackFolder(run);
}

void PackFolder(PackRun& run) {
  platform::WriteLine("Busy...");
  platform::WriteLine();
  if (!run.env->CanEnterFolder(run.sourceFolder)) {
    platform::WriteLine();
    platform::WriteLine("Directory does not exist.");
    return;
  }
  std::vector<zra::FolderFile> files = zra::ScanFolder(*run.env, run.sourceFolder);
  if (files.empty()) return;

  const std::size_t count = files.size();
  run.header = zra::MakeHeader(static_cast<std::uint32_t>(count));
  run.dataStart = zra::DataStart(run.header.EntryCount);
  run.directory.assign(count, zra::DirEntry{});
  run.sources.clear();
  run.sources.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    // On Windows in its ANSI code page, as ZraUnpack turns names back; elsewhere Windows-1252.
    const std::string stored = platform::Utf8ToCp1252(files[i].foundName);
    zra::DirEntry& entry = run.directory[i];
    entry.Name = zra::MakeNameField(stored);
    entry.Kind = files[i].kind;
    run.sources.push_back({std::move(files[i].path), stored.size() > zra::kMaxNameLength});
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
