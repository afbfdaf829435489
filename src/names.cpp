#include "zra/names.h"

#include <array>
#include <cstdint>

#include "zra/format.h"
#include "zra/text.h"

namespace zra {
namespace {

constexpr std::array<std::uint8_t, 256> MakeFoldTable() {
  std::array<std::uint8_t, 256> table{};
  for (int c = 0; c < 256; ++c)
    table[c] = static_cast<std::uint8_t>(c);
  for (int c = 'A'; c <= 'Z'; ++c)
    table[c] = static_cast<std::uint8_t>(c + 32);
  for (int c = 0xC0; c <= 0xDE; ++c) {
    if (c != 0xD7) table[c] = static_cast<std::uint8_t>(c + 32);
  }
  table[0x8A] = 0x9A;  // Š
  table[0x8C] = 0x9C;  // Œ
  table[0x8E] = 0x9E;  // Ž
  table[0x9F] = 0xFF;  // Ÿ
  return table;
}
constexpr std::array<std::uint8_t, 256> kFold = MakeFoldTable();

// The length of the UTF-8 sequence `lead` starts, as its high bits say; 1 for a byte
// that starts none.
std::size_t SequenceLength(unsigned char lead) {
  if ((lead & 0xE0) == 0xC0) return 2;
  if ((lead & 0xF0) == 0xE0) return 3;
  if ((lead & 0xF8) == 0xF0) return 4;
  return 1;
}

bool IsDeviceName(std::string_view name) {
  // The device is the part before the first dot, trailing spaces ignored: "nul.txt"
  // and "CON .bmp" open the device too.
  std::string base = UpperCaseAscii(name.substr(0, name.find('.')));
  while (!base.empty() && base.back() == ' ')
    base.pop_back();
  static constexpr std::array<std::string_view, 6> kPlain = {"CON", "PRN",    "AUX",
                                                             "NUL", "CONIN$", "CONOUT$"};
  for (std::string_view device : kPlain) {
    if (base == device) return true;
  }
  return base.size() == 4 && (base.compare(0, 3, "COM") == 0 || base.compare(0, 3, "LPT") == 0) &&
         base[3] >= '1' && base[3] <= '9';
}

}  // namespace

char FoldCase(char c) {
  return static_cast<char>(kFold[static_cast<std::uint8_t>(c)]);
}

std::string FoldedName(std::string_view cp1252Name) {
  std::string folded(cp1252Name);
  for (char& c : folded)
    c = FoldCase(c);
  return folded;
}

bool SameStoredName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (FoldCase(a[i]) != FoldCase(b[i])) return false;
  }
  return true;
}

std::string FoldedUtf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    const std::string_view piece =
        text.substr(0, SequenceLength(static_cast<unsigned char>(text[0])));
    const std::string byte = Utf8ToCp1252(piece);
    if (byte.size() != 1) {
      // Not one character: a stray byte, kept, and what follows is read afresh.
      out += text[0];
      text.remove_prefix(1);
      continue;
    }
    // Only a character Windows-1252 holds is folded; one it does not became '?'.
    out += Cp1252ToUtf8(byte) == piece ? Cp1252ToUtf8(std::string(1, FoldCase(byte[0])))
                                       : std::string(piece);
    text.remove_prefix(piece.size());
  }
  return out;
}

std::string StoredName(std::string_view cp1252Name) {
  return UpperCaseAscii(cp1252Name.substr(0, kMaxNameLength));
}

std::string StoredNameOfFile(std::string_view utf8FileName) {
  return StoredName(Utf8ToCp1252(utf8FileName));
}

std::string FileNameOf(std::string_view storedName, bool lowercase) {
  return Cp1252ToUtf8(lowercase ? LowerCaseAscii(storedName) : UpperCaseAscii(storedName));
}

NameRules SystemNameRules() {
#ifdef _WIN32
  return NameRules::Windows;
#else
  return NameRules::Portable;
#endif
}

std::string NameRefusal(std::string_view storedName, NameRules rules) {
  if (storedName.empty()) return "empty name";
  // A zero byte ends the stored name: the entry would be read back under another.
  if (rules != NameRules::Legacy && storedName.find('\0') != std::string_view::npos) {
    return "name holds a zero byte";
  }
  if (storedName.find_first_of("/\\") != std::string_view::npos) {
    return "name holds a path separator";
  }
  if (storedName.find(':') != std::string_view::npos) return "name holds a drive designator";
  if (storedName == "." || storedName == "..") return "name is . or ..";
  if (rules == NameRules::Windows) {
    if (IsDeviceName(storedName)) return "name is a Windows device name";
    for (const char c : storedName) {
      if (static_cast<unsigned char>(c) < 0x20 ||
          std::string_view("<>\"|?*").find(c) != std::string_view::npos) {
        return "name holds a character Windows forbids in file names";
      }
    }
    if (storedName.back() == '.' || storedName.back() == ' ') {
      return "name ends in a dot or a space";
    }
  }
  return "";
}

}  // namespace zra
