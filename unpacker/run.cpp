#include <cinttypes>
#include <cstdio>

#include "platform/console.h"
#include "platform/paths.h"
#include "unpacker.h"
#include "zra/format.h"

namespace unpacker {
namespace {

void PrintUsage() {
  platform::WriteLine("Not enough or wrong parameters");
  platform::WriteLine();
  platform::WriteLine("Usage : ZraUnpack <zrafile.zra> <directory> </f>");
  platform::WriteLine("        /f : Overwrite directory if needed");
}

// The folder /E extracts into: beside the archive, named after it up to ".ZRA".
std::string FolderNamedAfter(const std::string& archivePath) {
  std::string name = platform::ExtractFileName(archivePath);
  std::size_t cut = zra::UpperCaseAscii(name).find(".ZRA");
  return platform::ExtractFilePath(archivePath) +
         (cut == std::string::npos ? std::string{} : name.substr(0, cut));
}

// A name left-aligned in 32 columns, then the payload's position (the data area's start
// plus Offset in 64 bits, wherever extraction reads it), sizes and kind. A terminal
// acts on control bytes (an escape sequence could rewrite the screen, a line feed forge
// rows): they show as '?' there; redirected output keeps the stored bytes for scripts.
std::string ListingLine(const zra::Entry& entry, std::int64_t dataStart) {
  std::string name = entry.storedName;
  if (platform::OutputIsTerminal()) {
    for (char& c : name)
      if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
  }
  char numbers[96];
  std::snprintf(numbers, sizeof numbers, " %8" PRId64 " %8d %8d %-2d",
                dataStart + static_cast<std::int64_t>(entry.offset), entry.size, entry.packedSize,
                entry.kind);
  return platform::StoredTextForOutput(name, 32) + numbers;
}

void ListArchive(const UnpackRun& run) {
  const zra::Reader reader = OpenArchive(run);
  if (reader.entries().empty()) return;
  platform::WriteLine("Start = " + std::to_string(reader.dataStart()));
  platform::WriteLine();
  for (const zra::Entry& entry : reader.entries())
    platform::WriteLine(ListingLine(entry, reader.dataStart()));
}

}  // namespace

zra::Reader OpenArchive(const UnpackRun& run) {
  zra::OpenOptions options;
  options.validation = zra::Validation::DirectoryOnly;
  options.positions = zra::Positions::Wrapped32;
  options.forUpdate = true;
  return zra::Reader::Open(*run.env, run.archivePath, options);
}

void RunZraUnpack(const std::vector<std::string>& args, zra::Env& env) {
  platform::WriteLine();
  platform::WriteLine("ZraUnpack for Tavrin 1.0");
  platform::WriteLine();
  if (args.size() < 2 || args[0].empty() || args[1].empty() || !env.FileMayExist(args[0])) {
    PrintUsage();
    return;
  }
  UnpackRun run{&env, platform::ExpandFullPath(args[0]), false, {}};
  const std::string job = zra::UpperCaseAscii(args[1]);
  if (job == "/L") return ListArchive(run);
  run.OverwriteFlag = job == "/E" || (args.size() >= 3 && zra::UpperCaseAscii(args[2]) == "/F");
  run.outputFolder = job == "/E" ? FolderNamedAfter(run.archivePath) : args[1];
  ExtractArchive(run);
}

}  // namespace unpacker
