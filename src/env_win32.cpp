// The Env of Windows. Paths are UTF-8 and go to the system's wide functions; a failure
// carries the system's own error code, which is what the codes of error.h are.
#include <windows.h>

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cwchar>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <shared_mutex>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "zra/env.h"
#include "zra/error.h"

namespace zra {
namespace {

std::wstring Wide(const std::string& utf8) {
  if (utf8.empty()) return {};
  const int length = static_cast<int>(utf8.size());
  const int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), length, nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), length, out.data(), n);
  return out;
}

std::string Utf8(const std::wstring& wide) {
  if (wide.empty()) return {};
  const int length = static_cast<int>(wide.size());
  const int n = WideCharToMultiByte(CP_UTF8, 0, wide.data(), length, nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide.data(), length, out.data(), n, nullptr, nullptr);
  return out;
}

// `path` as the file functions take it: a path too long for the classic 260-character
// buffer is made absolute and given the \\?\ prefix, which lifts that limit.
std::wstring SystemPath(const std::string& path) {
  std::wstring wide = Wide(path);
  // Leaves room for the 8.3 name that a folder must be able to hold.
  constexpr std::size_t kClassicLimit = MAX_PATH - 12;
  if (wide.size() < kClassicLimit || wide.starts_with(L"\\\\?\\")) return wide;
  DWORD n = GetFullPathNameW(wide.c_str(), 0, nullptr, nullptr);
  if (n == 0) return wide;
  std::wstring full(n, L'\0');
  n = GetFullPathNameW(wide.c_str(), n, full.data(), nullptr);
  if (n == 0 || n >= full.size()) return wide;
  full.resize(n);
  if (full.starts_with(L"\\\\")) return L"\\\\?\\UNC\\" + full.substr(2);
  return L"\\\\?\\" + full;
}

[[noreturn]] void FailWith(DWORD error, const std::string& path) {
  throw Error::FromFile(std::error_code(static_cast<int>(error), std::system_category()), path);
}

[[noreturn]] void FailWithLastError(const std::string& path) {
  FailWith(GetLastError(), path);
}

// A temporary file is marked for deletion from its creation until it is closed to take
// its name: the system removes it when its handle goes, however the process ends (Ctrl-C,
// the console closed, a kill). Closed, it is noted here by name until it is renamed or
// removed, for a console control handler to remove (RemoveTemporariesInFlight). The
// handler runs on a thread of its own, so locks are fine: creating and marking a file,
// and unmarking, noting and closing it, each happen whole under `steps` shared, which
// the handler takes alone, so that it never finds a file between two of them.
struct InFlight {
  std::shared_mutex steps;
  bool stopping = false;  // the handler ran: no temporary may be made or kept now
  std::mutex pathsMutex;
  std::vector<std::wstring> paths;  // closed, not yet renamed or removed
};
InFlight& TemporariesInFlight() {
  static InFlight* inFlight = new InFlight;  // never destroyed: the handler may run at exit
  return *inFlight;
}

void ForgetTemporary(const std::wstring& path) noexcept {
  InFlight& f = TemporariesInFlight();
  const std::lock_guard lock(f.pathsMutex);
  for (auto it = f.paths.begin(); it != f.paths.end(); ++it) {
    if (*it == path) {
      f.paths.erase(it);
      return;
    }
  }
}

// Marks or unmarks the open file for deletion when its last handle closes.
bool SetDeleteOnClose(HANDLE handle, bool remove) {
  FILE_DISPOSITION_INFO disposition{};
  disposition.DeleteFile = remove ? TRUE : FALSE;
  return SetFileInformationByHandle(handle, FileDispositionInfo, &disposition,
                                    sizeof disposition) != 0;
}

// A new temporary file at `path`, marked for deletion; INVALID_HANDLE_VALUE when it
// can't be created (GetLastError says why), or the run is being stopped. A file system
// that can't mark it leaves it to be removed by the run's own cleanup only.
HANDLE CreateTemporaryFile(const std::wstring& path, bool& marked) {
  InFlight& f = TemporariesInFlight();
  const std::shared_lock lock(f.steps);
  marked = false;
  if (f.stopping) {
    SetLastError(ERROR_OPERATION_ABORTED);
    return INVALID_HANDLE_VALUE;
  }
  HANDLE h = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE | DELETE, 0, nullptr,
                         CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  marked = h != INVALID_HANDLE_VALUE && SetDeleteOnClose(h, true);
  return h;
}

// Closes the temporary file `handle`, marked for deletion, keeping the file: unmarked,
// noted by name and closed. Returns 0, or the code of the failure, after which the
// handle is closed and the file gone.
DWORD CloseKeepingTemporary(HANDLE handle, const std::wstring& path) {
  InFlight& f = TemporariesInFlight();
  DWORD error = ERROR_OPERATION_ABORTED;  // stopping: the run is ending
  try {
    const std::shared_lock lock(f.steps);
    if (!f.stopping) {
      {
        const std::lock_guard note(f.pathsMutex);
        f.paths.push_back(path);
      }
      if (SetDeleteOnClose(handle, false)) return CloseHandle(handle) ? 0 : GetLastError();
      error = GetLastError();
      ForgetTemporary(path);
    }
  } catch (...) {
    error = ERROR_NOT_ENOUGH_MEMORY;
  }
  CloseHandle(handle);
  return error;
}

// Reads and writes at a position through an OVERLAPPED offset, which leaves the file
// pointer alone and so is safe from several threads at once.
OVERLAPPED At(std::int64_t offset) {
  OVERLAPPED at{};
  at.Offset = static_cast<DWORD>(static_cast<std::uint64_t>(offset) & 0xFFFFFFFFu);
  at.OffsetHigh = static_cast<DWORD>(static_cast<std::uint64_t>(offset) >> 32);
  return at;
}

constexpr std::size_t kMaxChunk = 1u << 30;
// Reads go in smaller pieces: a read may be asked for a payload's claimed size, and Wine
// commits every page of the buffer it is given before it reads, which must not cost a
// gigabyte for a tiny file.
constexpr std::size_t kMaxReadChunk = std::size_t{8} << 20;

FileIdentity IdentityOfHandle(HANDLE handle) {
  FileIdentity identity;
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(handle, &info)) return identity;
  identity.numbered = true;
  identity.volume = info.dwVolumeSerialNumber;
  identity.index = (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
  return identity;
}

// The file at `path`, or with `followLinks` what a link there leads to; unknown when
// it can't be opened.
FileIdentity IdentityOfPath(const std::string& path, bool followLinks) {
  const DWORD flags = FILE_FLAG_BACKUP_SEMANTICS | (followLinks ? 0 : FILE_FLAG_OPEN_REPARSE_POINT);
  HANDLE h = CreateFileW(SystemPath(path).c_str(), 0,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, flags, nullptr);
  if (h == INVALID_HANDLE_VALUE) return {};
  FileIdentity identity = IdentityOfHandle(h);
  CloseHandle(h);
  return identity;
}

class Win32ReadFile final : public RandomAccessFile {
 public:
  Win32ReadFile(HANDLE handle, std::string path) : handle_(handle), path_(std::move(path)) {}
  ~Win32ReadFile() override { Close(); }

  void Close() override {
    if (handle_ != INVALID_HANDLE_VALUE) CloseHandle(handle_);
    handle_ = INVALID_HANDLE_VALUE;
  }

  std::int64_t Size() override {
    LARGE_INTEGER size;
    if (!GetFileSizeEx(handle_, &size)) FailWithLastError(path_);
    return size.QuadPart;
  }

  FileIdentity Identity() override {
    return handle_ == INVALID_HANDLE_VALUE ? FileIdentity{} : IdentityOfHandle(handle_);
  }

  FileVersion Version() override {
    FILE_BASIC_INFO info{};
    if (!GetFileInformationByHandleEx(handle_, FileBasicInfo, &info, sizeof info)) {
      FailWithLastError(path_);
    }
    // In units of 100 ns.
    return {Size(), info.LastWriteTime.QuadPart * 100, info.ChangeTime.QuadPart * 100};
  }

  void ReadAt(std::int64_t offset, void* buffer, std::size_t length) override {
    auto* p = static_cast<char*>(buffer);
    while (length > 0) {
      const DWORD chunk = static_cast<DWORD>(length < kMaxReadChunk ? length : kMaxReadChunk);
      OVERLAPPED at = At(offset);
      DWORD read = 0;
      if (!ReadFile(handle_, p, chunk, &read, &at)) {
        if (GetLastError() == ERROR_HANDLE_EOF) throw Error::FromFile(FileErrc::EndOfFile, path_);
        FailWithLastError(path_);
      }
      if (read == 0) throw Error::FromFile(FileErrc::EndOfFile, path_);
      p += read;
      offset += read;
      length -= read;
    }
  }

 private:
  HANDLE handle_;
  std::string path_;
};

class Win32WriteFile final : public WritableFile {
 public:
  // `temporary`: a file marked for deletion, kept only by Close.
  Win32WriteFile(HANDLE handle, std::string path, bool temporary = false)
      : handle_(handle), path_(std::move(path)), temporary_(temporary) {}
  ~Win32WriteFile() override {
    if (handle_ != INVALID_HANDLE_VALUE) CloseHandle(handle_);
  }

  void Append(const void* data, std::size_t length) override {
    WriteAt(end_, data, length);
    end_ += static_cast<std::int64_t>(length);
  }

  void WriteAt(std::int64_t offset, const void* data, std::size_t length) override {
    const auto* p = static_cast<const char*>(data);
    while (length > 0) {
      const DWORD chunk = static_cast<DWORD>(length < kMaxChunk ? length : kMaxChunk);
      OVERLAPPED at = At(offset);
      DWORD written = 0;
      if (!WriteFile(handle_, p, chunk, &written, &at)) FailWithLastError(path_);
      if (written == 0) throw Error::FromFile(FileErrc::DiskFull, path_);
      p += written;
      offset += written;
      length -= written;
    }
  }

  void Sync() override {
    if (!FlushFileBuffers(handle_)) FailWithLastError(path_);
  }

  std::int64_t Size() override {
    LARGE_INTEGER size;
    if (!GetFileSizeEx(handle_, &size)) FailWithLastError(path_);
    return size.QuadPart;
  }

  // A file opened in place is written from where its appends start.
  void StartAt(std::int64_t end) { end_ = end; }

  void Close() override {
    // Made first: should it fail, the destructor still closes the handle.
    const std::wstring wide = temporary_ ? Wide(path_) : std::wstring();
    HANDLE handle = handle_;
    handle_ = INVALID_HANDLE_VALUE;
    if (temporary_) {
      if (const DWORD error = CloseKeepingTemporary(handle, wide); error != 0) {
        FailWith(error, path_);
      }
      return;
    }
    if (!CloseHandle(handle)) FailWithLastError(path_);
  }

 private:
  HANDLE handle_;
  std::string path_;
  bool temporary_;
  std::int64_t end_ = 0;
};

// Gives `from` the name `to`; false with GetLastError set when it can't. Windows replaces
// no file that another process holds open, and a reader's hold (a listing, a virus
// scanner, another run of zra looking at which file it is) is brief: the replacement is
// tried again for two seconds before it fails. Runs of zra that change the same archive
// wait for each other before they read it, so no retry here puts an old edit back.
bool Move(const std::wstring& from, const std::wstring& to, DWORD flags) {
  for (int attempt = 0;; ++attempt) {
    if (MoveFileExW(from.c_str(), to.c_str(), flags)) {
      ForgetTemporary(from);
      return true;
    }
    const DWORD error = GetLastError();
    if ((flags & MOVEFILE_REPLACE_EXISTING) == 0 || attempt >= 40 ||
        (error != ERROR_ACCESS_DENIED && error != ERROR_SHARING_VIOLATION)) {
      return false;
    }
    // A read-only file or a folder there refuses for good.
    const DWORD attributes = GetFileAttributesW(to.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES ||
        (attributes & (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_DIRECTORY)) != 0) {
      SetLastError(error);
      return false;
    }
    Sleep(50);
  }
}

bool RemoveFile(const std::wstring& path) noexcept {
  ForgetTemporary(path);
  return DeleteFileW(path.c_str()) != 0;
}

// A file, not a folder, marked read-only. Asked before the system is asked to open it,
// so that the same holds where the file system would let an administrator through, as
// Wine run by root does.
bool IsReadOnlyFile(const std::wstring& path) {
  const DWORD attributes = GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0 &&
         (attributes & FILE_ATTRIBUTE_READONLY) != 0;
}

// What CreateFileW gave, called at once after it: its failure raised, and anything but a
// file on disk (a device, a pipe, a console) closed and refused as access denied.
HANDLE DiskFileOrFail(HANDLE h, const std::string& path) {
  if (h == INVALID_HANDLE_VALUE) FailWithLastError(path);
  if (GetFileType(h) != FILE_TYPE_DISK) {
    CloseHandle(h);
    throw Error::FromFile(FileErrc::Refused, path);
  }
  return h;
}

// Opens for writing, never through a reparse point (a link) and never a device.
HANDLE OpenRegularForWrite(const std::string& path, DWORD disposition) {
  // Windows drops spaces at a name's end, so a name of spaces only is none: asked for
  // it alone, Windows answers that the path is not found, while behind its folder's
  // path it would find the folder.
  const std::size_t cut = path.find_last_of("/\\") + 1;
  if (cut < path.size() && path.find_first_not_of(' ', cut) == std::string::npos) {
    FailWith(ERROR_PATH_NOT_FOUND, path);
  }
  const DWORD attributes = GetFileAttributesW(Wide(path).c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES &&
      (attributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) != 0) {
    throw Error::FromFile(FileErrc::Refused, path);
  }
  HANDLE h =
      CreateFileW(Wide(path).c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                  disposition, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  return DiskFileOrFail(h, path);
}

std::string FolderOf(const std::string& path) {
  const std::size_t slash = path.find_last_of("/\\");
  if (slash == std::string::npos) return {};
  return path.substr(0, slash + 1);
}

// A folder known by its path: Windows keeps a folder with open files in it from being
// renamed, which is what a handle would guard against.
class Win32Folder final : public Folder {
 public:
  explicit Win32Folder(std::string path) : path_(std::move(path)) {
    if (!path_.empty() && path_.back() != '\\' && path_.back() != '/') path_ += '\\';
  }

  std::unique_ptr<WritableFile> Create(const std::string& name) override {
    // Checked before the system is asked: Wine run by root would let it through.
    const DWORD attributes = GetFileAttributesW(Wide(path_ + name).c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0 &&
        (attributes & FILE_ATTRIBUTE_READONLY) != 0) {
      FailWith(ERROR_ACCESS_DENIED, path_ + name);
    }
    return std::make_unique<Win32WriteFile>(OpenRegularForWrite(path_ + name, CREATE_ALWAYS),
                                            path_ + name);
  }

  NameFacts Look(const std::string& name) override {
    NameFacts facts;
    const DWORD attributes = GetFileAttributesW(Wide(path_ + name).c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
      const DWORD error = GetLastError();
      if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return facts;
      FailWith(error, path_ + name);
    }
    facts.type = (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 ? NameType::Link
                 : (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0   ? NameType::Folder
                                                                  : NameType::File;
    facts.identity = IdentityOfPath(path_ + name, false);
    facts.reached = IdentityOfPath(path_ + name, true);
    return facts;
  }

  std::unique_ptr<WritableFile> CreateTemporary(const std::string& name,
                                                std::string& tempName) override {
    std::random_device random;
    for (int attempt = 0; attempt < 100; ++attempt) {
      char suffix[16];
      std::snprintf(suffix, sizeof suffix, "%08x", static_cast<unsigned>(random()));
      std::string candidate = "." + name + "." + suffix + ".tmp";
      bool marked = false;
      HANDLE h = CreateTemporaryFile(Wide(path_ + candidate), marked);
      if (h != INVALID_HANDLE_VALUE) {
        tempName = candidate;
        return std::make_unique<Win32WriteFile>(h, path_ + candidate, marked);
      }
      if (GetLastError() != ERROR_FILE_EXISTS) FailWithLastError(path_ + name);
    }
    FailWith(ERROR_FILE_EXISTS, path_ + name);
  }

  bool Rename(const std::string& from, const std::string& to, bool replace) override {
    // Without replacing, the move itself refuses a taken name: no look first.
    if (Move(Wide(path_ + from), Wide(path_ + to), replace ? MOVEFILE_REPLACE_EXISTING : 0)) {
      return true;
    }
    const DWORD error = GetLastError();
    if (!replace && (error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS)) return false;
    FailWith(error, path_ + to);
  }

  bool Remove(const std::string& name) noexcept override {
    try {
      return RemoveFile(Wide(path_ + name));
    } catch (...) {
      return false;
    }
  }

 private:
  std::string path_;  // ends in a separator, or is empty for the current folder
};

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

// A turn at changing a file: a named mutex held, released and closed at the end.
class Win32EditTurn final : public EditTurn {
 public:
  explicit Win32EditTurn(HANDLE mutex) : mutex_(mutex) {}
  ~Win32EditTurn() override {
    ReleaseMutex(mutex_);
    CloseHandle(mutex_);
  }
  Win32EditTurn(const Win32EditTurn&) = delete;
  Win32EditTurn& operator=(const Win32EditTurn&) = delete;

 private:
  HANDLE mutex_;
};

class Win32Env final : public Env {
 public:
  std::unique_ptr<Folder> OpenFolder(const std::string& path) override {
    const DWORD attributes = GetFileAttributesW(SystemPath(path).c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) FailWithLastError(path);
    // What Windows itself answers for a file where a folder is wanted.
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) FailWith(ERROR_DIRECTORY, path);
    return std::make_unique<Win32Folder>(path);
  }

  std::unique_ptr<RandomAccessFile> OpenForRead(const std::string& path) override {
    // Shared for deletion too: a file being read can still be replaced by Rename, as an
    // archive is by the one written from it.
    HANDLE h = CreateFileW(SystemPath(path).c_str(), GENERIC_READ,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    return std::make_unique<Win32ReadFile>(DiskFileOrFail(h, path), path);
  }

  std::unique_ptr<RandomAccessFile> OpenForUpdate(const std::string& path) override {
    const std::wstring wide = SystemPath(path);
    if (IsReadOnlyFile(wide)) FailWith(ERROR_ACCESS_DENIED, path);
    HANDLE h = CreateFileW(wide.c_str(), GENERIC_READ | GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    return std::make_unique<Win32ReadFile>(DiskFileOrFail(h, path), path);
  }

  bool MakeFolder(const std::string& path) override {
    return CreateDirectoryW(Wide(path).c_str(), nullptr) != 0;
  }

  // Windows keeps its own rules for links and devices under a file's name; a program
  // writing in place meets them as Windows programs always have.
  std::unique_ptr<WritableFile> OpenInPlace(const std::string& path, bool create) override {
    const std::wstring wide = SystemPath(path);
    if (IsReadOnlyFile(wide)) FailWith(ERROR_ACCESS_DENIED, path);
    HANDLE h = CreateFileW(wide.c_str(), GENERIC_READ | GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           create ? CREATE_ALWAYS : OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) FailWithLastError(path);
    auto file = std::make_unique<Win32WriteFile>(h, path);
    file->StartAt(file->Size());
    return file;
  }

  bool RemoveWritable(const std::string& path) noexcept override {
    try {
      const std::wstring wide = SystemPath(path);
      return !IsReadOnlyFile(wide) && RemoveFile(wide);
    } catch (...) {
      return false;  // no memory for the path
    }
  }

  void MakeWritable(const std::string& path) noexcept override {
    try {
      SetFileAttributesW(SystemPath(path).c_str(), FILE_ATTRIBUTE_ARCHIVE);
    } catch (...) {
      // No memory for the path: the attributes stay, as after any failure to set them.
    }
  }

  FileIdentity Identify(const std::string& path) override { return IdentityOfPath(path, true); }

  std::unique_ptr<WritableFile> Create(const std::string& path) override {
    return std::make_unique<Win32WriteFile>(OpenRegularForWrite(path, CREATE_ALWAYS), path);
  }

  std::unique_ptr<WritableFile> CreateTemporary(const std::string& target,
                                                std::string& tempPath) override {
    const std::string folder = FolderOf(target);
    std::string base = target.substr(folder.size());
    // A name component holds 255 UTF-16 units; ".NAME.XXXXXXXX.tmp" adds 14. A longer
    // name is cut at a character's start and told apart from others by a hash of it.
    constexpr std::size_t kBaseMax = 255 - 14;
    if (Wide(base).size() > kBaseMax) {
      std::uint32_t hash = 2166136261u;  // FNV-1a
      for (const char c : base)
        hash = (hash ^ static_cast<unsigned char>(c)) * 16777619u;
      std::size_t keep = base.size();
      while (keep > 0 && Wide(base.substr(0, keep)).size() > kBaseMax - 9) {
        --keep;
        while (keep > 0 && (static_cast<unsigned char>(base[keep]) & 0xC0) == 0x80)
          --keep;
      }
      char tail[16];
      std::snprintf(tail, sizeof tail, "~%08x", static_cast<unsigned>(hash));
      base = base.substr(0, keep) + tail;
    }
    std::random_device random;
    for (int attempt = 0; attempt < 100; ++attempt) {
      char suffix[16];
      std::snprintf(suffix, sizeof suffix, "%08x", static_cast<unsigned>(random()));
      std::string candidate = folder + "." + base + "." + suffix + ".tmp";
      bool marked = false;
      HANDLE h = CreateTemporaryFile(Wide(candidate), marked);
      if (h != INVALID_HANDLE_VALUE) {
        tempPath = candidate;
        return std::make_unique<Win32WriteFile>(h, candidate, marked);
      }
      if (GetLastError() != ERROR_FILE_EXISTS) FailWithLastError(candidate);
    }
    FailWith(ERROR_FILE_EXISTS, target);
  }

  void Rename(const std::string& from, const std::string& to) override {
    if (!Move(Wide(from), Wide(to), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
      FailWithLastError(to);
    }
  }

  void RenameUnsynced(const std::string& from, const std::string& to) override {
    if (!Move(Wide(from), Wide(to), MOVEFILE_REPLACE_EXISTING)) FailWithLastError(to);
  }

  bool Remove(const std::string& path) noexcept override {
    try {
      return RemoveFile(Wide(path));
    } catch (...) {
      return false;
    }
  }

  bool FileMayExist(const std::string& path) override {
    const DWORD attributes = GetFileAttributesW(SystemPath(path).c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES) return (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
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

  std::int64_t FileLength(const std::string& path) override {
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!GetFileAttributesExW(SystemPath(path).c_str(), GetFileExInfoStandard, &data) ||
        (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
      return -1;
    }
    return static_cast<std::int64_t>((static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) |
                                     data.nFileSizeLow);
  }

  std::vector<FolderItem> ListFolder(const std::string& path) override {
    std::vector<FolderItem> items;
    std::string pattern = path;
    // "C:" is that drive's current folder, not its root.
    if (!pattern.empty() && pattern.back() != '\\' && pattern.back() != '/' &&
        pattern.back() != ':') {
      pattern += '\\';
    }
    pattern += '*';
    WIN32_FIND_DATAW found;
    // A folder past the classic length limit is searched as the other calls reach it.
    HANDLE h = FindFirstFileW(SystemPath(pattern).c_str(), &found);
    if (h == INVALID_HANDLE_VALUE) {
      if (GetLastError() == ERROR_FILE_NOT_FOUND) return items;
      FailWithLastError(path);
    }
    do {
      const std::string name = Utf8(found.cFileName);
      if (name == "." || name == "..") continue;
      items.push_back({name, (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0,
                       Utf8(found.cAlternateFileName)});
    } while (FindNextFileW(h, &found));
    const DWORD error = GetLastError();
    FindClose(h);
    if (error != ERROR_NO_MORE_FILES) FailWith(error, path);
    return items;
  }

  bool CanEnterFolder(const std::string& path) override {
    // As SetCurrentDirectoryW opens it: a folder this user may traverse.
    const std::wstring wide = SystemPath(path);
    const DWORD attributes = GetFileAttributesW(wide.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0)
      return false;
    HANDLE h = CreateFileW(wide.c_str(), FILE_TRAVERSE | SYNCHRONIZE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    CloseHandle(h);
    return true;
  }

  // The system refuses to expand some names (one of only spaces), without an error code.
  // Such a name names no file: it is given back as it is, and the file operation that
  // uses it meets the system's own refusal, with its code.
  std::string FullPath(const std::string& path) override {
    const std::wstring wide = Wide(path);
    std::wstring full(MAX_PATH, L'\0');
    for (;;) {
      const DWORD n =
          GetFullPathNameW(wide.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
      if (n == 0) return path;
      if (n < full.size()) {
        full.resize(n);
        return Utf8(full);
      }
      full.resize(n);  // n is the size needed, terminator included
    }
  }

  // `path` read with `folder` current. Whole paths stand alone; one from a root ("\\x")
  // takes the folder's drive or share; one on a drive ("C:x") goes under the folder when
  // that is on the same drive, else stays that drive's; any other is joined to it.
  std::string PathFrom(const std::string& folder, const std::string& path) override {
    auto delimiter = [](char c) { return c == '\\' || c == '/'; };
    auto join = [&](const std::string& rest) {
      if (folder.empty() || delimiter(folder.back()) || folder.back() == ':') return folder + rest;
      return folder + "/" + rest;  // as the other systems join, and Windows takes
    };
    const bool drive = path.size() >= 2 && path[1] == ':';
    const bool rooted = !path.empty() && delimiter(path[0]);
    if ((drive && path.size() >= 3 && delimiter(path[2])) ||
        (rooted && path.size() >= 2 && delimiter(path[1]))) {
      return path;
    }
    if (!drive && !rooted) return join(path);
    // The folder's drive or share, as entering it would find it.
    const std::string base = FullPath(folder);
    std::string root;
    if (base.size() >= 2 && base[1] == ':') {
      root = base.substr(0, 2);
    } else {
      std::size_t cut = base.find_first_of("\\/", 2);  // a share: \\server\share
      if (cut != std::string::npos) cut = base.find_first_of("\\/", cut + 1);
      root = cut == std::string::npos ? base : base.substr(0, cut);
    }
    if (rooted) return root + path;
    const bool sameDrive =
        root.size() == 2 && std::toupper(static_cast<unsigned char>(root[0])) ==
                                std::toupper(static_cast<unsigned char>(path[0]));
    return sameDrive ? join(path.substr(2)) : path;
  }

  // Windows takes '/' for '\' in paths, and a drive designator ends a folder part too.
  std::string NameInPath(const std::string& path) override {
    const std::size_t cut = path.find_last_of("\\/:");
    return cut == std::string::npos ? path : path.substr(cut + 1);
  }

  int CompareNames(const std::string& a, const std::string& b) override {
    const std::wstring wa = Wide(a);
    const std::wstring wb = Wide(b);
    const int c = CompareStringEx(LOCALE_NAME_USER_DEFAULT, NORM_IGNORECASE, wa.c_str(),
                                  static_cast<int>(wa.size()), wb.c_str(),
                                  static_cast<int>(wb.size()), nullptr, nullptr, 0);
    if (c == CSTR_LESS_THAN) return -1;
    if (c == CSTR_GREATER_THAN) return 1;
    return a.compare(b);
  }

  unsigned ProcessorCount() override {
    DWORD_PTR process = 0;
    DWORD_PTR system = 0;
    if (GetProcessAffinityMask(GetCurrentProcess(), &process, &system) && process != 0) {
      unsigned count = 0;
      for (; process != 0; process &= process - 1)
        ++count;
      return count;
    }
    const unsigned hardware = std::thread::hardware_concurrency();
    return hardware > 0 ? hardware : 1;
  }

  std::unique_ptr<EditTurn> TakeEditTurn(const std::string& path,
                                         const std::function<void()>& waiting) override {
    bool told = false;
    for (;;) {
      const std::wstring name = LockName(path);
      if (name.empty()) return nullptr;
      HANDLE mutex = CreateMutexW(nullptr, FALSE, name.c_str());
      if (mutex == nullptr) return nullptr;
      DWORD got = WaitForSingleObject(mutex, 0);
      if (got == WAIT_TIMEOUT) {
        if (!told && waiting) waiting();
        told = true;
        got = WaitForSingleObject(mutex, INFINITE);
      }
      // Abandoned: a run that held it was killed, and its temporary went with it.
      if (got != WAIT_OBJECT_0 && got != WAIT_ABANDONED) {
        CloseHandle(mutex);
        return nullptr;
      }
      if (LockName(path) == name) {
        return std::make_unique<Win32EditTurn>(mutex);
      }
      ReleaseMutex(mutex);
      CloseHandle(mutex);
    }
  }
};

}  // namespace

Env& Env::Default() {
  static Win32Env env;
  return env;
}

// Windows has no ways round to take: a rename refuses a taken name by itself.
std::unique_ptr<Env> NewSystemEnv(const SystemEnvOptions&) {
  return std::make_unique<Win32Env>();
}

// Those still open go with their handles, marked for deletion as they are; those closed
// and not yet renamed go by name here.
void RemoveTemporariesInFlight() noexcept {
  InFlight& f = TemporariesInFlight();
  const std::unique_lock stop(f.steps);
  f.stopping = true;
  const std::lock_guard lock(f.pathsMutex);
  for (const std::wstring& path : f.paths)
    DeleteFileW(path.c_str());
  f.paths.clear();
}

}  // namespace zra
