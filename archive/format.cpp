/*
 * Converts the archive's header and directory entries between structs and fixed byte layouts, and
 * names between text and their padded field. Integers pass through the four helpers below, so the
 * bytes are little-endian on any host. Each encoder and its decoder repeat the same offsets by
 * hand and must change together.
 */
#include "format.h"

#include <algorithm>

namespace archive {
namespace {

// Low byte first: 0x01020304 is stored as 04 03 02 01.
void PutU32(std::uint8_t* out, std::uint32_t v) {
  out[0] = static_cast<std::uint8_t>(v);
  out[1] = static_cast<std::uint8_t>(v >> 8);
  out[2] = static_cast<std::uint8_t>(v >> 16);
  out[3] = static_cast<std::uint8_t>(v >> 24);
}

std::uint32_t GetU32(const std::uint8_t* in) {
  // Each byte is widened before its shift; otherwise it would promote to signed int, and a high
  // byte of 0x80 or more would reach the sign bit.
  return static_cast<std::uint32_t>(in[0]) | static_cast<std::uint32_t>(in[1]) << 8 |
         static_cast<std::uint32_t>(in[2]) << 16 | static_cast<std::uint32_t>(in[3]) << 24;
}

void PutI32(std::uint8_t* out, std::int32_t v) {
  PutU32(out, static_cast<std::uint32_t>(v));
}
std::int32_t GetI32(const std::uint8_t* in) {
  return static_cast<std::int32_t>(GetU32(in));
}

}  // namespace

ArchiveHeader MakeHeader(std::uint32_t entryCount) {
  ArchiveHeader h;
  std::copy(kMagicText.begin(), kMagicText.end(), h.Magic.begin());
  h.EntryCount = entryCount;
  return h;
}

HeaderBytes EncodeHeader(const ArchiveHeader& header) {
  HeaderBytes out{};
  std::copy(header.Magic.begin(), header.Magic.end(), out.begin());  // 0: Magic
  PutU32(out.data() + 16, header.EntryCount);                        // 16: EntryCount
  PutI32(out.data() + 20, header.DataSize);                          // 20: DataSize
  return out;
}

// Needs 24 readable bytes. The magic is copied, not compared, so a mismatch goes unreported here.
ArchiveHeader DecodeHeader(const std::uint8_t* bytes) {
  ArchiveHeader h;
  std::copy(bytes, bytes + kMagicSize, h.Magic.begin());
  h.EntryCount = GetU32(bytes + 16);
  h.DataSize = GetI32(bytes + 20);
  return h;
}

void EncodeEntry(const DirEntry& entry, std::uint8_t* out) {
  PutI32(out + 0, entry.Kind);
  PutI32(out + 4, entry.Offset);
  PutI32(out + 8, entry.Size);
  PutI32(out + 12, entry.PackedSize);
  std::copy(entry.Name.begin(), entry.Name.end(), out + 16);
  // Ties the name's end to the entry's end, which DecodeEntry relies on when it copies up to
  // kEntrySize.
  static_assert(16 + kNameFieldSize == kEntrySize);
}

DirEntry DecodeEntry(const std::uint8_t* bytes) {
  DirEntry e;
  e.Kind = GetI32(bytes + 0);
  e.Offset = GetI32(bytes + 4);
  e.Size = GetI32(bytes + 8);
  e.PackedSize = GetI32(bytes + 12);
  std::copy(bytes + 16, bytes + kEntrySize, e.Name.begin());
  return e;
}

std::string UpperCaseAscii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    // Bytes above 0x7F stay as they are, so cp1252 0xE9 is not raised to 0xC9.
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

std::array<std::uint8_t, kNameFieldSize> MakeNameField(std::string_view cp1252Name) {
  // Zero-filled first, so a short name is padded with the zeros NameText stops at.
  std::array<std::uint8_t, kNameFieldSize> field{};
  std::string upper = UpperCaseAscii(cp1252Name.substr(0, kMaxNameLength));
  std::copy(upper.begin(), upper.end(), field.begin());
  return field;
}

// A field without a zero byte yields its full width.
std::string NameText(const DirEntry& entry) {
  auto end = std::find(entry.Name.begin(), entry.Name.end(), 0);
  return std::string(entry.Name.begin(), end);
}

}  // namespace archive
