// Text conversions between names on disk and on the console (UTF-8) and names inside an
// archive (Windows-1252).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace platform {

// UTF-8 to Windows-1252. A character Windows-1252 can't hold becomes '?'; a byte that is
// not part of valid UTF-8 is kept as it is.
std::string Utf8ToCp1252(std::string_view utf8);
// Windows-1252 to UTF-8. The five bytes the code page leaves undefined become the C1
// controls of the same value, as Windows maps them.
std::string Cp1252ToUtf8(std::string_view cp1252);
// The number of characters in UTF-8 text; a stray byte counts as one.
std::size_t Utf8Length(std::string_view utf8);
// `utf8` followed by spaces up to `width` characters; longer text is returned whole.
std::string PadToCharacters(std::string utf8, std::size_t width);

}  // namespace platform
