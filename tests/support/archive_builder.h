// Test support: hand-built archives, sound or damaged, written field by field and
// independent of the programs' own record code, so the two check each other.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace testing_support {

// One directory entry as it will be written. The name is the raw 240-byte field's
// content: shorter names are zero-padded, a 240-byte name has no terminator.
struct RawEntry {
  int32_t kind = 18;
  int32_t offset = 0;
  int32_t size = 0;
  int32_t packedSize = 0;
  std::string name;
};

class ArchiveBuilder {
 public:
  // Appends `payload` to the data area and an entry that points at it. With
  // `compress`, the payload is the zlib stream (level 9) of `content`, else `content`
  // is stored as it is. Returns the entry so a test can damage its fields.
  RawEntry& Add(const std::string& name, const std::string& content, bool compress = true,
                int32_t kind = 18);
  // Appends an entry with fields as given and `payload` at the end of the data area;
  // the entry's offset is the payload's true position unless `offset` says otherwise.
  RawEntry& AddRaw(RawEntry entry, const std::string& payload, bool keepOffset = false);

  // Overrides the header's count (a count that does not match the entries written).
  void SetCount(uint32_t count) { count_ = count; }
  // Extra bytes appended after the data area.
  void AppendData(const std::string& bytes) { data_ += bytes; }

  std::vector<RawEntry>& entries() { return entries_; }
  // The whole archive file.
  std::string Build() const;

 private:
  std::vector<RawEntry> entries_;
  std::string data_;
  std::optional<uint32_t> count_;
};

// Little-endian field helpers for reading archives in tests.
uint32_t U32At(const std::string& bytes, size_t pos);
int32_t I32At(const std::string& bytes, size_t pos);

// zlib stream of `content` (level 9, as the packer writes, unless told), and its inverse
// (throws on a bad stream).
std::string Deflate(const std::string& content, int level = 9);
std::string Inflate(const std::string& stream);

// Content of about `length` bytes whose level-9 stream is exactly `delta` bytes longer
// than itself (0: as long as itself), found by search: noise that deflate can only store,
// then a run of one byte, grown until the lengths meet.
std::string ContentWithStreamLonger(int delta, size_t length, unsigned seed);

// A parsed directory entry of an archive file, for checks on what the packer wrote.
struct ParsedEntry {
  int32_t kind, offset, size, packedSize;
  std::string nameField;  // all 240 bytes
  std::string Name() const { return nameField.substr(0, nameField.find('\0')); }
};
struct ParsedArchive {
  std::string magic;  // all 16 bytes
  uint32_t count;
  int32_t dataSize;
  std::vector<ParsedEntry> entries;
  std::string file;
  // The payload of entry i, as stored.
  std::string Payload(size_t i) const;
};
ParsedArchive ParseArchive(const std::string& file);
// name -> payload, as stored, of every entry of an archive file.
std::map<std::string, std::string> PayloadsByName(const std::string& file);

}  // namespace testing_support
