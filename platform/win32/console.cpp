#include "platform/console.h"
#include "platform/console_device.h"

#include <string>

#include "platform/failure.h"
#include "platform/text.h"
#include "platform/win32/win32.h"

namespace platform {
namespace {

bool IsConsole(HANDLE h) {
  DWORD mode;
  return h != nullptr && h != INVALID_HANDLE_VALUE && GetConsoleMode(h, &mode) != 0;
}

void WriteAllTo(HANDLE h, std::string_view bytes) {
  while (!bytes.empty()) {
    DWORD put = 0;
    auto ask = static_cast<DWORD>(std::min<size_t>(bytes.size(), 1u << 20));
    if (!WriteFile(h, bytes.data(), ask, &put, nullptr)) win32::FailWithLastError();
    if (put == 0) throw FileFailure(101);
    bytes.remove_prefix(put);
  }
}

// A console shows UTF-16 whatever its code page; redirected output gets the bytes as
// they are: UTF-8 for the programs' own texts, stored bytes where StoredTextForOutput
// kept them.
void WriteTo(HANDLE h, bool isConsole, std::string_view text) {
  if (!isConsole) {
    WriteAllTo(h, text);
    return;
  }
  std::wstring wide = win32::Wide(text);
  std::wstring_view left = wide;
  while (!left.empty()) {
    DWORD put = 0;
    auto ask = static_cast<DWORD>(std::min<size_t>(left.size(), 1u << 14));
    if (!WriteConsoleW(h, left.data(), ask, &put, nullptr)) win32::FailWithLastError();
    if (put == 0) throw FileFailure(101);
    left.remove_prefix(put);
  }
}

}  // namespace

namespace console_device {

bool OutputIsTerminal() {
  return IsConsole(GetStdHandle(STD_OUTPUT_HANDLE));
}

void WriteOutput(std::string_view text) {
  static const HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  static const bool isConsole = IsConsole(out);
  WriteTo(out, isConsole, text);
}

bool ReadInputByte(char& c) {
  DWORD got = 0;
  // A failure (a closed pipe, no input at all) is the end of the input.
  return ReadFile(GetStdHandle(STD_INPUT_HANDLE), &c, 1, &got, nullptr) && got == 1;
}

}  // namespace console_device

// On a console the text reaches WriteConsoleW decoded from the ANSI code page, since
// the console's OEM code page would show other letters for the same bytes. Scripts
// reading redirected output get what Windows programs write: the stored bytes.
std::string StoredTextForOutput(std::string_view stored, std::size_t width) {
  if (OutputIsTerminal()) return PadToCharacters(Cp1252ToUtf8(stored), width);
  std::string bytes(stored);
  if (bytes.size() < width) bytes.append(width - bytes.size(), ' ');
  return bytes;
}

void WriteErrorText(std::string_view text) noexcept {
  try {
    HANDLE err = GetStdHandle(STD_ERROR_HANDLE);
    if (IsConsole(err)) {
      WriteTo(err, true, text);
      return;
    }
    // Redirected, the report is in the console's code page, as a console would show it;
    // a process without a console takes the OEM code page that one would have.
    UINT codePage = GetConsoleOutputCP();
    if (codePage == 0) codePage = CP_OEMCP;
    std::wstring wide = win32::Wide(text);
    int n = WideCharToMultiByte(codePage, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0,
                                nullptr, nullptr);
    std::string bytes(static_cast<size_t>(n), '\0');
    WideCharToMultiByte(codePage, 0, wide.data(), static_cast<int>(wide.size()), bytes.data(), n,
                        nullptr, nullptr);
    WriteAllTo(err, bytes);
  } catch (...) {
    // Nowhere left to report to.
  }
}

}  // namespace platform
