#include "platform/arguments.h"

#include <memory>

#include "platform/win32/win32.h"
#include "zra/env.h"

// After <windows.h>, which it needs.
#include <shellapi.h>

namespace platform {
namespace {

struct LocalFreer {
  void operator()(LPWSTR* p) const { LocalFree(p); }
};

}  // namespace

// main's own arguments are in the ANSI code page, which can't hold every name.
std::vector<std::string> Arguments(int /*argc*/, char** /*argv*/) {
  int count = 0;
  std::unique_ptr<LPWSTR, LocalFreer> wide(CommandLineToArgvW(GetCommandLineW(), &count));
  std::vector<std::string> args;
  for (int i = 1; wide && i < count; ++i)
    args.push_back(win32::Utf8(wide.get()[i]));
  return args;
}

// The module's own file, as typed or not: "ZraPack.exe" even when run as "zrapack".
std::string ModuleName(int /*argc*/, char** /*argv*/) {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (n == 0) return {};
    if (n < path.size()) {
      path.resize(n);
      return zra::Env::Default().NameInPath(win32::Utf8(path));
    }
    path.resize(path.size() * 2);
  }
}

}  // namespace platform
