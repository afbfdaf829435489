#include <cctype>
#include <exception>
#include <optional>

#include "platform/console.h"
#include "platform/paths.h"
#include "platform/text.h"
#include "unpacker.h"
#include "zra/error.h"
#include "zra/extract.h"
#include "zra/format.h"
#include "zra/names.h"

namespace unpacker {
namespace {

constexpr const char* kAllocationFailedText =
    "Failed to allocate the needed memory for this operation. \r\n"
    "Attempt at exporting the file has been cancelled";

// The name of an entry's output file, or nothing when the entry may not be written: its
// text is refused, or the file would be the archive itself, by its path in any case or
// by any link to it. Asking the system may fail: it is done in the entry's own turn.
std::optional<std::string> OutputName(const UnpackRun& run, const std::string& folderPrefix,
                                      zra::Folder& folder, const zra::FileIdentity& archive,
                                      const std::string& storedName) {
  if (!MayBeWritten(storedName)) return std::nullopt;
  const std::string name = zra::FileNameOf(storedName);
  const std::string path = platform::ExpandFullPath(folderPrefix + name);
  if (zra::UpperCaseAscii(path) == zra::UpperCaseAscii(run.archivePath)) {
    return std::nullopt;
  }
  try {
    const zra::NameFacts facts = folder.Look(name);
    if (facts.identity.SameFileAs(archive) || facts.reached.SameFileAs(archive)) {
      return std::nullopt;
    }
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

}  // namespace

// Names are used only as file names inside the output folder, by one rule on every
// platform, since archives travel between systems.
bool MayBeWritten(const std::string& storedName) {
  return zra::NameRefusal(storedName, zra::NameRules::Legacy).empty();
}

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
  const char last = run.outputFolder.empty() ? '/' : run.outputFolder.back();
  const std::string prefix = run.outputFolder + (last == '/' || last == platform::kPathDelimiter
                                                     ? ""
                                                     : std::string(1, platform::kPathDelimiter));

  // Payloads are read and inflated ahead on every processor; only this thread resolves
  // names, creates and writes files and prints, in directory order. Work ahead is done
  // for every name its text allows; a name refused in its turn drops it unused.
  zra::StatedExtraction options;
  options.workers = env.ProcessorCount();
  options.wanted = [&](std::size_t i) { return MayBeWritten(entries[i].storedName); };
  zra::ExtractAsStated(reader, options, [&](std::size_t i, zra::StatedEntry&& loaded) {
    if (auto name = OutputName(run, prefix, *folder, archive, entries[i].storedName)) {
      ExtractEntry(*folder, *name, std::move(loaded));
    }
    platform::Write(platform::ProgressMark(i));
  });
  platform::WriteLine();
  platform::WriteLine();
  platform::WriteLine("Done.");
}

}  // namespace unpacker
