#include "platform/files.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <string_view>

#include "platform/failure.h"
#include "platform/posix/errors.h"

namespace platform {
namespace {

bool EndsWithIgnoringCase(std::string_view name, std::string_view tail) {
  if (name.size() < tail.size()) return false;
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
  return std::equal(tail.begin(), tail.end(), name.end() - static_cast<std::ptrdiff_t>(tail.size()),
                    [&](char a, char b) { return lower(a) == lower(b); });
}

[[noreturn]] void Fail(int err, const std::string& path) {
  throw FileFailure(CodeFromErrno(err, path));
}

// True when a file (not a folder) is at `path`, or may be: only a path the system
// reports missing (or a folder, or another kind of entry) gives false.
bool FileExists(const char* path) {
  struct stat st;
  if (stat(path, &st) == 0) return S_ISREG(st.st_mode);
  return errno != ENOENT && errno != ENOTDIR && errno != ENAMETOOLONG && errno != ELOOP;
}

}  // namespace

bool TryChangeDirectory(const std::string& path) {
  return chdir(path.c_str()) == 0;
}

std::vector<std::vector<std::string>> FindFiles(const std::vector<std::string>& patterns) {
  // Only "*.ext" patterns are asked for: a name matches when it ends in ".ext". Reading
  // the folder once, not once per pattern, matters in folders of many thousand files.
  std::vector<std::vector<std::string>> found(patterns.size());
  std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir("."), closedir);
  if (!dir) Fail(errno, ".");
  for (;;) {
    // readdir reports a failure only through errno; a folder read short must not pass
    // for its end, or files would go missing from the archive unnoticed.
    errno = 0;
    dirent* e = readdir(dir.get());
    if (e == nullptr) {
      if (errno != 0) Fail(errno, ".");
      break;
    }
    std::string_view name = e->d_name;
    for (std::size_t p = 0; p < patterns.size(); ++p) {
      if (!EndsWithIgnoringCase(name, std::string_view(patterns[p]).substr(1))) continue;
      // The folder entry's type spares a lookup, except for links and unknown types.
      bool file = e->d_type == DT_REG ||
                  ((e->d_type == DT_LNK || e->d_type == DT_UNKNOWN) && FileExists(e->d_name));
      if (file) found[p].emplace_back(name);
    }
  }
  return found;
}

}  // namespace platform
