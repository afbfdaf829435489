/*
 * Converts archive headers and directory entries between structs and their fixed byte layouts, and
 * holds the name and pattern rules used to sort files into scan groups. The encoders and decoders
 * go through the same 32-bit helpers, so both directions agree on byte order whatever the host's.
 * Decoding does not judge values: magic, counts, offsets and sizes come back as stored, for the
 * caller to check. No state is kept between calls.
 */
#include "zra/format.h"

#include <algorithm>
#include <vector>

namespace zra {
namespace {

// Lowest byte first: 0x01020304 is stored as 04 03 02 01.
void PutU32(std::uint8_t* out, std::uint32_t v) {
  out[0] = static_cast<std::uint8_t>(v);
  out[1] = static_cast<std::uint8_t>(v >> 8);
  out[2] = static_cast<std::uint8_t>(v >> 16);
  out[3] = static_cast<std::uint8_t>(v >> 24);
}

// Each byte is widened before its shift; as a promoted int, a top byte of 0x80 or more would be
// shifted into the sign bit.
std::uint32_t GetU32(const std::uint8_t* in) {
  return static_cast<std::uint32_t>(in[0]) | static_cast<std::uint32_t>(in[1]) << 8 |
         static_cast<std::uint32_t>(in[2]) << 16 | static_cast<std::uint32_t>(in[3]) << 24;
}

void PutI32(std::uint8_t* out, std::int32_t v) {
  PutU32(out, static_cast<std::uint32_t>(v));
}
// A stored FF FF FF FF comes back as -1, so decoded sizes and offsets can be negative.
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

// Reads up to offset 24 without a length check, so the caller must supply that many bytes.
ArchiveHeader DecodeHeader(const std::uint8_t* bytes) {
  ArchiveHeader h;
  std::copy(bytes, bytes + kMagicSize, h.Magic.begin());
  h.EntryCount = GetU32(bytes + 16);
  h.DataSize = GetI32(bytes + 20);
  return h;
}

EntryBytes EncodeEntry(const DirEntry& entry) {
  EntryBytes out{};
  PutI32(out.data() + 0, entry.Kind);                                 // 0: Kind
  PutI32(out.data() + 4, entry.Offset);                               // 4: Offset
  PutI32(out.data() + 8, entry.Size);                                 // 8: Size
  PutI32(out.data() + 12, entry.PackedSize);                          // 12: PackedSize
  std::copy(entry.Name.begin(), entry.Name.end(), out.begin() + 16);  // 16: Name
  static_assert(16 + kNameFieldSize == kEntrySize);
  return out;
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

// Reads the directory in order, at most kEntriesPerRead entries at a time, so memory stays bounded
// whatever the count. readNext must fill the whole length asked for or throw, as no result is
// checked. With no entries, neither callback runs.
void ReadDirectoryBlocks(std::uint32_t entryCount,
                         const std::function<void(std::uint8_t*, std::size_t)>& readNext,
                         const std::function<void(const DirEntry&)>& onEntry) {
  // Checked by DirectoryFits to stay within 32 bits, so it fits size_t on a 32-bit build.
  const auto entries = static_cast<std::size_t>(entryCount);
  std::vector<std::uint8_t> block(std::min(entries, kEntriesPerRead) * kEntrySize);
  for (std::size_t done = 0; done < entries;) {
    // The last block may be shorter than the buffer.
    const std::size_t n = std::min(entries - done, kEntriesPerRead);
    readNext(block.data(), n * kEntrySize);
    for (std::size_t i = 0; i < n; ++i)
      onEntry(DecodeEntry(block.data() + i * kEntrySize));
    done += n;
  }
}

// Changes only a to z, whatever the locale, so bytes above 0x7F in UTF-8 or Windows-1252 text stay
// intact.
std::string UpperCaseAscii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

std::string LowerCaseAscii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The field starts zeroed, which pads a short name. The copy has no bound of its own: StoredName's
// result must fit the field.
std::array<std::uint8_t, kNameFieldSize> MakeNameField(std::string_view cp1252Name) {
  std::array<std::uint8_t, kNameFieldSize> field{};
  const std::string stored = StoredName(cp1252Name);
  std::copy(stored.begin(), stored.end(), field.begin());
  return field;
}

// Stops at the first zero byte, or takes the whole field when there is none.
std::string NameText(const DirEntry& entry) {
  auto end = std::find(entry.Name.begin(), entry.Name.end(), 0);
  return std::string(entry.Name.begin(), end);
}

namespace {

// The suffix must already be lower case, since only the name is folded. "PHOTO.BMP" against ".bmp"
// compares from position 5. The size test comes first to keep the subtraction from wrapping.
bool EndsWithIgnoringCase(std::string_view name, std::string_view suffix) {
  return name.size() >= suffix.size() &&
         LowerCaseAscii(name.substr(name.size() - suffix.size())) == suffix;
}

}  // namespace

bool MatchesPattern(std::string_view pattern, std::string_view name, std::string_view shortName) {
  // substr(1) would throw on an empty pattern.
  if (pattern.empty()) return false;
  const std::string_view suffix = pattern.substr(1);  // "*.bmp": any name ending in ".bmp"
  return EndsWithIgnoringCase(name, suffix) ||
         (!shortName.empty() && EndsWithIgnoringCase(shortName, suffix));
}

// The first matching group wins, unlike ScanFolder, which lists a file under each pattern that
// matches.
std::optional<std::size_t> GroupOfName(std::string_view name, std::string_view shortName) {
  for (std::size_t g = 0; g < kScanGroups.size(); ++g) {
    for (std::string_view pattern : kScanGroups[g].patterns) {
      if (MatchesPattern(pattern, name, shortName)) return g;
    }
  }
  return std::nullopt;
}

std::string_view KindLabel(std::int32_t kind) {
  switch (static_cast<FileKind>(kind)) {
    case FileKind::Bmp:
      return "bmp";
    case FileKind::Zmd:
      return "zmd";
    case FileKind::Tga:
      return "tga";
    case FileKind::AnmMag:
      return "anm/mag";
    case FileKind::Jpg:
      return "jpg";
    case FileKind::Dds:
      return "dds";
  }
  // Reached by a kind read from an archive that matches no enumerator.
  return "";
}

}  // namespace zra
