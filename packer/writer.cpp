#include <exception>
#include <new>
#include <optional>
#include <utility>

#include "archive/progress.h"
#include "compression/zlib_buffer.h"
#include "packer/packer.h"
#include "platform/buffer.h"
#include "platform/console.h"
#include "platform/files.h"
#include "platform/ordered_work.h"
#include "platform/threads.h"

namespace packer {
namespace {

constexpr const char* kLoadFailedText =
    "Failed to allocate the needed memory for this operation. \r\n"
    "Attempt at loading the image has been cancelled";

// What reading and compressing one source gave, before it is appended. Failures are
// kept, not raised, so that the writer meets them in directory order.
struct PackedSource {
  platform::Buffer stream;
  std::int32_t size = 0;
  std::exception_ptr openFailure;          // opening, sizing or positioning the source
  std::optional<std::string> failureText;  // loading or compressing: printed, ends the phase
  std::exception_ptr closeFailure;         // closing the source, met after the append
};

// Reads and compresses one source. Without `alone`, other work shares the memory, so a
// failure to get memory gives nothing and the source is packed again on its own.
std::optional<PackedSource> PackSource(const SourceFile& source, bool alone) {
  PackedSource result;
  platform::File file;
  std::int64_t length = 0;
  try {
    if (source.nameCut) throw platform::FileFailure(2);  // the stored name names no file
    file = platform::OpenExisting(source.foundName);
    length = file.Size();
    file.Seek(0);
  } catch (...) {
    result.openFailure = std::current_exception();
    return result;
  }
  try {
    platform::Buffer input;
    // A source the format can't hold counts as one too large to load.
    if (length > archive::kMaxPosition) throw std::bad_alloc();
    if (!input.Resize(static_cast<std::size_t>(length))) {
      if (!alone) return std::nullopt;
      throw std::bad_alloc();
    }
    file.Read(input.data(), length);
    result.stream = compression::CompressBuffer(input.data(), input.size());
    // Equal sizes mean "stored" to every reader: a file whose stream is exactly as long
    // as itself is stored as its own bytes, or it would come back as the stream.
    if (result.stream.size() == input.size()) result.stream = std::move(input);
    result.size = static_cast<std::int32_t>(length);
  } catch (const compression::ZlibFailure& failure) {
    if (!alone && compression::IsMemoryFailure(failure)) return std::nullopt;
    result.failureText = failure.what();
  } catch (const std::exception&) {
    result.failureText = kLoadFailedText;
  }
  try {
    file.Close();
  } catch (...) {
    result.closeFailure = std::current_exception();
  }
  return result;
}

// Appends one packed source at `writePosition` and completes entry `index`. Returns
// false when the data phase must end here.
bool AppendSource(PackRun& run, platform::File& archiveFile, std::size_t index,
                  PackedSource& packed, std::int64_t& writePosition) {
  if (packed.openFailure) std::rethrow_exception(packed.openFailure);
  if (packed.failureText) {
    platform::WriteLine(*packed.failureText);
    return false;
  }
  const std::size_t packedSize = packed.stream.size();
  try {
    // A payload that would carry the archive past the format's range fails as a write.
    if (writePosition + static_cast<std::int64_t>(packedSize) > archive::kMaxPosition) {
      throw std::bad_alloc();
    }
    archiveFile.Write(packed.stream.data(), packedSize);
  } catch (const std::exception&) {
    platform::WriteLine(kLoadFailedText);
    return false;
  }
  packed.stream.Release();
  if (packed.closeFailure) std::rethrow_exception(packed.closeFailure);

  archive::DirEntry& entry = run.directory[index];
  entry.Offset = static_cast<std::int32_t>(writePosition - run.dataStart);
  entry.Size = packed.size;
  entry.PackedSize = static_cast<std::int32_t>(packedSize);
  writePosition += static_cast<std::int64_t>(packedSize);
  platform::Write(archive::ProgressMark(index));  // a terminal shows it at once
  return true;
}

// What packing a source of `length` bytes is expected to hold in memory: the file and
// the reserved stream.
std::int64_t PackingCost(std::int64_t length) {
  if (length < 0 || length > archive::kMaxPosition) return 0;  // fails before reserving
  return length + static_cast<std::int64_t>(
                      compression::CompressReservation(static_cast<std::size_t>(length)));
}

}  // namespace

void WriteHeaderAndDirectory(PackRun& run) {
  try {
    // The archive path may lie inside the source folder (/E): a link planted there is
    // never written through.
    platform::File file = platform::FileExists(run.archivePath)
                              ? platform::OpenExistingNoFollow(run.archivePath)
                              : platform::CreateTruncated(run.archivePath);
    archive::HeaderBytes header = archive::EncodeHeader(run.header);
    file.Seek(0);
    file.Write(header.data(), header.size());
    std::vector<std::uint8_t> directory(run.directory.size() * archive::kEntrySize);
    for (std::size_t i = 0; i < run.directory.size(); ++i) {
      archive::EncodeEntry(run.directory[i], directory.data() + i * archive::kEntrySize);
    }
    file.Write(directory.data(), directory.size());
    run.header.DataSize = static_cast<std::int32_t>(file.Size() - run.dataStart);
    header = archive::EncodeHeader(run.header);
    file.Seek(0);
    file.Write(header.data(), header.size());
    file.Close();
  } catch (const platform::Failure& failure) {
    platform::WriteLine(failure.what());
  } catch (const std::bad_alloc&) {
    platform::WriteLine("Out of memory");
  }
}

bool WriteData(PackRun& run) {
  std::int64_t writePosition = run.dataStart;
  platform::SetArchiveAttributeOnly(run.archivePath);
  platform::File archiveFile = platform::OpenExistingNoFollow(run.archivePath);
  archiveFile.Seek(writePosition);

  // Sources are read and compressed ahead on every processor; only this thread touches
  // the archive and the console, in directory order.
  std::vector<platform::JobPlan> plan(run.sources.size());
  const std::int64_t archiveLength = platform::FileLength(run.archivePath);
  for (std::size_t i = 0; i < plan.size(); ++i) {
    const std::int64_t length = platform::FileLength(run.sources[i].foundName);
    plan[i].cost = PackingCost(length);
    // A source that is the archive itself must be read as far as it has been written.
    // Only a source as long as the archive is now can be it.
    plan[i].afterPrevious =
        length == archiveLength && platform::IsSameFile(run.sources[i].foundName, run.archivePath);
  }
  platform::OrderedWork<PackedSource> work(
      // Compressing is slower than appending: only the memory budget holds workers back.
      std::move(plan), platform::ProcessorCount(), SIZE_MAX,
      [&run](std::size_t i, bool alone) { return PackSource(run.sources[i], alone); });
  for (std::size_t i = 0; i < run.directory.size(); ++i) {
    PackedSource packed = work.Take(i);
    if (!AppendSource(run, archiveFile, i, packed, writePosition)) return false;
  }
  platform::WriteLine();
  run.header.DataSize = static_cast<std::int32_t>(archiveFile.Size() - run.dataStart);
  archiveFile.Close();
  return true;
}

}  // namespace packer
