#include "platform/text.h"

#include <cstdint>

#include "platform/utf8.h"
#include "zra/text.h"

namespace platform {

namespace utf8 {

std::size_t Decode(std::string_view s, char32_t& c) {
  auto b = [&](std::size_t i) { return static_cast<std::uint8_t>(s[i]); };
  std::uint8_t lead = b(0);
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
  if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return 0;
  return length;
}

}  // namespace utf8

std::size_t Utf8Length(std::string_view utf8) {
  return zra::Utf8Length(utf8);
}

std::string PadToCharacters(std::string utf8, std::size_t width) {
  const std::size_t length = Utf8Length(utf8);
  if (length < width) utf8.append(width - length, ' ');
  return utf8;
}

}  // namespace platform
