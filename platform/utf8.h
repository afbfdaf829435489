// UTF-8 decoding and encoding of single characters, shared by the text conversions of
// every platform.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace platform::utf8 {

// Decodes one character at the front of `s` into `c`; returns its length, or 0 when the
// front is not a valid, shortest-form sequence. REQUIRES: `s` is not empty.
std::size_t Decode(std::string_view s, char32_t& c);

}  // namespace platform::utf8
