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
#include <system_error>
#include <vector>

#include "zra/buffer.h"
#include "zra/codec.h"
#include "zra/env.h"
#include "zra/error.h"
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
  // Another entry whose payload shares bytes with this one's, when one does: no writer
  // lays payloads out so (each lies after the one before), so it marks a crafted
  // archive, one payload standing for many entries. Payloads of zero length and those
  // outside the file overlap nothing.
  std::optional<std::size_t> overlaps;

  // Equal sizes mean the payload is the content itself.
  bool stored() const { return size == packedSize; }
  // The name as UTF-8.
  std::string name() const;
};

// How strictly Open checks the directory.
enum class Validation {
  // The header and every entry: count against file length, every payload inside the
  // file and overlapping no other, sizes not negative, names that NameRefusal takes.
  Strict,
  // As Strict, but names are not checked: for a writer that removes the entries whose
  // names no file may have.
  AnyNames,
  // Only what reading the directory itself needs: the count against the file length.
  // Entries may then be damaged or overlap; Check tells how.
  DirectoryOnly,
};

// Where a payload is taken to lie.
enum class Positions {
  // The data area's start plus the entry's Offset (signed), in 64 bits.
  Exact,
  // The same sum wrapped to 32 bits and taken as a signed 32-bit file position, as
  // readers that kept positions in 32 bits found payloads: a sum of 2^31 or more is
  // negative there, and the payload lies outside the file.
  Wrapped32,
};

struct OpenOptions {
  Validation validation = Validation::Strict;
  Positions positions = Positions::Exact;
  // Opened for writing too (Env::OpenForUpdate), so that an archive the user may not
  // write fails to open (File, code 5) as it does for a program that updates it.
  bool forUpdate = false;
};

// How much a failure met while reading takes away, as libarchive grades them.
enum class Severity {
  // This entry can't be read as it stands (its payload, stream, sizes or name); the
  // other entries still can.
  EntryDamaged,
  // The file or its directory can't be read: no entry can.
  ArchiveUnusable,
};
// File, Directory and Range failures leave the archive unusable; the others damage one
// entry.
Severity SeverityOf(const Error& error);

// One entry read as its fields state it (Reader::ReadAsStated).
struct StatedContent {
  // No memory for the payload's bytes: nothing was read.
  bool noMemoryForPayload = false;
  // The entry is damaged (Severity::EntryDamaged): its stream failed (Stream, with
  // zlibCode()) or its content can't be held (OutOfMemory). The content is then empty.
  std::optional<Error> damage;
  Buffer content;
};

// What a check of one entry found.
struct EntryVerdict {
  bool ok = true;
  // What is wrong, when not ok: Bounds (payload outside the file or overlapping
  // another), Size, Stream, Name, File, OutOfMemory, as ReadContent would raise it.
  Errc code = Errc::Bounds;
  std::string reason;  // empty when ok: "payload outside the file", "data error", ...
  // File: what made the read fail (Error::fileError()), so that a caller tells a
  // failing disk from a damaged entry by the code, never by the reason's words.
  std::error_code fileError{};
};

// Receives content piece by piece.
using Sink = std::function<void(const std::uint8_t* data, std::size_t length)>;

class Reader {
 public:
  // Opens the archive at `path` through `env`. Raises Error: File when it can't be
  // opened or read, Range when the count's directory would pass 2 GiB, Directory when
  // the file can't hold the directory, and with Strict, Bounds or Name for the first
  // damaged entry (AnyNames: Bounds only). Which payloads overlap is found in any case,
  // in O(n log n).
  static Reader Open(Env& env, const std::string& path, Validation validation = Validation::Strict);
  static Reader Open(Env& env, const std::string& path, const OpenOptions& options);
  // Opens an archive from any byte source.
  static Reader Open(std::unique_ptr<RandomAccessFile> file,
                     Validation validation = Validation::Strict);
  static Reader Open(std::unique_ptr<RandomAccessFile> file, const OpenOptions& options);

  const ArchiveHeader& header() const { return header_; }
  std::int64_t dataStart() const { return DataStart(header_.EntryCount); }
  std::int64_t fileLength() const { return fileLength_; }
  const std::vector<Entry>& entries() const { return entries_; }
  // Raises Error (NotFound) for an index past the last entry: a number that names no
  // entry is told as a name that names none is; Range is for what the format can't hold.
  const Entry& entry(std::size_t index) const;
  // How many entries' payloads overlap another's (those with Entry::overlaps).
  std::size_t overlapping() const { return overlapping_; }

  // The first entry whose stored name is the same name as `name` (Windows-1252), as
  // SameStoredName tells.
  std::optional<std::size_t> Find(std::string_view name) const;

  // The payload's bytes as stored. Raises Error (Bounds, File); Bounds also for a
  // payload that overlaps another, unless AllowOverlapping said otherwise, so that one
  // payload can't be inflated once for each of thousands of entries.
  Bytes ReadPayload(std::size_t index) const;
  // The entry's content: a stored payload as it is, a stream inflated and checked (end
  // of stream at the payload's end, checksum, exactly Size bytes). A stored payload
  // that is in fact a complete stream of exactly Size bytes is inflated.
  // Raises Error (Bounds as ReadPayload, File, Stream, Size, OutOfMemory).
  Bytes ReadContent(std::size_t index) const;
  // The same, handing the content to `sink` piece by piece instead of holding it.
  void ReadContent(std::size_t index, const Sink& sink) const;
  // Everything a reader can check of one entry, without keeping its content. An entry
  // whose payload overlaps another's is damaged without being read, allowed or not.
  EntryVerdict Check(std::size_t index) const;

  // The entry read as a reader that trusts its fields reads it, whatever the validation
  // found: `packedSize` bytes at its position, then a stored payload as it is (but for a
  // complete stream of exactly Size bytes, inflated), any other inflated to the stream's
  // own length with Size as the first estimate (InflateToBuffer, growing as `room`
  // allows), anything after the stream's end ignored. A damaged stream is the result's
  // damage; what leaves the payload unreadable raises Error (File) with the code such a
  // read meets: 131 for a negative position, 87 for a negative length, 100 for a
  // payload past the end of the file, or the system's; OutOfMemory when the inflating
  // of a stored payload can't start. Overlapping payloads are read too.
  StatedContent ReadAsStated(std::size_t index, const OutputRoom& room = {}) const;

  // Lets ReadPayload and ReadContent read payloads that overlap another's. Not safe
  // while other threads read.
  void AllowOverlapping(bool allow) { allowOverlapping_ = allow; }

  // Safe for several threads at once on different (or the same) entries.
  RandomAccessFile& file() const { return *file_; }

 private:
  Reader() = default;
  std::shared_ptr<RandomAccessFile> file_;
  std::string path_;  // as opened, for the failures the reader raises itself
  ArchiveHeader header_;
  std::int64_t fileLength_ = 0;
  std::vector<Entry> entries_;
  std::size_t overlapping_ = 0;
  bool allowOverlapping_ = false;
};

}  // namespace zra
