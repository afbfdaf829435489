#include <cstdint>
#include <memory>
#include <new>
#include <optional>
#include <utility>

#include "packer.h"
#include "platform/console.h"
#include "platform/failure.h"
#include "zra/codec.h"
#include "zra/env.h"
#include "zra/error.h"
#include "zra/format.h"
#include "zra/pack_ahead.h"
#include "zra/writer.h"

namespace packer {
namespace {

constexpr const char* kLoadFailedText =
    "Failed to allocate the needed memory for this operation. \r\n"
    "Attempt at loading the image has been cancelled";

// A source that could be opened but not loaded: its text is printed and ends the data
// phase.
struct LoadFailure {
  const char* text;
};

// One source read and packed, ready to be appended.
struct PackedSource {
  zra::PackedPayload packed;
  std::optional<zra::Error> closeFailure;  // a failed close, raised after the append
};

// Reads and packs one source. Raises zra::Error (File) when the source can't be opened,
// LoadFailure when it can't be read or held, std::bad_alloc or zra::Error when memory
// or zlib fail.
PackedSource PackSource(zra::Env& env, const SourceFile& source) {
  // The stored name names no file.
  if (source.nameCut) throw zra::Error::FromFile(zra::FileErrc::NoSuchFile, source.path);
  // Opened as for writing, as the run always did: a read-only source is refused.
  std::unique_ptr<zra::RandomAccessFile> file = env.OpenForUpdate(source.path);
  const std::int64_t length = file->Size();
  // A source the format can't hold counts as one too large to load.
  if (length > zra::kMaxLength) throw LoadFailure{kLoadFailedText};
  zra::Bytes content(static_cast<std::size_t>(length));
  try {
    file->ReadAt(0, content.data(), content.size());
  } catch (const zra::Error&) {
    throw LoadFailure{kLoadFailedText};
  }
  PackedSource result{zra::PackContent(content.data(), content.size()), std::nullopt};
  try {
    file->Close();
  } catch (const zra::Error& failure) {
    result.closeFailure = failure;
  }
  return result;
}

// True when `source` names the archive's file.
bool IsTheArchive(zra::Env& env, const std::string& source, const std::string& archive) {
  const zra::FileIdentity identity = env.Identify(source);
  return (identity.numbered || !identity.path.empty()) &&
         identity.SameFileAs(env.Identify(archive));
}

// Appends source `index` at `writePosition` and completes its entry, printing its
// progress mark. Returns false when the data phase ends here; an unopened source or an
// unclosed one raises.
bool AppendSource(PackRun& run, zra::WritableFile& archiveFile, std::size_t index,
                  zra::PackAhead<PackedSource>& work, std::int64_t& writePosition) {
  PackedSource source;
  try {
    source = work.Take(index);
  } catch (const LoadFailure& failure) {
    platform::WriteLine(failure.text);
    return false;
  } catch (const std::bad_alloc&) {
    platform::WriteLine(kLoadFailedText);
    return false;
  } catch (const zra::Error& failure) {
    if (failure.code() == zra::Errc::File) throw;  // a source that could not be opened
    platform::WriteLine(failure.what());
    return false;
  }
  const zra::Bytes& payload = source.packed.payload;
  // A payload that would carry the archive past the format's range fails as a write.
  bool written = writePosition + static_cast<std::int64_t>(payload.size()) <= zra::kMaxLength;
  if (written) {
    try {
      archiveFile.WriteAt(writePosition, payload.data(), payload.size());
    } catch (const zra::Error&) {
      written = false;
    }
  }
  if (!written) {
    platform::WriteLine(kLoadFailedText);
    return false;
  }
  if (source.closeFailure) throw *source.closeFailure;
  zra::DirEntry& entry = run.directory[index];
  entry.Offset = static_cast<std::int32_t>(writePosition - run.dataStart);
  entry.Size = source.packed.size;
  entry.PackedSize = source.packed.packedSize;
  writePosition += source.packed.packedSize;
  platform::Write(platform::ProgressMark(index));  // a terminal shows it at once
  return true;
}

}  // namespace

void WriteHeaderAndDirectory(PackRun& run) {
  try {
    // The archive path may lie inside the source folder (/E): a link planted there is
    // never written through.
    std::unique_ptr<zra::WritableFile> file =
        run.env->OpenInPlace(run.archivePath, !run.env->FileMayExist(run.archivePath));
    // The header and the directory as they stand, then the header again with the
    // length of the data area that the file's length now gives.
    const zra::Bytes front = zra::EncodeFront(run.directory, run.header.DataSize);
    file->WriteAt(0, front.data(), zra::kHeaderSize);
    file->WriteAt(zra::kHeaderSize, front.data() + zra::kHeaderSize,
                  front.size() - zra::kHeaderSize);
    run.header.DataSize = static_cast<std::int32_t>(file->Size() - run.dataStart);
    const zra::HeaderBytes header = zra::EncodeHeader(run.header);
    file->WriteAt(0, header.data(), header.size());
    file->Close();
  } catch (const zra::Error& failure) {
    std::string kind, message;
    platform::ReportKindAndMessage(failure, kind, message);
    platform::WriteLine(message);
  } catch (const std::bad_alloc&) {
    platform::WriteLine("Out of memory");
  }
}

bool WriteData(PackRun& run) {
  std::int64_t writePosition = run.dataStart;
  run.env->MakeWritable(run.archivePath);
  std::unique_ptr<zra::WritableFile> archiveFile = run.env->OpenInPlace(run.archivePath, false);
  // Placed at the data area before any payload: failing that ends the run as failing to
  // open the archive does, not as a payload that could not be written.
  archiveFile->WriteAt(writePosition, nullptr, 0);

  // Sources are read and packed ahead on every processor; only this thread touches the
  // archive and the console, in directory order.
  std::vector<zra::PackSource> sources(run.sources.size());
  const std::int64_t archiveLength = run.env->FileLength(run.archivePath);
  for (std::size_t i = 0; i < sources.size(); ++i) {
    const SourceFile& source = run.sources[i];
    sources[i].length = run.env->FileLength(source.path);
    // A source that is the archive itself must be read as far as it has been written.
    // Only a source as long as the archive is now can be it.
    sources[i].afterPrevious =
        sources[i].length == archiveLength && IsTheArchive(*run.env, source.path, run.archivePath);
    if (!source.nameCut) sources[i].path = source.path;
  }
  zra::PackAhead<PackedSource> work(
      *run.env, std::move(sources), 0,
      [](const PackedSource& s) { return static_cast<std::int64_t>(s.packed.payload.size()); },
      [&run](std::size_t i) { return PackSource(*run.env, run.sources[i]); });
  for (std::size_t i = 0; i < run.directory.size(); ++i) {
    if (!AppendSource(run, *archiveFile, i, work, writePosition)) return false;
  }
  platform::WriteLine();
  run.header.DataSize = static_cast<std::int32_t>(archiveFile->Size() - run.dataStart);
  archiveFile->Close();
  return true;
}

}  // namespace packer
