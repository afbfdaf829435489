#include "platform/paths.h"

#include "platform/win32/win32.h"

namespace platform {

const char kPathDelimiter = '\\';

namespace {

// Windows takes '/' for '\' in paths, and a drive designator ends a folder part too.
constexpr const char* kSplitAt = "\\/:";

}  // namespace

// The system refuses to expand some names (one of only spaces), without an error code.
// Such a name names no file: it is given back as it is, and the file operation that
// uses it meets the system's own refusal, with its code, where it is used.
std::string ExpandFullPath(const std::string& path) {
  std::wstring wide = win32::Wide(path);
  std::wstring full(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = GetFullPathNameW(wide.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
    if (n == 0) return path;
    if (n < full.size()) {
      full.resize(n);
      return win32::Utf8(full);
    }
    full.resize(n);  // n is the size needed, terminator included
  }
}

std::string ExtractFilePath(const std::string& path) {
  std::size_t cut = path.find_last_of(kSplitAt);
  return cut == std::string::npos ? std::string{} : path.substr(0, cut + 1);
}

std::string ExtractFileName(const std::string& path) {
  std::size_t cut = path.find_last_of(kSplitAt);
  return cut == std::string::npos ? path : path.substr(cut + 1);
}

std::string RemoveTrailingDelimiter(const std::string& path) {
  // Only the system's own delimiter: "textures/" keeps its '/'.
  return !path.empty() && path.back() == '\\' ? path.substr(0, path.size() - 1) : path;
}

}  // namespace platform
