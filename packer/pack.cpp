#include <cstdint>
#include <memory>
#include <new>
#include <optional>
#include <utility>

#include "packer.h"
#include "platform/console.h"
#include "platform/failure.h"
#include "platform/text.h"
#include "zra/codec.h"
#include "zra/env.h"
#include "zra/error.h"
#include "zra/folder.h"
#include "zra/format.h"
#include "zra/in_place.h"
#include "zra/pack_ahead.h"
#include "zra/writer.h"

namespace packer {
namespace {

// The /E archive is named from the folder less one trailing delimiter: only the
// system's own, so "textures/" on Windows keeps its '/'.
#ifdef _WIN32
constexpr char kDelimiter = '\\';
#else
constexpr char kDelimiter = '/';
#endif

constexpr const char* kLoadFailedText =
    "Failed to allocate the needed memory for this operation. \r\n"
    "Attempt at loading the image has been cancelled";

// A source as the scan found it, kept beside its directory entry: the entry holds
// only the converted, upper-cased and possibly cut name.
struct SourceFile {
  std::string path;      // the source folder's path joined with the name on disk
  bool nameCut = false;  // the stored name lost bytes, so it names no file
};

// The state of one run, from the arguments to "Done.".
struct PackRun {
  zra::Env* env = nullptr;          // every source read, the processors counted
  std::string sourceFolder;         // as typed
  std::string archivePath;          // as the Env resolves it: absolute, or in the folder after /E
  std::vector<SourceFile> sources;  // index for index with the archive's directory
};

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

void PrintUsage() {
  platform::WriteLine("Not enough or wrong parameters");
  platform::WriteLine();
  platform::WriteLine("Usage : ZraPack <directory> <zrafile.zra>");
}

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

// True when `source` names the archive's file; the archive is asked of only a source the
// system can tell.
bool IsTheArchive(zra::Env& env, const std::string& source, const std::string& archive) {
  const zra::FileIdentity identity = env.Identify(source);
  return (identity.numbered || !identity.path.empty()) &&
         identity.SameFileAs(env.Identify(archive));
}

// Appends source `index` to the archive, printing its progress mark. Returns false when
// the data phase ends here; an unopened source or an unclosed one raises.
bool AppendSource(zra::InPlaceArchive& archive, std::size_t index,
                  zra::PackAhead<PackedSource>& work) {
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
  // A payload that would carry the archive past the format's range fails as a write.
  if (!archive.Append(index, source.packed)) {
    platform::WriteLine(kLoadFailedText);
    return false;
  }
  if (source.closeFailure) throw *source.closeFailure;
  platform::Write(platform::ProgressMark(index));  // a terminal shows it at once
  return true;
}

// Writes the header and the directory at the front of the archive and updates DataSize
// from the file's length. A failure is printed and ends only this call.
void WriteHeaderAndDirectory(zra::InPlaceArchive& archive) {
  try {
    // The archive path may lie inside the source folder (/E): a link planted there is
    // never written through.
    archive.WriteFront();
  } catch (const zra::Error& failure) {
    std::string kind, message;
    platform::ReportKindAndMessage(failure, kind, message);
    platform::WriteLine(message);
  } catch (const std::bad_alloc&) {
    platform::WriteLine("Out of memory");
  }
}

// Appends every source's payload to the data area in directory order (its zlib stream,
// or its own bytes when the stream is exactly as long), filling the entries and printing
// a progress mark each. A source that can't be loaded or compressed is reported and
// ends the data phase; failures opening the archive or a source are raised. Returns
// false when the data phase ended before every entry was written.
bool WriteData(PackRun& run, zra::InPlaceArchive& archive) {
  archive.OpenData();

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
  for (std::size_t i = 0; i < run.sources.size(); ++i) {
    if (!AppendSource(archive, i, work)) return false;
  }
  platform::WriteLine();
  archive.CloseData();
  return true;
}

// Checks that the source folder can be entered, scans it into the sorted directory,
// deletes an old archive, writes the new one and reports the end of the run. An archive
// left incomplete ends the run with FailedRun after "Done.", so that its status tells.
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

  std::vector<zra::DirEntry> directory(files.size());
  run.sources.clear();
  run.sources.reserve(files.size());
  for (std::size_t i = 0; i < files.size(); ++i) {
    // On Windows in its ANSI code page, as ZraUnpack turns names back; elsewhere Windows-1252.
    const std::string stored = platform::Utf8ToCp1252(files[i].foundName);
    zra::DirEntry& entry = directory[i];
    entry.Name = zra::MakeNameField(stored);
    entry.Kind = files[i].kind;
    run.sources.push_back({std::move(files[i].path), stored.size() > zra::kMaxNameLength});
  }

  // A file that can't be deleted (read-only) is reused as it stands. A link there, even
  // a dangling one, is deleted itself, so the archive never goes where it leads.
  run.env->RemoveWritable(run.archivePath);
  zra::InPlaceArchive archive(*run.env, run.archivePath, std::move(directory));
  WriteHeaderAndDirectory(archive);
  const bool complete = WriteData(run, archive);
  WriteHeaderAndDirectory(archive);
  platform::WriteLine();
  platform::WriteLine("Done.");
  // The texts stay as they are, but a script must not take a part of an archive for one.
  if (!complete) throw platform::FailedRun{};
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

}  // namespace packer
