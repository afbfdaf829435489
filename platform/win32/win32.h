// What the Windows implementation of the platform layer shares: the system headers,
// and the conversions between the programs' UTF-8 text and the system's UTF-16.
#pragma once

#include <windows.h>

#include <string>
#include <string_view>

namespace platform::win32 {

std::wstring Wide(std::string_view utf8);
std::string Utf8(std::wstring_view wide);

// Raises the FileFailure of the calling thread's last Windows error.
[[noreturn]] void FailWithLastError();

}  // namespace platform::win32
