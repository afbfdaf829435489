/*
 * Changes the current folder and lists files by wildcard, with names turned from UTF-8 to UTF-16
 * for the system and back. FindFiles gives one list per pattern, in the patterns' order, so a file
 * that matches two patterns is in both lists.
 */
#include "platform/files.h"

#include <algorithm>
#include <memory>

#include "platform/failure.h"
#include "platform/win32/win32.h"

namespace platform {
namespace {

struct FindCloser {
  void operator()(HANDLE h) const { FindClose(h); }
};

}  // namespace

bool TryChangeDirectory(const std::string& path) {
  return SetCurrentDirectoryW(win32::Wide(path).c_str()) != 0;
}

namespace {

std::vector<std::string> FindFilesOf(const std::string& pattern) {
  std::vector<std::string> names;
  WIN32_FIND_DATAW found;
  HANDLE h = FindFirstFileW(win32::Wide(pattern).c_str(), &found);
  if (h == INVALID_HANDLE_VALUE) {
    DWORD error = GetLastError();
    // No match is an empty list, not a failure; another error, such as a missing folder, is thrown
    // with its Windows code.
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_NO_MORE_FILES) return names;
    throw FileFailure(static_cast<int>(error));
  }
  // Takes over only a valid handle, and closes it even if push_back throws.
  std::unique_ptr<void, FindCloser> search(h);
  do {
    // Hidden, system and read-only files count; folders do not.
    if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
      names.push_back(win32::Utf8(found.cFileName));
    }
  } while (FindNextFileW(h, &found));
  return names;
}

}  // namespace

// One search per pattern: the system's own wildcard search, short names included.
std::vector<std::vector<std::string>> FindFiles(const std::vector<std::string>& patterns) {
  std::vector<std::vector<std::string>> found;
  found.reserve(patterns.size());
  for (const std::string& pattern : patterns)
    found.push_back(FindFilesOf(pattern));
  return found;
}

}  // namespace platform
