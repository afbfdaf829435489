/*
 * Converts text between UTF-8 and Windows-1252 and makes control characters visible or harmless
 * for display. DecodeUtf8 takes one character off the front of a string and returns its length, or
 * 0 for a malformed one; the loops built on it then step over a single byte, so they always
 * advance. Going to Windows-1252 can lose characters, while the way back has a character for every
 * byte.
 */
#include "zra/text.h"

#include <cstdint>
#include <cstdio>

namespace zra {
namespace {

// Unicode of the bytes 0x80..0x9F; the undefined ones map to themselves.
constexpr char16_t kHighControls[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,  // 80-87
    0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,  // 88-8F
    0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,  // 90-97
    0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,  // 98-9F
};

// Returns -1 for a character with no byte. U+20AC is found at index 0 and gives 0x80; U+0080
// itself isn't in the table and gives -1.
int Cp1252ByteOf(char32_t c) {
  if (c < 0x80 || (c >= 0xA0 && c <= 0xFF)) return static_cast<int>(c);
  for (int i = 0; i < 32; ++i) {
    if (kHighControls[i] == c) return 0x80 + i;
  }
  return -1;
}

// Three bytes are the longest form written, which covers characters up to U+FFFF and so everything
// in the table above.
void AppendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

}  // namespace

// The string must not be empty, as its first byte is read at once. When 0 is returned, `c` may
// hold a partial value.
std::size_t DecodeUtf8(std::string_view s, char32_t& c) {
  auto b = [&](std::size_t i) { return static_cast<std::uint8_t>(s[i]); };
  const std::uint8_t lead = b(0);
  std::size_t length;
  char32_t min;
  if (lead < 0x80) {
    c = lead;
    return 1;
  } else if ((lead & 0xE0) == 0xC0) {
    length = 2, c = lead & 0x1F, min = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3, c = lead & 0x0F, min = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4, c = lead & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (s.size() < length) return 0;
  for (std::size_t i = 1; i < length; ++i) {
    if ((b(i) & 0xC0) != 0x80) return 0;
    c = (c << 6) | (b(i) & 0x3F);
  }
  // The minimum rejects overlong forms: C0 80 decodes to 0, below the 0x80 that two bytes must
  // reach. Surrogates and values past U+10FFFF are refused too.
  if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return 0;
  return length;
}

std::string Utf8ToCp1252(std::string_view utf8) {
  std::string out;
  out.reserve(utf8.size());
  while (!utf8.empty()) {
    char32_t c;
    const std::size_t n = DecodeUtf8(utf8, c);
    if (n == 0) {
      // A malformed byte is kept as it is, so a lone E9 at the end of a name stays E9, while a
      // valid character that has no byte becomes '?'.
      out += utf8[0];
      utf8.remove_prefix(1);
      continue;
    }
    const int byte = Cp1252ByteOf(c);
    out += byte < 0 ? '?' : static_cast<char>(byte);
    utf8.remove_prefix(n);
  }
  return out;
}

std::string Cp1252ToUtf8(std::string_view cp1252) {
  std::string out;
  out.reserve(cp1252.size() * 2);
  for (char ch : cp1252) {
    const auto b = static_cast<std::uint8_t>(ch);
    AppendUtf8(out, b >= 0x80 && b < 0xA0 ? kHighControls[b - 0x80] : b);
  }
  return out;
}

// Counts characters, with each malformed byte as one.
std::size_t Utf8Length(std::string_view utf8) {
  std::size_t count = 0;
  while (!utf8.empty()) {
    char32_t c;
    const std::size_t n = DecodeUtf8(utf8, c);
    utf8.remove_prefix(n == 0 ? 1 : n);
    ++count;
  }
  return count;
}

std::string MaskControls(std::string text) {
  for (char& c : text) {
    // Bytes from 0x80 up are left alone, so UTF-8 sequences stay whole and the length doesn't
    // change.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
  }
  return text;
}

std::string QuotedName(std::string_view cp1252Name) {
  std::string shown;
  for (const char c : Cp1252ToUtf8(cp1252Name)) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\x%02X", byte);
      shown += escaped;
    } else {
      shown.push_back(c);
    }
  }
  // The C1 controls (U+0080 ... U+009F) are two bytes in UTF-8: C2 80 ... C2 9F.
  std::string result;
  for (std::size_t i = 0; i < shown.size(); ++i) {
    const auto byte = static_cast<unsigned char>(shown[i]);
    const auto follow = i + 1 < shown.size() ? static_cast<unsigned char>(shown[i + 1]) : 0;
    if (byte == 0xC2 && follow >= 0x80 && follow <= 0x9F) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04X", follow);
      result += escaped;
      ++i;
    } else {
      result.push_back(shown[i]);
    }
  }
  return result;
}

}  // namespace zra
