#include <cctype>
#include <exception>
#include <new>
#include <optional>

#include "platform/console.h"
#include "platform/failure.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/text.h"
#include "platform/threads.h"
#include "unpacker.h"
#include "zra/buffer.h"
#include "zra/codec.h"
#include "zra/error.h"
#include "zra/format.h"
#include "zra/work.h"

namespace unpacker {
namespace {

constexpr const char* kAllocationFailedText =
    "Failed to allocate the needed memory for this operation. \r\n"
    "Attempt at exporting the file has been cancelled";

bool SameTextIgnoringCase(const std::string& a, const std::string& b) {
  return zra::UpperCaseAscii(a) == zra::UpperCaseAscii(b);
}

// What reading entry `index`'s payload may hold: the payload and the expected output.
std::int64_t ExtractionCost(const zra::DirEntry& entry) {
  std::int64_t cost = std::max(entry.PackedSize, 0);
  if (entry.Size != entry.PackedSize) {
    const auto step = zra::InflateStep(static_cast<std::size_t>(std::max(entry.PackedSize, 0)));
    cost += entry.Size > 0 ? entry.Size : static_cast<std::int64_t>(step);
  }
  return cost;
}

// A stored entry's bytes: the payload as read, unless it is the whole zlib stream of
// exactly `Size` bytes. Archives written before ZraPack stored such files as their own
// bytes hold the stream of a file exactly as long as it, and the file is its content.
void LoadStored(const zra::DirEntry& entry, LoadedEntry& loaded) {
  const std::size_t size = loaded.payload.size();
  try {
    if (!zra::IsStreamOfExactSize(loaded.payload.data(), size, size)) {
      loaded.output = std::move(loaded.payload);
      return;
    }
    loaded.output = zra::InflateToBuffer(loaded.payload.data(), size, entry.Size);
  } catch (const zra::Error&) {
    // The stream is sound, so only memory can fail; as for a copy, that is not handled.
    loaded.outputFailure = std::make_exception_ptr(std::bad_alloc());
    loaded.memoryShort = true;
  }
  loaded.payload.Release();
}

}  // namespace

// Names are used only as file names inside the output folder; `/`, `\` and `:` are
// refused on every platform, since archives travel between systems.
bool MayBeWritten(const std::string& storedName) {
  if (storedName.empty() || storedName == "." || storedName == "..") return false;
  return storedName.find_first_of("/\\:") == std::string::npos;
}

// Resolving it asks the system, which may fail: it is done in the entry's own turn.
std::optional<std::string> OutputName(const UnpackRun& run, const std::string& storedName) {
  if (!MayBeWritten(storedName)) return std::nullopt;
  std::string fileName = platform::Cp1252ToUtf8(zra::UpperCaseAscii(storedName));
  if (SameTextIgnoringCase(platform::ExpandFullPath(fileName), run.archivePath) ||
      platform::IsSameFile(fileName, run.archivePath)) {
    return std::nullopt;
  }
  return fileName;
}

// Reads and inflates one entry's payload. Output beyond what the entry said grows as far
// as `hold` grants. Failures are kept for the writer to meet in order.
LoadedEntry LoadEntry(const UnpackRun& run, std::size_t index, const HoldMemory& hold) {
  const zra::DirEntry& entry = run.directory[index];
  LoadedEntry loaded;
  if (entry.PackedSize > 0 && !loaded.payload.Resize(static_cast<std::size_t>(entry.PackedSize))) {
    loaded.allocationFailed = true;
    loaded.memoryShort = true;
    return loaded;
  }
  // Summed in 32 bits, as the format's positions are.
  const auto position = static_cast<std::int32_t>(static_cast<std::uint32_t>(run.DataStart) +
                                                  static_cast<std::uint32_t>(entry.Offset));
  platform::File archiveFile;
  try {
    platform::SetArchiveAttributeOnly(run.archivePath);
    archiveFile = platform::OpenExisting(run.archivePath);
  } catch (...) {
    loaded.openFailure = std::current_exception();
    return loaded;
  }
  try {
    archiveFile.Seek(position);
    archiveFile.Read(loaded.payload.data(), entry.PackedSize);
  } catch (...) {
    loaded.readFailure = std::current_exception();
    return loaded;
  }
  if (entry.Size != entry.PackedSize) {
    // The payload is held while the output grows.
    const auto payloadBytes = static_cast<std::int64_t>(loaded.payload.size());
    zra::OutputRoom room;
    if (hold) {
      room = [&](std::size_t smallest, std::size_t larger) {
        return static_cast<std::size_t>(hold(payloadBytes + static_cast<std::int64_t>(smallest),
                                             payloadBytes + static_cast<std::int64_t>(larger)) -
                                        payloadBytes);
      };
    }
    try {
      loaded.output =
          zra::InflateToBuffer(loaded.payload.data(), loaded.payload.size(), entry.Size, room);
    } catch (const zra::Error& failure) {
      loaded.failureText = failure.what();
      loaded.memoryShort = failure.code() == zra::Errc::OutOfMemory;
    }
    loaded.payload.Release();
  } else {
    LoadStored(entry, loaded);
  }
  try {
    archiveFile.Close();
  } catch (...) {
    loaded.closeFailure = std::current_exception();
  }
  return loaded;
}

void ExtractEntry(const std::string& name, LoadedEntry loaded) {
  if (loaded.allocationFailed) {
    platform::WriteLine(kAllocationFailedText);
    return;
  }
  if (loaded.openFailure) std::rethrow_exception(loaded.openFailure);
  // From here on the output file exists, even when a later step fails.
  platform::File output = platform::CreateTruncated(name);
  if (loaded.readFailure) std::rethrow_exception(loaded.readFailure);
  if (loaded.outputFailure) std::rethrow_exception(loaded.outputFailure);
  if (loaded.failureText) platform::WriteLine(*loaded.failureText);
  output.Write(loaded.output.data(), loaded.output.size());
  loaded.output.Release();
  if (loaded.closeFailure) std::rethrow_exception(loaded.closeFailure);
  output.Close();
}

void ExtractArchive(UnpackRun& run) {
  if (!platform::FileExists(run.archivePath)) return;
  ReadDirectory(run);
  if (run.directory.empty()) return;
  platform::WriteLine("Busy...");
  if (!platform::MakeDirectory(run.outputFolder) && !run.OverwriteFlag) {
    platform::WriteLine();
    platform::Write("Directory already exists. Do you want to continue anyway? (y/n) ");
    platform::FlushConsole();
    std::optional<char> answer = platform::ReadAnswer();
    if (!answer || std::toupper(static_cast<unsigned char>(*answer)) != 'Y') {
      platform::WriteLine();
      platform::WriteLine("Cancelled...");
      return;
    }
  }
  platform::WriteLine();
  platform::ChangeDirectory(run.outputFolder);

  // Payloads are read and inflated ahead on every processor; only this thread resolves
  // names, creates and writes files and prints, in directory order. Work ahead is done
  // for every name its text allows; a name refused in its turn drops it unused.
  std::vector<bool> loadable(run.directory.size());
  std::vector<zra::JobPlan> plan(run.directory.size());
  for (std::size_t i = 0; i < plan.size(); ++i) {
    loadable[i] = MayBeWritten(zra::NameText(run.directory[i]));
    if (loadable[i]) plan[i].memory = ExtractionCost(run.directory[i]);
  }
  using Work = zra::OrderedWork<LoadedEntry>;
  Work::Options options;
  options.workers = platform::ProcessorCount();
  // Writing files is the slow part here; reading far ahead, or big entries ahead of
  // their turn, would only hold memory.
  options.window = std::size_t{8} * options.workers;
  options.bigPart = 1.0 / 4;
  // An entry that found memory short among others is read again alone.
  options.memoryShortResult = [](const LoadedEntry& loaded) { return loaded.memoryShort; };
  options.held = [](const LoadedEntry& loaded) {
    return static_cast<std::int64_t>(loaded.payload.size() + loaded.output.size());
  };
  Work work(std::move(plan), std::move(options), [&run, &loadable](std::size_t i, Work::Job& job) {
    if (!loadable[i]) return LoadedEntry{};
    return LoadEntry(run, i, [&job](std::int64_t atLeast, std::int64_t wanted) {
      return job.Hold(atLeast, wanted);
    });
  });
  for (std::size_t i = 0; i < run.directory.size(); ++i) {
    LoadedEntry loaded = work.Take(i);
    if (std::optional<std::string> name = OutputName(run, zra::NameText(run.directory[i]))) {
      ExtractEntry(*name, std::move(loaded));
    }
    platform::Write(platform::ProgressMark(i));
  }
  platform::WriteLine();
  platform::WriteLine();
  platform::WriteLine("Done.");
}

}  // namespace unpacker
