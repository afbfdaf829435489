/*
 * Counts and pads UTF-8 text by characters, not bytes.
 */
#include "platform/text.h"

#include "zra/text.h"

namespace platform {

std::size_t Utf8Length(std::string_view utf8) {
  return zra::Utf8Length(utf8);
}

std::string PadToCharacters(std::string utf8, std::size_t width) {
  const std::size_t length = Utf8Length(utf8);
  // Unsigned: without the test, width 3 less length 5 would wrap.
  if (length < width) utf8.append(width - length, ' ');
  return utf8;
}

}  // namespace platform
