// Names inside an archive are Windows-1252 text; outside they are UTF-8.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace zra {

// Windows-1252 to UTF-8. The five bytes Windows-1252 leaves undefined (0x81, 0x8D,
// 0x8F, 0x90, 0x9D) become the C1 control characters U+0081 ... U+009D of the same
// value, as Windows itself maps them, so that every name survives a round trip.
std::string Cp1252ToUtf8(std::string_view cp1252);
// UTF-8 to Windows-1252. A character Windows-1252 can't hold becomes '?'; a byte that
// is not part of valid UTF-8 is kept as it is.
std::string Utf8ToCp1252(std::string_view utf8);
// Decodes the character at the front of `s` (not empty) into `c` and returns its length
// in bytes, or 0 when the front is not a valid, shortest-form UTF-8 sequence.
std::size_t DecodeUtf8(std::string_view s, char32_t& c);
// The number of characters in UTF-8 text; a stray byte counts as one.
std::size_t Utf8Length(std::string_view utf8);
// A Windows-1252 name as a message shows it: UTF-8, with control characters as \xNN
// and the C1 controls as \uNNNN, so that no name can move a terminal's cursor.
std::string QuotedName(std::string_view cp1252Name);
// `text` with its C0 control characters and DEL shown as '?': for a line that must not
// act on a terminal (an escape sequence could rewrite the screen, a line feed forge rows).
std::string MaskControls(std::string text);

}  // namespace zra
