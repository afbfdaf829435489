// The archive file: a 24-byte header, a directory of 256-byte entries, then the data
// area where the payloads lie back to back. Every integer is 32-bit little-endian.
// Records are encoded and decoded field by field; their in-memory layout is free.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "zra/names.h"  // NameRefusal, StoredName: the name rule

namespace zra {

inline constexpr std::size_t kHeaderSize = 24;
inline constexpr std::size_t kEntrySize = 256;
inline constexpr std::size_t kMagicSize = 16;
inline constexpr std::size_t kNameFieldSize = 240;
// Names are cut to this many bytes, so the last four bytes of the field stay zero.
inline constexpr std::size_t kMaxNameLength = 236;
inline constexpr std::string_view kMagicText = "TAVRINMAS10";
// Positions and lengths are signed 32-bit: no archive, payload or file reaches this.
inline constexpr std::int64_t kMaxLength = INT32_MAX;

// The kind code stored in each entry, fixed by the name pattern that found the file.
enum class FileKind : std::int32_t {
  Bmp = 18,
  Zmd = 17,
  Tga = 20,
  AnmMag = 31,
  Jpg = 22,
  Dds = 55,
};

struct ArchiveHeader {
  std::array<std::uint8_t, kMagicSize> Magic{};  // "TAVRINMAS10", then five zero bytes
  std::uint32_t EntryCount = 0;
  std::int32_t DataSize = 0;  // file length minus DataStart
};

struct DirEntry {
  std::int32_t Kind = 0;
  std::int32_t Offset = 0;      // payload position relative to DataStart
  std::int32_t Size = 0;        // length before packing
  std::int32_t PackedSize = 0;  // length of the payload; equal to Size means stored
  std::array<std::uint8_t, kNameFieldSize> Name{};  // zero-padded, no terminator if full
};

using HeaderBytes = std::array<std::uint8_t, kHeaderSize>;
using EntryBytes = std::array<std::uint8_t, kEntrySize>;

// A header with the magic set and `entryCount` entries.
ArchiveHeader MakeHeader(std::uint32_t entryCount);

HeaderBytes EncodeHeader(const ArchiveHeader& header);
// REQUIRES: `bytes` points at kHeaderSize bytes.
ArchiveHeader DecodeHeader(const std::uint8_t* bytes);
EntryBytes EncodeEntry(const DirEntry& entry);
// REQUIRES: `bytes` points at kEntrySize bytes.
DirEntry DecodeEntry(const std::uint8_t* bytes);

// Where the data area starts: after the header and `entryCount` entries.
constexpr std::int64_t DataStart(std::uint32_t entryCount) {
  return static_cast<std::int64_t>(kHeaderSize) +
         static_cast<std::int64_t>(kEntrySize) * entryCount;
}

// True when a directory of `entryCount` entries stays within kMaxLength bytes, the
// largest a reader can hold.
constexpr bool DirectoryFits(std::uint64_t entryCount) {
  return entryCount * kEntrySize <= static_cast<std::uint64_t>(kMaxLength);
}

// True when a file of `fileLength` bytes holds the header and a directory of
// `entryCount` entries.
constexpr bool FileHoldsDirectory(std::uint32_t entryCount, std::int64_t fileLength) {
  return fileLength >= DataStart(entryCount);
}

// A directory is read in blocks of at most this many entries, so that memory follows the
// bytes the file really holds rather than the count its header claims.
inline constexpr std::size_t kEntriesPerRead = 4096;

// Reads the `entryCount` entries of a directory in order, a block at a time:
// `readNext(buffer, length)` fills `buffer` with the directory's next `length` bytes, and
// `onEntry` receives each entry decoded. Raises what they raise, or std::bad_alloc.
// REQUIRES: DirectoryFits(entryCount).
void ReadDirectoryBlocks(
    std::uint32_t entryCount,
    const std::function<void(std::uint8_t* buffer, std::size_t length)>& readNext,
    const std::function<void(const DirEntry& entry)>& onEntry);

// `text` with every a-z replaced by A-Z and every other byte unchanged.
std::string UpperCaseAscii(std::string_view text);
// `text` with every A-Z replaced by a-z.
std::string LowerCaseAscii(std::string_view text);
// The entry field of a Windows-1252 name: its StoredName, zero-padded.
std::array<std::uint8_t, kNameFieldSize> MakeNameField(std::string_view cp1252Name);
// The entry's name up to its first zero byte, or all 240 bytes if it has none.
std::string NameText(const DirEntry& entry);

// The seven name patterns of a packed folder, in the order their groups stand in an
// archive. Anm and mag share one group and one kind.
struct ScanGroup {
  std::array<std::string_view, 2> patterns;  // searched in this order; "" for none
  FileKind kind;
};
inline constexpr std::array<ScanGroup, 6> kScanGroups{{
    {{"*.bmp", ""}, FileKind::Bmp},
    {{"*.zmd", ""}, FileKind::Zmd},
    {{"*.tga", ""}, FileKind::Tga},
    {{"*.anm", "*.mag"}, FileKind::AnmMag},
    {{"*.jpg", ""}, FileKind::Jpg},
    {{"*.dds", ""}, FileKind::Dds},
}};

// True when a search for `pattern` ("*.bmp": any name ending in ".bmp", ASCII case
// ignored) finds the file `name`, whose Windows 8.3 alias, if it has one, is `shortName`:
// Windows' search matches either, so "picture.bmpx" (alias "PICTUR~1.BMP") is found.
bool MatchesPattern(std::string_view pattern, std::string_view name,
                    std::string_view shortName = {});
// The first group (index into kScanGroups) one of whose patterns finds the file, or
// nothing when none of the seven does.
std::optional<std::size_t> GroupOfName(std::string_view name, std::string_view shortName = {});

// A short lower-case label for a kind code: "bmp", "zmd", "tga", "anm/mag", "jpg",
// "dds", or "" for a code no pattern gives.
std::string_view KindLabel(std::int32_t kind);

}  // namespace zra
