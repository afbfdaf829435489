/*
 * Builds test archives in memory and reads them back through zlib and plain byte offsets. Adding
 * an entry grows two separate stores, the directory entries and the data area, and nothing is laid
 * out until the build step writes header, directory and data in that order. Parsing walks the same
 * layout with bounds checks, and payloads are then cut out of the copy of the file that the parsed
 * archive keeps.
 */
#include "archive_builder.h"

#include <zlib.h>

#include <stdexcept>

namespace testing_support {
namespace {

// Shifting makes the byte order independent of the host: 0x01020304 is written as 04 03 02 01.
void PutU32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i)
    out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

}  // namespace

RawEntry& ArchiveBuilder::Add(const std::string& name, const std::string& content, bool compress,
                              int32_t kind) {
  std::string payload = compress ? Deflate(content) : content;
  RawEntry e;
  e.kind = kind;
  e.size = static_cast<int32_t>(content.size());
  e.packedSize = static_cast<int32_t>(payload.size());
  e.name = name;
  return AddRaw(e, payload);
}

// The returned reference points into the entry vector, so it holds only until the next entry is
// added.
RawEntry& ArchiveBuilder::AddRaw(RawEntry entry, const std::string& payload, bool keepOffset) {
  // Offsets count from the start of the data area, so this must be read before the payload is
  // appended: after 100 bytes of data the next entry gets 100.
  if (!keepOffset) entry.offset = static_cast<int32_t>(data_.size());
  data_ += payload;
  entries_.push_back(entry);
  return entries_.back();
}

std::string ArchiveBuilder::Build() const {
  std::string out;
  // The explicit length keeps the trailing zero bytes, at which a plain C string would end.
  out += std::string("TAVRINMAS10\0\0\0\0\0", 16);                       // Magic
  PutU32(out, count_.value_or(static_cast<uint32_t>(entries_.size())));  // EntryCount
  PutU32(out, static_cast<uint32_t>(data_.size()));                      // DataSize
  for (const RawEntry& e : entries_) {
    PutU32(out, static_cast<uint32_t>(e.kind));
    PutU32(out, static_cast<uint32_t>(e.offset));
    PutU32(out, static_cast<uint32_t>(e.size));
    PutU32(out, static_cast<uint32_t>(e.packedSize));
    // Cutting, then padding, keeps each record at 16 + 240 = 256 bytes whatever the name's length.
    std::string field = e.name.substr(0, 240);
    field.resize(240, '\0');
    out += field;
  }
  return out + data_;
}

uint32_t U32At(const std::string& bytes, size_t pos) {
  if (pos + 4 > bytes.size()) throw std::out_of_range("U32At past the end");
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i)
    v = (v << 8) | static_cast<unsigned char>(bytes[pos + i]);
  return v;
}

int32_t I32At(const std::string& bytes, size_t pos) {
  return static_cast<int32_t>(U32At(bytes, pos));
}

std::string Deflate(const std::string& content, int level) {
  // Passes the buffer's capacity in and comes back as the stream's real length, hence the resize
  // below.
  uLongf len = compressBound(static_cast<uLong>(content.size()));
  std::string out(len, '\0');
  if (compress2(reinterpret_cast<Bytef*>(out.data()), &len,
                reinterpret_cast<const Bytef*>(content.data()), static_cast<uLong>(content.size()),
                level) != Z_OK) {
    throw std::runtime_error("compress2 failed");
  }
  out.resize(len);
  return out;
}

std::string ContentWithStreamLonger(int delta, size_t length, unsigned seed) {
  std::string noise(length, '\0');
  for (char& c : noise)
    c = static_cast<char>((seed = seed * 1664525u + 1013904223u) >> 24);
  // Each byte of the run costs the stream a few bits at most, so the stream's excess
  // over the content falls by about one byte at a time as the run grows.
  for (size_t run = 0; run < 4096; ++run) {
    std::string content = noise + std::string(run, 'a');
    if (static_cast<long long>(Deflate(content).size()) - static_cast<long long>(content.size()) ==
        delta) {
      return content;
    }
  }
  throw std::runtime_error("no content found with that stream length");
}

// Input cut short ends the loop with a code other than Z_STREAM_END and throws; bytes after a
// complete stream are ignored.
std::string Inflate(const std::string& stream) {
  z_stream z{};
  if (inflateInit(&z) != Z_OK) throw std::runtime_error("inflateInit failed");
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(stream.data()));
  z.avail_in = static_cast<uInt>(stream.size());
  std::string out;
  char buf[65536];
  int rc;
  do {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    rc = inflate(&z, Z_NO_FLUSH);
    out.append(buf, sizeof buf - z.avail_out);
  } while (rc == Z_OK);
  inflateEnd(&z);
  if (rc != Z_STREAM_END) throw std::runtime_error("bad zlib stream");
  return out;
}

ParsedArchive ParseArchive(const std::string& file) {
  ParsedArchive a;
  a.file = file;
  a.magic = file.substr(0, 16);
  a.count = U32At(file, 16);
  a.dataSize = I32At(file, 20);
  for (uint32_t i = 0; i < a.count; ++i) {
    // A 24-byte header, then 256 bytes per entry: entry 2 starts at 536.
    size_t p = 24 + 256 * static_cast<size_t>(i);
    if (p + 256 > file.size()) throw std::out_of_range("directory past the end");
    a.entries.push_back({I32At(file, p), I32At(file, p + 4), I32At(file, p + 8),
                         I32At(file, p + 12), file.substr(p + 16, 240)});
  }
  return a;
}

std::string ParsedArchive::Payload(size_t i) const {
  const ParsedEntry& e = entries.at(i);
  // The data area begins after the directory as the header counts it, so with one entry offset 0
  // is byte 280.
  size_t start = 24 + 256 * static_cast<size_t>(count) + static_cast<size_t>(e.offset);
  if (start + static_cast<size_t>(e.packedSize) > file.size()) {
    throw std::out_of_range("payload past the end");
  }
  return file.substr(start, static_cast<size_t>(e.packedSize));
}

// When names repeat, the later entry's payload replaces the earlier one.
std::map<std::string, std::string> PayloadsByName(const std::string& file) {
  const ParsedArchive a = ParseArchive(file);
  std::map<std::string, std::string> out;
  for (std::size_t i = 0; i < a.entries.size(); ++i)
    out[a.entries[i].Name()] = a.Payload(i);
  return out;
}

}  // namespace testing_support
