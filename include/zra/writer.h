// Writing an archive from entries in the order given, on every processor, with the
// bytes ZraPack writes: header, directory, then each payload in turn.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "zra/codec.h"
#include "zra/env.h"
#include "zra/format.h"
#include "zra/names.h"
#include "zra/reader.h"

namespace zra {

// Where an entry's content comes from.
struct EntrySource {
  enum class Type { Memory, File, Raw };
  Type type = Type::Memory;
  Bytes bytes;                            // Type::Memory
  std::string path;                       // Type::File: read through the writer's Env
  std::shared_ptr<const Reader> archive;  // Type::Raw: payload copied as it is
  std::size_t index = 0;                  // Type::Raw: the entry in `archive`
  // Type::File: when set, entry `index` of `archive` may hold the file's content
  // already. It is called on a worker thread before the file is compressed; true means
  // that entry's payload is copied instead, as for Type::Raw, and the file is not read.
  std::function<bool()> unchanged;
};

struct NewEntry {
  std::string name;  // Windows-1252; stored upper-cased and cut to 236 bytes
  std::int32_t kind = 0;
  EntrySource source;

  static NewEntry FromBytes(std::string name, std::int32_t kind, Bytes content);
  static NewEntry FromFile(std::string name, std::int32_t kind, std::string path);
  // The payload, size and packed size of `archive`'s entry `index`, copied unchanged;
  // name and kind from the entry unless given.
  static NewEntry FromArchive(std::shared_ptr<const Reader> archive, std::size_t index);
};

struct WriteOptions {
  // Write into a temporary file beside the target and rename it over the target only
  // once complete and synced: the old file survives any failure before that. A link at
  // the target is followed to its end (Env::ResolveWriteTarget), whose file is replaced
  // and the link kept; a special file there (a FIFO, a device) is not replaced but
  // written into, in order, once the archive is complete in a scratch file.
  bool replaceAtomically = true;
  // Check every payload copied from an archive as a reader would (Reader::Check), on
  // the workers while the archive is written; WriteResult::damaged tells what was found.
  bool checkCopies = false;
  // The rules every stored name must pass (NameRefusal); SystemNameRules() refuses
  // what a test of the archive on this system would call damaged.
  NameRules nameRules = NameRules::Portable;
  // Archives whose files are closed once the new archive is complete, before it
  // replaces the target, so that the target may be one of them even where an open file
  // can't be replaced (Windows). They can't read afterwards.
  std::vector<std::shared_ptr<const Reader>> closeBeforeReplacing;
  // Called on the writing thread after each entry's payload is written.
  std::function<void(std::size_t index, const DirEntry& entry)> progress;
};

// What Write wrote.
struct WriteResult {
  ArchiveHeader header;
  std::vector<DirEntry> directory;
  std::int64_t length = 0;
  std::vector<bool> copied;  // per entry: its payload was copied from an archive
  // With checkCopies, per entry: why its copied payload is damaged, or empty. A damaged
  // payload is copied all the same, as it stands.
  std::vector<std::string> damaged;
};

// The engine under every way of writing an archive: lays out `entries` in the order
// given and writes the whole archive into `out`, which must be empty, from its start:
// the front, each payload in turn, then the front again with every entry complete.
// What becomes of the file (syncing, closing, naming it) is the caller's; of `options`
// only checkCopies and progress count here. Raises as WriteArchive does,
// leaving `out` as far as it was written.
WriteResult WriteArchiveTo(Env& env, WritableFile& out, const std::vector<NewEntry>& entries,
                           const WriteOptions& options = {});

// Writes `entries` in the order given as the archive at `path`, through WriteArchiveTo
// into the file that replaceAtomically chooses. Raises Error for the
// first failure, naming the entry where there is one: Name, before anything is written,
// for a stored name that NameRefusal refuses under nameRules; with replaceAtomically nothing at
// `path` changes then and the temporary file is removed, and temporary files that killed
// runs left for `path` are removed first. Payloads copied from an archive are copied
// file to file, never held in memory but by their check. A file that changes while it is read for
// an entry fails the write (Errc::File, "changed as it was read").
WriteResult WriteArchive(Env& env, const std::string& path, const std::vector<NewEntry>& entries,
                         const WriteOptions& options = {});

// The encoded header and directory for `directory`, ready to stand at the front of a
// file whose data area is `dataSize` bytes.
Bytes EncodeFront(const std::vector<DirEntry>& directory, std::int32_t dataSize);

// One source packed as the archive holds it: the payload, and the entry's sizes.
struct PackedPayload {
  Bytes payload;
  std::int32_t size = 0;
  std::int32_t packedSize = 0;
};
// Packs content as ZraPack does: its level-9 stream, or the content itself when the
// stream is exactly as long.
PackedPayload PackContent(const std::uint8_t* data, std::size_t length);
// The most memory packing `length` bytes holds until its payload is written: the
// content and its stream. 0 for a length the format can't hold, which fails before
// reserving anything.
std::int64_t PackingMemory(std::int64_t length);

}  // namespace zra
