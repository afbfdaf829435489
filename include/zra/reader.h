// Reading an archive: its directory, checked against the file before anything is
// reserved, and any entry's payload or content.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zra/codec.h"
#include "zra/env.h"
#include "zra/format.h"

namespace zra {

// One directory entry as a reader sees it.
struct Entry {
  std::string storedName;  // the stored bytes up to the first zero (Windows-1252)
  std::int32_t kind = 0;
  std::int32_t offset = 0;      // from the start of the data area
  std::int32_t size = 0;        // the content's length as the entry states it
  std::int32_t packedSize = 0;  // the payload's length
  std::int64_t position = 0;    // the payload's position in the file
  bool inside = false;          // the payload lies wholly inside the file

  // Equal sizes mean the payload is the content itself.
  bool stored() const { return size == packedSize; }
  // The name as UTF-8.
  std::string name() const;
};

// How strictly Open checks the directory.
enum class Validation {
  // The header and every entry: count against file length, every payload inside the
  // file, sizes not negative, names not empty and free of path separators.
  Strict,
  // Only what reading the directory itself needs: the count against the file length.
  // Entries may then be damaged; Check tells how.
  DirectoryOnly,
};

// What a check of one entry found.
struct EntryVerdict {
  bool ok = true;
  std::string reason;  // empty when ok: "payload outside the file", "data error", ...
};

// Receives content piece by piece.
using Sink = std::function<void(const std::uint8_t* data, std::size_t length)>;

class Reader {
 public:
  // Opens the archive at `path` through `env`. Raises Error: File when it can't be
  // opened or read, Range when the count's directory would pass 2 GiB, Directory when
  // the file can't hold the directory, and with Strict, Bounds or Name for the first
  // damaged entry.
  static Reader Open(Env& env, const std::string& path, Validation validation = Validation::Strict);
  // Opens an archive from any byte source.
  static Reader Open(std::unique_ptr<RandomAccessFile> file,
                     Validation validation = Validation::Strict);

  const ArchiveHeader& header() const { return header_; }
  std::int64_t dataStart() const { return DataStart(header_.EntryCount); }
  std::int64_t fileLength() const { return fileLength_; }
  const std::vector<Entry>& entries() const { return entries_; }
  const Entry& entry(std::size_t index) const { return entries_.at(index); }

  // The first entry whose stored name equals `name` (Windows-1252), ASCII case ignored.
  std::optional<std::size_t> Find(std::string_view name) const;

  // The payload's bytes as stored. Raises Error (Bounds, File).
  Bytes ReadPayload(std::size_t index) const;
  // The entry's content: a stored payload as it is, a stream inflated and checked (end
  // of stream at the payload's end, checksum, exactly Size bytes). A stored payload
  // that is in fact a complete stream of exactly Size bytes is inflated.
  // Raises Error (Bounds, File, Stream, Size, OutOfMemory).
  Bytes ReadContent(std::size_t index) const;
  // The same, handing the content to `sink` piece by piece instead of holding it.
  void ReadContent(std::size_t index, const Sink& sink) const;
  // Everything a reader can check of one entry, without keeping its content.
  EntryVerdict Check(std::size_t index) const;

  // Safe for several threads at once on different (or the same) entries.
  RandomAccessFile& file() const { return *file_; }

 private:
  Reader() = default;
  std::shared_ptr<RandomAccessFile> file_;
  ArchiveHeader header_;
  std::int64_t fileLength_ = 0;
  std::vector<Entry> entries_;
};

}  // namespace zra
