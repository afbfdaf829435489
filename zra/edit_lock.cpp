#include "edit_lock.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <cstdio>
#include <utility>

namespace zra::cli {

#ifdef _WIN32
namespace {

std::wstring Wide(const std::string& utf8) {
  if (utf8.empty()) return {};
  const int length = static_cast<int>(utf8.size());
  const int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), length, nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), length, out.data(), n);
  return out;
}

// The name of the lock of the regular file at `path`: its volume and file index, which
// every path to it shares; "" when there is no such file. The handle is closed at once,
// since Windows replaces no file held open.
std::wstring LockName(const std::string& path) {
  HANDLE h =
      CreateFileW(Wide(path).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                  nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return {};
  BY_HANDLE_FILE_INFORMATION info;
  const bool known = GetFileType(h) == FILE_TYPE_DISK && GetFileInformationByHandle(h, &info) &&
                     (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
  CloseHandle(h);
  if (!known) return {};
  wchar_t name[64];
  std::swprintf(name, 64, L"Local\\zra-edit-%08lx-%08lx%08lx", info.dwVolumeSerialNumber,
                info.nFileIndexHigh, info.nFileIndexLow);
  return name;
}

}  // namespace

EditLock EditLock::Take(const std::string& path, const std::function<void()>& waiting) {
  bool told = false;
  for (;;) {
    const std::wstring name = LockName(path);
    if (name.empty()) return {};
    HANDLE mutex = CreateMutexW(nullptr, FALSE, name.c_str());
    if (mutex == nullptr) return {};
    DWORD got = WaitForSingleObject(mutex, 0);
    if (got == WAIT_TIMEOUT) {
      if (!told && waiting) waiting();
      told = true;
      got = WaitForSingleObject(mutex, INFINITE);
    }
    // Abandoned: a run that held it was killed, and its temporary went with it.
    if (got != WAIT_OBJECT_0 && got != WAIT_ABANDONED) {
      CloseHandle(mutex);
      return {};
    }
    if (LockName(path) == name) {
      EditLock lock;
      lock.held_ = true;
      lock.handle_ = mutex;
      return lock;
    }
    ReleaseMutex(mutex);
    CloseHandle(mutex);
  }
}

void EditLock::Release() noexcept {
  if (!held_) return;
  ReleaseMutex(static_cast<HANDLE>(handle_));
  CloseHandle(static_cast<HANDLE>(handle_));
  held_ = false;
}

#else

EditLock EditLock::Take(const std::string& path, const std::function<void()>& waiting) {
  bool told = false;
  for (;;) {
    // A link is followed, as the write replaces what it leads to; nothing but a regular
    // file is opened, since opening a device or a FIFO may act on it.
    struct stat seen {};
    if (stat(path.c_str(), &seen) != 0 || !S_ISREG(seen.st_mode)) return {};
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return {};
    struct stat opened {};
    if (fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode)) {
      close(fd);
      return {};
    }
    int locked = flock(fd, LOCK_EX | LOCK_NB);
    if (locked != 0 && errno == EWOULDBLOCK) {
      if (!told && waiting) waiting();
      told = true;
      do {
        locked = flock(fd, LOCK_EX);
      } while (locked != 0 && errno == EINTR);
    }
    if (locked != 0) {  // a file system without locks
      close(fd);
      return {};
    }
    struct stat now {};
    if (stat(path.c_str(), &now) == 0 && now.st_dev == opened.st_dev &&
        now.st_ino == opened.st_ino) {
      EditLock lock;
      lock.held_ = true;
      lock.fd_ = fd;
      return lock;
    }
    close(fd);  // replaced while this run waited: the new file's turn
  }
}

void EditLock::Release() noexcept {
  if (!held_) return;
  close(fd_);  // and with it the lock
  held_ = false;
}

#endif

EditLock::EditLock(EditLock&& other) noexcept
    : held_(std::exchange(other.held_, false)), handle_(other.handle_), fd_(other.fd_) {}

EditLock& EditLock::operator=(EditLock&& other) noexcept {
  if (this != &other) {
    Release();
    held_ = std::exchange(other.held_, false);
    handle_ = other.handle_;
    fd_ = other.fd_;
  }
  return *this;
}

EditLock::~EditLock() {
  Release();
}

}  // namespace zra::cli
