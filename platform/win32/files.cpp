#include "platform/files.h"

#include <algorithm>
#include <memory>

#include "platform/failure.h"
#include "platform/win32/win32.h"

namespace platform {
namespace {

using win32::FailWithLastError;
using win32::SystemPath;

HANDLE AsHandle(std::intptr_t handle) {
  return reinterpret_cast<HANDLE>(handle);
}

// Windows refuses write access to a read-only file. It is checked before the system is
// asked, so that the same holds where the file system would let an administrator
// through, as Wine run by root does.
bool IsReadOnlyFile(const std::wstring& path) {
  DWORD attributes = GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0 &&
         (attributes & FILE_ATTRIBUTE_READONLY) != 0;
}

File OpenWith(const std::string& path, DWORD disposition) {
  std::wstring systemPath = SystemPath(path);
  if (IsReadOnlyFile(systemPath)) throw FileFailure(5);
  HANDLE h = CreateFileW(systemPath.c_str(), GENERIC_READ | GENERIC_WRITE,
                         FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, disposition,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) FailWithLastError();
  return File(reinterpret_cast<std::intptr_t>(h), path);
}

// ReadFile and WriteFile take 32-bit counts, so large blocks go in pieces. Small ones:
// a read may be asked for a payload's claimed size, and Wine commits every page of the
// buffer it is given before it reads, which must not cost a gigabyte for a tiny file.
constexpr std::size_t kMaxTransfer = std::size_t{8} << 20;

struct FindCloser {
  void operator()(HANDLE h) const { FindClose(h); }
};

}  // namespace

File::File(File&& other) noexcept : handle_(other.handle_), path_(std::move(other.path_)) {
  other.handle_ = -1;
}

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    if (handle_ != -1) CloseHandle(AsHandle(handle_));
    handle_ = other.handle_;
    path_ = std::move(other.path_);
    other.handle_ = -1;
  }
  return *this;
}

File::~File() {
  if (handle_ != -1) CloseHandle(AsHandle(handle_));
}

void File::Seek(std::int64_t position) {
  if (position < 0) throw FileFailure(131);  // ERROR_NEGATIVE_SEEK
  LARGE_INTEGER to;
  to.QuadPart = position;
  if (!SetFilePointerEx(AsHandle(handle_), to, nullptr, FILE_BEGIN)) FailWithLastError();
}

void File::Read(void* buffer, std::int64_t length) {
  if (length < 0) throw FileFailure(87);  // ERROR_INVALID_PARAMETER
  auto* p = static_cast<char*>(buffer);
  auto left = static_cast<std::size_t>(length);
  while (left > 0) {
    auto ask = static_cast<DWORD>(std::min(left, kMaxTransfer));
    DWORD got = 0;
    if (!ReadFile(AsHandle(handle_), p, ask, &got, nullptr)) FailWithLastError();
    if (got == 0) throw FileFailure(100);
    p += got;
    left -= got;
  }
}

// NTFS finds room for a write as it comes; there is nothing to ask of it ahead.
void File::ReserveAt(std::int64_t, std::int64_t) noexcept {}

void File::Write(const void* buffer, std::size_t length) {
  const auto* p = static_cast<const char*>(buffer);
  while (length > 0) {
    auto ask = static_cast<DWORD>(std::min(length, kMaxTransfer));
    DWORD put = 0;
    if (!WriteFile(AsHandle(handle_), p, ask, &put, nullptr)) FailWithLastError();
    if (put == 0) throw FileFailure(101);
    p += put;
    length -= put;
  }
}

std::int64_t File::Size() {
  LARGE_INTEGER size;
  if (!GetFileSizeEx(AsHandle(handle_), &size)) FailWithLastError();
  return size.QuadPart;
}

void File::Close() {
  HANDLE h = AsHandle(handle_);
  handle_ = -1;
  if (!CloseHandle(h)) FailWithLastError();
}

File OpenExisting(const std::string& path) {
  return OpenWith(path, OPEN_EXISTING);
}

// Windows keeps its own rules for links and devices under a file's name; the programs
// meet them as Windows programs always have.
File OpenExistingNoFollow(const std::string& path) {
  return OpenWith(path, OPEN_EXISTING);
}

File CreateTruncated(const std::string& path) {
  return OpenWith(path, CREATE_ALWAYS);
}

bool FileExists(const std::string& path) {
  DWORD attributes = GetFileAttributesW(SystemPath(path).c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES) return (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
  // Only a path the system says is not there names no file. Any other failure (a
  // sharing violation, an I/O error) leaves a file possible, and the open that follows
  // meets the failure and reports it.
  switch (GetLastError()) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_NAME:
    case ERROR_BAD_PATHNAME:
    case ERROR_INVALID_DRIVE:
    case ERROR_DIRECTORY:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME:
    case ERROR_FILENAME_EXCED_RANGE:
      return false;
    default:
      return true;
  }
}

bool IsLink(const std::string& path) {
  DWORD attributes = GetFileAttributesW(SystemPath(path).c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

bool RemoveFile(const std::string& path) {
  std::wstring systemPath = SystemPath(path);
  if (IsReadOnlyFile(systemPath)) return false;
  return DeleteFileW(systemPath.c_str()) != 0;
}

void SetArchiveAttributeOnly(const std::string& path) noexcept {
  try {
    SetFileAttributesW(SystemPath(path).c_str(), FILE_ATTRIBUTE_ARCHIVE);
  } catch (...) {
    // No memory for the path: the attributes stay, as after any failure to set them.
  }
}

std::int64_t FileLength(const std::string& path) {
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!GetFileAttributesExW(SystemPath(path).c_str(), GetFileExInfoStandard, &data)) return -1;
  return static_cast<std::int64_t>((std::uint64_t{data.nFileSizeHigh} << 32) | data.nFileSizeLow);
}

bool IsSameFile(const std::string& a, const std::string& b) {
  auto identity = [](const std::string& path, BY_HANDLE_FILE_INFORMATION& info) {
    // No access asked: only the file's identity is read, whatever its sharing mode.
    HANDLE h = CreateFileW(SystemPath(path).c_str(), 0,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    bool ok = GetFileInformationByHandle(h, &info) != 0;
    CloseHandle(h);
    return ok;
  };
  BY_HANDLE_FILE_INFORMATION ia, ib;
  return identity(a, ia) && identity(b, ib) && ia.dwVolumeSerialNumber == ib.dwVolumeSerialNumber &&
         ia.nFileIndexHigh == ib.nFileIndexHigh && ia.nFileIndexLow == ib.nFileIndexLow;
}

bool MakeDirectory(const std::string& path) {
  return CreateDirectoryW(SystemPath(path).c_str(), nullptr) != 0;
}

bool TryChangeDirectory(const std::string& path) {
  return SetCurrentDirectoryW(win32::Wide(path).c_str()) != 0;
}

void ChangeDirectory(const std::string& path) {
  if (!SetCurrentDirectoryW(win32::Wide(path).c_str())) FailWithLastError();
}

namespace {

std::vector<std::string> FindFilesOf(const std::string& pattern) {
  std::vector<std::string> names;
  WIN32_FIND_DATAW found;
  HANDLE h = FindFirstFileW(win32::Wide(pattern).c_str(), &found);
  if (h == INVALID_HANDLE_VALUE) {
    DWORD error = GetLastError();
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_NO_MORE_FILES) return names;
    throw FileFailure(static_cast<int>(error));
  }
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
