/*
 * Opens an archive, turns its directory into a list of entries and reads their payloads and
 * contents. The Open overloads lead to the one that takes a file and options; it decodes the
 * header, reads the directory, then marks payloads that leave the file or overlap. Those marks
 * steer later reads: ReadPayload refuses marked entries, ReadContent builds on it and inflates,
 * and Check turns the same findings into a verdict. ReadAsStated goes its own way and reads
 * whatever position and length the entry states.
 */
#include "zra/reader.h"

#include <algorithm>
#include <new>

#include "zra/error.h"
#include "zra/names.h"
#include "zra/text.h"

namespace zra {
namespace {

Error EntryError(Errc code, const std::string& message, std::size_t index) {
  Error e(code, message);
  e.WithEntry(index);
  return e;
}

// Why the entry's payload and sizes can't be read as they stand, or "" when they can;
// `code` says which kind of damage.
std::string PayloadProblem(const Entry& e, Errc& code) {
  // The code is set ahead of the tests it belongs to, so it means something only when the returned
  // text isn't empty.
  code = Errc::Bounds;
  if (!e.inside) return "payload outside the file";
  if (e.overlaps) return "payload overlaps entry " + std::to_string(*e.overlaps);
  code = Errc::Size;
  if (e.size < 0) return "negative size";
  return "";
}

// Marks each entry whose payload shares bytes with another's, naming one such other,
// and returns how many there are. One sort by position and one pass: an entry overlaps
// the earlier ones exactly when it starts before the furthest end among them.
std::size_t MarkOverlaps(std::vector<Entry>& entries) {
  std::vector<std::size_t> order;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    // Empty payloads share no bytes with anything. Those outside the file are left out too, so
    // position plus packedSize below stays within the file's length and can't overflow.
    if (entries[i].inside && entries[i].packedSize > 0) order.push_back(i);
  }
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    // Equal positions fall back to the index, so the same directory always gives the same marks.
    return entries[a].position != entries[b].position ? entries[a].position < entries[b].position
                                                      : a < b;
  });
  std::size_t count = 0;
  auto mark = [&](std::size_t i, std::size_t other) {
    // The first partner found stays, and an entry is counted once however many others it overlaps.
    if (entries[i].overlaps) return;
    entries[i].overlaps = other;
    ++count;
  };
  std::optional<std::size_t> furthest;  // the entry reaching furthest so far
  std::int64_t furthestEnd = 0;
  for (const std::size_t i : order) {
    const Entry& e = entries[i];
    // Comparing with the furthest end, not with the neighbour, finds overlaps across a short
    // payload. With payloads 0-100, 10-20 and 30-40, the third misses the second but lies in the
    // first: entries 1 and 2 name 0, entry 0 names 1, and the count is 3. A payload that starts
    // exactly at the furthest end doesn't overlap.
    if (furthest && e.position < furthestEnd) {
      mark(i, *furthest);
      mark(*furthest, i);
    }
    const std::int64_t end = e.position + e.packedSize;
    if (!furthest || end > furthestEnd) {
      furthest = i;
      furthestEnd = end;
    }
  }
  return count;
}

}  // namespace

std::string Entry::name() const {
  return Cp1252ToUtf8(storedName);
}

// File, directory and range errors concern the archive as a whole; any other code is put down to a
// single entry.
Severity SeverityOf(const Error& error) {
  switch (error.code()) {
    case Errc::File:
    case Errc::Directory:
    case Errc::Range:
      return Severity::ArchiveUnusable;
    default:
      return Severity::EntryDamaged;
  }
}

Reader Reader::Open(Env& env, const std::string& path, Validation validation) {
  OpenOptions options;
  options.validation = validation;
  return Open(env, path, options);
}

Reader Reader::Open(Env& env, const std::string& path, const OpenOptions& options) {
  try {
    Reader r = Open(options.forUpdate ? env.OpenForUpdate(path) : env.OpenForRead(path), options);
    r.path_ = path;
    return r;
  } catch (Error& e) {
    // A file opened by its handle doesn't know its path, so a file error without one is thrown
    // again with the path added. Other errors pass unchanged.
    if (e.code() == Errc::File && e.path().empty())
      throw Error::FromFile(e.fileError(), path, e.what());
    throw;
  }
}

Reader Reader::Open(std::unique_ptr<RandomAccessFile> file, Validation validation) {
  OpenOptions options;
  options.validation = validation;
  return Open(std::move(file), options);
}

Reader Reader::Open(std::unique_ptr<RandomAccessFile> file, const OpenOptions& options) {
  const Validation validation = options.validation;
  Reader r;
  r.file_ = std::move(file);
  r.fileLength_ = r.file_->Size();
  HeaderBytes header;
  // Checked before the read, so that the header is there in full; a negative size fails here as
  // well.
  if (r.fileLength_ < static_cast<std::int64_t>(kHeaderSize)) {
    throw Error(Errc::Directory, "file too short for an archive header");
  }
  r.file_->ReadAt(0, header.data(), header.size());
  r.header_ = DecodeHeader(header.data());
  if (validation == Validation::Strict &&
      !std::equal(kMagicText.begin(), kMagicText.end(), r.header_.Magic.begin())) {
    throw Error(Errc::Directory, "not an archive (no TAVRINMAS10 magic)");
  }
  const std::uint64_t count = r.header_.EntryCount;
  if (!DirectoryFits(count)) throw Error(Errc::Range, "entry count too large");
  // A count the file can't hold fails before anything is reserved for it.
  if (!FileHoldsDirectory(r.header_.EntryCount, r.fileLength_)) {
    throw Error(Errc::Directory,
                "directory of " + std::to_string(count) + " entries runs past the end of the file");
  }
  try {
    r.entries_.reserve(static_cast<std::size_t>(count));
    auto position = static_cast<std::int64_t>(kHeaderSize);
    // The first callback supplies raw directory bytes, in sequence from just after the header; the
    // second receives each decoded record. Entries are therefore stored in directory order, and
    // their index is their place in it.
    ReadDirectoryBlocks(
        r.header_.EntryCount,
        [&](std::uint8_t* buffer, std::size_t length) {
          r.file_->ReadAt(position, buffer, length);
          position += static_cast<std::int64_t>(length);
        },
        [&](const DirEntry& d) {
          Entry e;
          e.storedName = NameText(d);
          e.kind = d.Kind;
          e.offset = d.Offset;
          e.size = d.Size;
          e.packedSize = d.PackedSize;
          e.position = r.dataStart() + d.Offset;
          // The sum is taken modulo 2^32 and read as signed. A data start of 1000 with offset
          // 2147483647 gives 2147484647, which wraps to -2147482649, and the entry then counts as
          // outside the file.
          if (options.positions == Positions::Wrapped32) {
            e.position = static_cast<std::int32_t>(static_cast<std::uint32_t>(r.dataStart()) +
                                                   static_cast<std::uint32_t>(d.Offset));
          }
          // The offset is tested as well as the position: with a data start of 1000, offset -200
          // gives position 800, which is in the file but ahead of the data.
          e.inside = d.Offset >= 0 && e.position >= 0 && d.PackedSize >= 0 &&
                     e.position + d.PackedSize <= r.fileLength_;
          r.entries_.push_back(std::move(e));
        });
    // This needs the complete list, since overlaps are recorded as indexes into it.
    r.overlapping_ = MarkOverlaps(r.entries_);
  } catch (const std::bad_alloc&) {
    throw Error::OutOfMemory();
  }
  // DirectoryOnly keeps damaged entries in the list with their marks, and the damage comes up when
  // one is read. The other modes fail on the first bad entry; only Strict looks at names too.
  if (validation != Validation::DirectoryOnly) {
    for (std::size_t i = 0; i < r.entries_.size(); ++i) {
      const Entry& e = r.entries_[i];
      Errc code = Errc::Bounds;  // Open reports every payload problem so
      Errc kind = Errc::Bounds;
      std::string problem = PayloadProblem(e, kind);
      if (problem.empty() && validation == Validation::Strict) {
        code = Errc::Name;
        problem = NameRefusal(e.storedName);
      }
      if (problem.empty()) continue;
      throw EntryError(code, "entry " + std::to_string(i) + " (" + e.name() + "): " + problem, i);
    }
  }
  return r;
}

const Entry& Reader::entry(std::size_t index) const {
  if (index >= entries_.size()) {
    throw Error(Errc::NotFound, "no entry " + std::to_string(index) + " (the archive holds " +
                                    std::to_string(entries_.size()) + ")");
  }
  return entries_[index];
}

std::optional<std::size_t> Reader::Find(std::string_view name) const {
  // With duplicate names the first in directory order is found.
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    if (SameStoredName(entries_[i].storedName, name)) return i;
  }
  return std::nullopt;
}

Bytes Reader::ReadPayload(std::size_t index) const {
  const Entry& e = entry(index);
  // This must come before the allocation: an entry inside the file has a packedSize that is
  // neither negative nor larger than the file.
  if (!e.inside) throw EntryError(Errc::Bounds, "payload outside the file", index);
  if (e.overlaps && !allowOverlapping_) {
    throw EntryError(Errc::Bounds, "payload overlaps entry " + std::to_string(*e.overlaps), index);
  }
  try {
    Bytes payload(static_cast<std::size_t>(e.packedSize));
    // An empty payload has no buffer to read into, and a byte source may copy into it.
    if (!payload.empty()) file_->ReadAt(e.position, payload.data(), payload.size());
    return payload;
  } catch (const std::bad_alloc&) {
    throw Error::OutOfMemory().WithEntry(index);
  } catch (Error& err) {
    throw err.WithEntry(index);
  }
}

void Reader::ReadContent(std::size_t index, const Sink& sink) const {
  const Entry& e = entry(index);
  const Bytes payload = ReadPayload(index);
  if (e.size < 0) throw EntryError(Errc::Size, "negative size", index);
  const auto size = static_cast<std::uint64_t>(e.size);
  // A stored payload goes to the sink unchanged, unless it is itself a whole stream that inflates
  // to exactly the stated size; then it is inflated like a packed one.
  if (e.stored() && !IsStreamOfExactSize(payload.data(), payload.size(), size)) {
    if (sink && !payload.empty()) sink(payload.data(), payload.size());
    return;
  }
  const InflateResult r = Inflate(payload.data(), payload.size(), size, sink);
  if (r.overLimit) throw EntryError(Errc::Size, "content longer than its stated size", index);
  switch (r.verdict) {
    case StreamVerdict::Complete:
      break;
    case StreamVerdict::Damaged:
      throw Error::FromZlib(r.zlibCode).WithEntry(index);
    case StreamVerdict::Truncated:
      throw EntryError(Errc::Stream, "stream cut short", index);
    case StreamVerdict::Trailing:
      throw EntryError(Errc::Stream, "bytes after the end of the stream", index);
  }
  // Only a complete stream gets this far, so the one fault left is too little content.
  if (r.size != size) throw EntryError(Errc::Size, "content shorter than its stated size", index);
}

Bytes Reader::ReadContent(std::size_t index) const {
  Bytes out;
  const Entry& e = entry(index);
  try {
    // The stated size is only trusted as far as the payload could possibly hold.
    if (e.size > 0 && e.inside && (!e.overlaps || allowOverlapping_)) {
      // A 100-byte payload that claims 1 GiB reserves 100 * 1032 + 64 = 103264 bytes. The vector
      // grows past that only as content really arrives.
      out.reserve(std::min<std::size_t>(static_cast<std::size_t>(e.size),
                                        static_cast<std::size_t>(e.packedSize) * 1032 + 64));
    }
    ReadContent(index,
                [&out](const std::uint8_t* p, std::size_t n) { out.insert(out.end(), p, p + n); });
  } catch (const std::bad_alloc&) {
    throw Error::OutOfMemory().WithEntry(index);
  }
  return out;
}

// Neither the inside nor the overlap mark is consulted here. Lack of memory for the payload and a
// damaged packed stream are returned in the result, while read errors are thrown. An index out of
// range throws std::out_of_range, not NotFound as entry() does.
StatedContent Reader::ReadAsStated(std::size_t index, const OutputRoom& room) const {
  const Entry& e = entries_.at(index);
  StatedContent result;
  Buffer payload;
  // Memory is tried before the position is looked at, so an entry that fails both reports the
  // memory. A negative packedSize skips this step and is caught below.
  if (e.packedSize > 0 && !payload.Resize(static_cast<std::size_t>(e.packedSize))) {
    result.noMemoryForPayload = true;
    return result;
  }
  if (e.position < 0) throw Error::FromFile(FileErrc::NegativePosition, path_).WithEntry(index);
  if (e.packedSize < 0) throw Error::FromFile(FileErrc::NegativeLength, path_).WithEntry(index);
  try {
    if (payload.size() > 0) file_->ReadAt(e.position, payload.data(), payload.size());
  } catch (Error& err) {
    throw err.WithEntry(index);
  }
  const std::size_t length = payload.size();
  if (e.stored()) {
    // Only a whole stream of exactly Size bytes is a stored entry's content inflated;
    // its soundness is known, so only memory can fail it, and that ends the reading.
    if (!IsStreamOfExactSize(payload.data(), length, length)) {
      result.content = std::move(payload);
      return result;
    }
    try {
      result.content = InflateToBuffer(payload.data(), length, e.size);
    } catch (const Error&) {
      throw Error::OutOfMemory().WithEntry(index);
    }
    return result;
  }
  try {
    result.content = InflateToBuffer(payload.data(), length, e.size, room);
  } catch (Error& err) {
    // The damage is handed back along with the result, so the caller decides whether to go on.
    result.damage = std::move(err.WithEntry(index));
  }
  return result;
}

// Payload bounds come first, then the name, then the content, and the first problem found is the
// verdict. Overlaps count as a problem even where allowOverlapping_ lets them be read. A bad index
// still throws.
EntryVerdict Reader::Check(std::size_t index) const {
  const Entry& e = entry(index);
  Errc code = Errc::Bounds;
  std::string problem = PayloadProblem(e, code);
  if (problem.empty()) {
    code = Errc::Name;
    problem = NameRefusal(e.storedName);
  }
  if (!problem.empty()) return {false, code, problem, {}};
  try {
    // With no sink the content is inflated and measured but not kept.
    ReadContent(index, nullptr);
  } catch (const Error& err) {
    return {false, err.code(), err.what(), err.fileError()};
  }
  return {};
}

}  // namespace zra
