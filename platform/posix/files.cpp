#include "platform/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <string_view>

#include "platform/failure.h"
#include "platform/paths.h"
#include "platform/posix/errors.h"

namespace platform {
namespace {

// Windows refuses to open a read-only file for writing even for administrators; the
// check comes before the system is asked so that root sees the same.
bool IsReadOnlyFile(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & S_IWUSR) == 0;
}

bool EndsWithIgnoringCase(std::string_view name, std::string_view tail) {
  if (name.size() < tail.size()) return false;
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
  return std::equal(tail.begin(), tail.end(), name.end() - static_cast<std::ptrdiff_t>(tail.size()),
                    [&](char a, char b) { return lower(a) == lower(b); });
}

[[noreturn]] void Fail(int err, const std::string& path) {
  throw FileFailure(CodeFromErrno(err, path));
}

int OpenDescriptor(const std::string& path, int flags) {
  int fd;
  do {
    fd = open(path.c_str(), flags | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

File OpenWith(const std::string& path, int flags) {
  if (IsReadOnlyFile(path)) throw FileFailure(5);
  int fd = OpenDescriptor(path, flags);
  if (fd < 0) Fail(errno, path);
  return File(fd, path);
}

// Opens only a regular file at `path` itself. What else may stand there (a link planted
// where an output file goes, a FIFO, a device) is refused with code 5, the code the
// system gives a folder, so it takes the folder's path through the run. The look
// before the open keeps special files unopened; the open itself neither follows a link
// nor waits for a FIFO's other end, and what it opened is checked again, so a swap in
// between changes nothing.
File OpenRegularWith(const std::string& path, int flags) {
  struct stat st;
  if (lstat(path.c_str(), &st) == 0 && (!S_ISREG(st.st_mode) || (st.st_mode & S_IWUSR) == 0)) {
    throw FileFailure(5);
  }
  int fd = OpenDescriptor(path, flags | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    const int err = errno;
    if (err == ELOOP && IsLink(path)) throw FileFailure(5);
    Fail(err, path);
  }
  File file(fd, path);
  if (fstat(fd, &st) != 0) Fail(errno, path);
  if (!S_ISREG(st.st_mode)) throw FileFailure(5);
  // Regular files ignore the flag; it is cleared all the same so nothing depends on that.
  const int status = fcntl(fd, F_GETFL);
  if (status >= 0) fcntl(fd, F_SETFL, status & ~O_NONBLOCK);
  return file;
}

}  // namespace

File::File(File&& other) noexcept : handle_(other.handle_), path_(std::move(other.path_)) {
  other.handle_ = -1;
}

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    if (handle_ >= 0) close(static_cast<int>(handle_));
    handle_ = other.handle_;
    path_ = std::move(other.path_);
    other.handle_ = -1;
  }
  return *this;
}

File::~File() {
  if (handle_ >= 0) close(static_cast<int>(handle_));
}

void File::Seek(std::int64_t position) {
  if (position < 0) throw FileFailure(131);  // Windows' "negative seek"
  if (lseek(static_cast<int>(handle_), static_cast<off_t>(position), SEEK_SET) < 0) {
    Fail(errno, path_);
  }
}

void File::Read(void* buffer, std::int64_t length) {
  if (length < 0) throw FileFailure(87);
  auto* p = static_cast<char*>(buffer);
  auto left = static_cast<std::size_t>(length);
  while (left > 0) {
    ssize_t n = read(static_cast<int>(handle_), p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      Fail(errno, path_);
    }
    if (n == 0) throw FileFailure(100);
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

void File::Write(const void* buffer, std::size_t length) {
  const auto* p = static_cast<const char*>(buffer);
  while (length > 0) {
    ssize_t n = write(static_cast<int>(handle_), p, length);
    if (n < 0) {
      if (errno == EINTR) continue;
      Fail(errno, path_);
    }
    if (n == 0) throw FileFailure(101);
    p += n;
    length -= static_cast<std::size_t>(n);
  }
}

void File::ReserveAt(std::int64_t position, std::int64_t length) noexcept {
  if (position < 0 || length <= 0) return;
  // Linux's own call, not posix_fallocate: where the file system can't reserve, this
  // fails at once rather than writing zeros in its place.
  (void)fallocate(static_cast<int>(handle_), FALLOC_FL_KEEP_SIZE, static_cast<off_t>(position),
                  static_cast<off_t>(length));
}

std::int64_t File::Size() {
  struct stat st;
  if (fstat(static_cast<int>(handle_), &st) != 0) Fail(errno, path_);
  return st.st_size;
}

void File::Close() {
  int fd = static_cast<int>(handle_);
  handle_ = -1;
  // Linux releases the descriptor even when close reports a failure, so it is not retried.
  if (close(fd) != 0 && errno != EINTR) Fail(errno, path_);
}

File OpenExisting(const std::string& path) {
  return OpenWith(path, O_RDWR);
}

File OpenExistingNoFollow(const std::string& path) {
  return OpenRegularWith(path, O_RDWR);
}

File CreateTruncated(const std::string& path) {
  return OpenRegularWith(path, O_RDWR | O_CREAT | O_TRUNC);
}

bool FileExists(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) == 0) return S_ISREG(st.st_mode);
  // Only a path the system says is not there names no file. Any other failure (an I/O
  // error, no memory) leaves a file possible, and callers create over, or skip, a
  // missing file: the open that follows meets the failure and reports it instead.
  return errno != ENOENT && errno != ENOTDIR && errno != ENAMETOOLONG && errno != ELOOP;
}

bool IsLink(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

bool RemoveFile(const std::string& path) {
  // The path itself decides: a link is removed, and only a read-only file that stands
  // there keeps it, never one a link leads to.
  struct stat st;
  if (lstat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return false;
  if (S_ISREG(st.st_mode) && (st.st_mode & S_IWUSR) == 0) return false;
  return unlink(path.c_str()) == 0;
}

void SetArchiveAttributeOnly(const std::string& path) noexcept {
  // Changed through its own descriptor, opened without following a link, so that the
  // mode of whatever a link leads to is never touched.
  struct stat st;
  if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & S_IWUSR) != 0) {
    return;
  }
  const int fd = OpenDescriptor(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return;
  struct stat opened;
  if (fstat(fd, &opened) == 0 && S_ISREG(opened.st_mode)) {
    fchmod(fd, (opened.st_mode & 07777) | S_IWUSR);
  }
  close(fd);
}

std::int64_t FileLength(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

bool IsSameFile(const std::string& a, const std::string& b) {
  struct stat sa, sb;
  return stat(a.c_str(), &sa) == 0 && stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}

bool MakeDirectory(const std::string& path) {
  return mkdir(path.c_str(), 0777) == 0;
}

bool TryChangeDirectory(const std::string& path) {
  return chdir(path.c_str()) == 0;
}

void ChangeDirectory(const std::string& path) {
  if (chdir(path.c_str()) != 0) Fail(errno, RemoveTrailingDelimiter(path));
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
