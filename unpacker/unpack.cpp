#include <cctype>
#include <cinttypes>
#include <cstdio>
#include <exception>
#include <optional>

#include "platform/console.h"
#include "unpacker.h"
#include "zra/error.h"
#include "zra/extract.h"
#include "zra/format.h"
#include "zra/names.h"
#include "zra/text.h"

namespace unpacker {
namespace {

void PrintUsage() {
  platform::WriteLine("Not enough or wrong parameters");
  platform::WriteLine();
  platform::WriteLine("Usage : ZraUnpack <zrafile.zra> <directory> </f>");
  platform::WriteLine("        /f : Overwrite directory if needed");
}

// The folder /E extracts into: beside the archive, named after it up to ".ZRA".
std::string FolderNamedAfter(zra::Env& env, const std::string& archivePath) {
  const std::string name = env.NameInPath(archivePath);
  const std::size_t cut = zra::UpperCaseAscii(name).find(".ZRA");
  return archivePath.substr(0, archivePath.size() - name.size()) +
         (cut == std::string::npos ? std::string{} : name.substr(0, cut));
}

// A name left-aligned in 32 columns, then the payload's position (the data area's start
// plus Offset in 64 bits, wherever extraction reads it), sizes and kind. A terminal acts
// on control bytes: they show as '?' there; redirected output keeps the stored bytes for
// scripts.
std::string ListingLine(const zra::Entry& entry, std::int64_t dataStart) {
  const std::string name =
      platform::OutputIsTerminal() ? zra::MaskControls(entry.storedName) : entry.storedName;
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

constexpr const char* kAllocationFailedText =
    "Failed to allocate the needed memory for this operation. \r\n"
    "Attempt at exporting the file has been cancelled";

// The name of an entry's output file, or nothing when the entry may not be written: its
// text is refused, or the file would be the archive itself, by its path in any case or
// by any link to it. Asking the system may fail: it is done in the entry's own turn.
std::optional<std::string> OutputName(const UnpackRun& run, zra::Folder& folder,
                                      const zra::FileIdentity& archive,
                                      const std::string& storedName) {
  if (!MayBeWritten(storedName)) return std::nullopt;
  const std::string name = zra::FileNameOf(storedName);
  const std::string path = run.env->FullPath(run.env->PathFrom(run.outputFolder, name));
  if (zra::UpperCaseAscii(path) == zra::UpperCaseAscii(run.archivePath)) {
    return std::nullopt;
  }
  try {
    if (folder.Look(name).Names(archive)) return std::nullopt;
  } catch (const zra::Error&) {
    // Nothing can be told of the name: the creation meets what the look met.
  }
  return name;
}

void ExtractEntry(zra::Folder& folder, const std::string& name, zra::StatedEntry loaded) {
  if (loaded.read.noMemoryForPayload) {
    platform::WriteLine(kAllocationFailedText);
    return;
  }
  // From here on the output file exists, even when a later step fails.
  std::unique_ptr<zra::WritableFile> output = folder.Create(name);
  if (loaded.failure) std::rethrow_exception(loaded.failure);
  if (loaded.read.damage) platform::WriteLine(loaded.read.damage->what());
  zra::Buffer& content = loaded.read.content;
  if (content.size() > 0) output->Append(content.data(), content.size());
  content.Release();
  output->Close();
}

bool GoOnIntoExistingFolder() {
  platform::WriteLine();
  platform::Write("Directory already exists. Do you want to continue anyway? (y/n) ");
  platform::FlushConsole();
  std::optional<char> answer = platform::ReadAnswer();
  if (answer && std::toupper(static_cast<unsigned char>(*answer)) == 'Y') return true;
  platform::WriteLine();
  platform::WriteLine("Cancelled...");
  return false;
}

// Creates the output folder, or asks before using an existing one, and writes every
// entry into it with a progress mark each.
void ExtractArchive(const UnpackRun& run) {
  zra::Env& env = *run.env;
  if (!env.FileMayExist(run.archivePath)) return;
  const zra::Reader reader = OpenArchive(run);
  const std::vector<zra::Entry>& entries = reader.entries();
  if (entries.empty()) return;
  platform::WriteLine("Busy...");
  if (!env.MakeFolder(run.outputFolder) && !run.OverwriteFlag && !GoOnIntoExistingFolder()) return;
  platform::WriteLine();
  // Opened once: every name is looked up and created in the folder entered here, even
  // when its path leads elsewhere meanwhile.
  const std::unique_ptr<zra::Folder> folder = env.OpenFolder(run.outputFolder);
  const zra::FileIdentity archive = reader.file().Identity();

  // Payloads are read and inflated ahead on every processor; only this thread resolves
  // names, creates and writes files and prints, in directory order. Work ahead is done
  // for every name its text allows; a name refused in its turn drops it unused.
  zra::StatedExtraction options;
  options.workers = env.ProcessorCount();
  options.wanted = [&](std::size_t i) { return MayBeWritten(entries[i].storedName); };
  zra::ExtractAsStated(reader, options, [&](std::size_t i, zra::StatedEntry&& loaded) {
    if (auto name = OutputName(run, *folder, archive, entries[i].storedName)) {
      ExtractEntry(*folder, *name, std::move(loaded));
    }
    platform::Write(platform::ProgressMark(i));
  });
  platform::WriteLine();
  platform::WriteLine();
  platform::WriteLine("Done.");
}

}  // namespace

// Names are used only as file names inside the output folder, by one rule on every
// platform, since archives travel between systems.
bool MayBeWritten(const std::string& storedName) {
  return zra::NameRefusal(storedName, zra::NameRules::Legacy).empty();
}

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
  UnpackRun run{&env, env.FullPath(args[0]), false, {}};
  const std::string job = zra::UpperCaseAscii(args[1]);
  if (job == "/L") return ListArchive(run);
  run.OverwriteFlag = job == "/E" || (args.size() >= 3 && zra::UpperCaseAscii(args[2]) == "/F");
  run.outputFolder = job == "/E" ? FolderNamedAfter(env, run.archivePath) : args[1];
  ExtractArchive(run);
}

}  // namespace unpacker
