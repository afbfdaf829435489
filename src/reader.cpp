#include "zra/reader.h"

#include <algorithm>
#include <new>

#include "zra/error.h"
#include "zra/text.h"

namespace zra {
namespace {

bool EqualIgnoringAsciiCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && UpperCaseAscii(a) == UpperCaseAscii(b);
}

Error EntryError(Errc code, const std::string& message, std::size_t index) {
  Error e(code, message);
  e.WithEntry(index);
  return e;
}

// Why a directory entry can't be read as it stands, or "" when it can.
std::string EntryProblem(const Entry& e) {
  if (e.packedSize < 0 || e.offset < 0) return "payload outside the file";
  if (!e.inside) return "payload outside the file";
  if (e.size < 0) return "negative size";
  if (e.storedName.empty()) return "empty name";
  if (e.storedName.find_first_of("/\\") != std::string::npos) return "name holds a path separator";
  return "";
}

}  // namespace

std::string Entry::name() const {
  return Cp1252ToUtf8(storedName);
}

Reader Reader::Open(Env& env, const std::string& path, Validation validation) {
  try {
    return Open(env.OpenForRead(path), validation);
  } catch (Error& e) {
    if (e.code() == Errc::File && e.path().empty()) throw Error::FromFile(e.fileCode(), path);
    throw;
  }
}

Reader Reader::Open(std::unique_ptr<RandomAccessFile> file, Validation validation) {
  Reader r;
  r.file_ = std::move(file);
  r.fileLength_ = r.file_->Size();
  HeaderBytes header;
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
          e.inside =
              d.Offset >= 0 && d.PackedSize >= 0 && e.position + d.PackedSize <= r.fileLength_;
          r.entries_.push_back(std::move(e));
        });
  } catch (const std::bad_alloc&) {
    throw Error::OutOfMemory();
  }
  if (validation == Validation::Strict) {
    for (std::size_t i = 0; i < r.entries_.size(); ++i) {
      const std::string problem = EntryProblem(r.entries_[i]);
      if (problem.empty()) continue;
      const Errc code = problem.rfind("payload", 0) == 0 || problem == "negative size"
                            ? Errc::Bounds
                            : Errc::Name;
      throw EntryError(
          code, "entry " + std::to_string(i) + " (" + r.entries_[i].name() + "): " + problem, i);
    }
  }
  return r;
}

std::optional<std::size_t> Reader::Find(std::string_view name) const {
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    if (EqualIgnoringAsciiCase(entries_[i].storedName, name)) return i;
  }
  return std::nullopt;
}

Bytes Reader::ReadPayload(std::size_t index) const {
  const Entry& e = entries_.at(index);
  if (!e.inside) throw EntryError(Errc::Bounds, "payload outside the file", index);
  try {
    Bytes payload(static_cast<std::size_t>(e.packedSize));
    file_->ReadAt(e.position, payload.data(), payload.size());
    return payload;
  } catch (const std::bad_alloc&) {
    throw Error::OutOfMemory().WithEntry(index);
  } catch (Error& err) {
    throw err.WithEntry(index);
  }
}

void Reader::ReadContent(std::size_t index, const Sink& sink) const {
  const Entry& e = entries_.at(index);
  const Bytes payload = ReadPayload(index);
  if (e.size < 0) throw EntryError(Errc::Size, "negative size", index);
  const auto size = static_cast<std::uint64_t>(e.size);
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
  if (r.size != size) throw EntryError(Errc::Size, "content shorter than its stated size", index);
}

Bytes Reader::ReadContent(std::size_t index) const {
  Bytes out;
  const Entry& e = entries_.at(index);
  try {
    // The stated size is only trusted as far as the payload could possibly hold.
    if (e.size > 0 && e.inside) {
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

EntryVerdict Reader::Check(std::size_t index) const {
  const Entry& e = entries_.at(index);
  const std::string problem = EntryProblem(e);
  if (!problem.empty()) return {false, problem};
  try {
    ReadContent(index, nullptr);
  } catch (const Error& err) {
    return {false, err.what()};
  }
  return {};
}

}  // namespace zra
