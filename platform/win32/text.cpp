#include "platform/text.h"

#include "platform/win32/win32.h"
#include "zra/text.h"

namespace platform {
namespace {

// Converts text that holds only characters below U+10000 to the ANSI code page, one
// '?' for each character the code page can't hold, as on POSIX.
void AppendAnsi(std::string& out, const std::wstring& wide) {
  if (wide.empty()) return;
  const int length = static_cast<int>(wide.size());
  // No best fit: 'Ω' must not quietly become 'O', so that a name reads back the same.
  int n = WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, wide.data(), length, nullptr, 0, "?",
                              nullptr);
  std::size_t at = out.size();
  out.resize(at + static_cast<std::size_t>(n));
  WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, wide.data(), length, out.data() + at, n, "?",
                      nullptr);
}

}  // namespace

// Windows' names and arguments arrive as valid UTF-8, but the contract is that of every
// platform: stray bytes are kept, and a character beyond U+FFFF, which no ANSI code page
// holds, is one '?' and not one for each half of its UTF-16 pair.
std::string Utf8ToCp1252(std::string_view utf8) {
  std::string out;
  out.reserve(utf8.size());
  std::wstring run;
  while (!utf8.empty()) {
    char32_t c;
    std::size_t n = zra::DecodeUtf8(utf8, c);
    if (n != 0 && c < 0x10000) {
      run += static_cast<wchar_t>(c);
    } else {
      AppendAnsi(out, run);
      run.clear();
      out += n == 0 ? utf8[0] : '?';
    }
    utf8.remove_prefix(n == 0 ? 1 : n);
  }
  AppendAnsi(out, run);
  return out;
}

std::string Cp1252ToUtf8(std::string_view cp1252) {
  if (cp1252.empty()) return {};
  const int length = static_cast<int>(cp1252.size());
  int n = MultiByteToWideChar(CP_ACP, 0, cp1252.data(), length, nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_ACP, 0, cp1252.data(), length, wide.data(), n);
  return win32::Utf8(wide);
}

}  // namespace platform
