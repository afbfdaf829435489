#include "platform/win32/win32.h"

#include <algorithm>
#include <climits>

#include "platform/failure.h"

namespace platform {

int SystemFileCode(const std::error_code& error, const std::string&) {
  // The Windows error is the file code itself; the Env raises Windows' own codes, and a
  // std::errc has no number of them.
  return error.category() == std::system_category() ? error.value() : 1117;
}

}  // namespace platform

namespace platform::win32 {

std::wstring Wide(std::string_view utf8) {
  if (utf8.empty()) return {};
  const int length = static_cast<int>(std::min<std::size_t>(utf8.size(), INT_MAX));
  int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), length, nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), length, out.data(), n);
  return out;
}

std::string Utf8(std::wstring_view wide) {
  if (wide.empty()) return {};
  const int length = static_cast<int>(std::min<std::size_t>(wide.size(), INT_MAX));
  int n = WideCharToMultiByte(CP_UTF8, 0, wide.data(), length, nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide.data(), length, out.data(), n, nullptr, nullptr);
  return out;
}

void FailWithLastError() {
  throw FileFailure(static_cast<int>(GetLastError()));
}

}  // namespace platform::win32
