// The Env of POSIX systems. A failure the system reports carries its errno; one it
// reports none for carries the library's FileErrc.
#include <dirent.h>
#include <fcntl.h>
#include <locale.h>
#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <cwctype>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "zra/env.h"
#include "zra/error.h"

namespace zra {
namespace {

[[noreturn]] void Fail(int err, const std::string& path) {
  throw Error::FromFile(std::error_code(err, std::system_category()), path);
}

FileIdentity IdentityOf(const struct stat& st) {
  FileIdentity identity;
  identity.numbered = true;
  identity.volume = static_cast<std::uint64_t>(st.st_dev);
  identity.index = static_cast<std::uint64_t>(st.st_ino);
  return identity;
}

// Closes `fd` and sets it to -1 whatever close says: Linux releases the descriptor even
// when close reports a failure, so there is nothing to retry.
void CloseOnce(int& fd, const std::string& path) {
  const int closing = std::exchange(fd, -1);
  if (close(closing) != 0 && errno != EINTR) Fail(errno, path);
}

std::int64_t SizeOf(int fd, const std::string& path) {
  struct stat st;
  if (fstat(fd, &st) != 0) Fail(errno, path);
  return st.st_size;
}

// Writes all of `length` bytes at the file's position; a write that makes no progress
// is a full disk.
void WriteFully(int fd, const void* data, std::size_t length, const std::string& path) {
  const auto* p = static_cast<const char*>(data);
  while (length > 0) {
    const ssize_t n = write(fd, p, length);
    if (n < 0) {
      if (errno == EINTR) continue;
      Fail(errno, path);
    }
    if (n == 0) throw Error::FromFile(FileErrc::DiskFull, path);
    p += n;
    length -= static_cast<std::size_t>(n);
  }
}

class PosixReadFile final : public RandomAccessFile {
 public:
  PosixReadFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~PosixReadFile() override {
    if (fd_ >= 0) close(fd_);
  }

  // A close the system reports failed (NFS reports a lost write-back only here) raises.
  void Close() override {
    if (fd_ >= 0) CloseOnce(fd_, path_);
  }

  std::int64_t Size() override { return Version().size; }

  FileVersion Version() override {
    struct stat st;
    if (fstat(fd_, &st) != 0) Fail(errno, path_);
    auto ns = [](const timespec& t) {
      return static_cast<std::int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
    };
    return {st.st_size, ns(st.st_mtim), ns(st.st_ctim)};
  }

  void ReadAt(std::int64_t offset, void* buffer, std::size_t length) override {
    auto* p = static_cast<char*>(buffer);
    while (length > 0) {
      const ssize_t n = pread(fd_, p, length, static_cast<off_t>(offset));
      if (n < 0) {
        if (errno == EINTR) continue;
        Fail(errno, path_);
      }
      if (n == 0) throw Error::FromFile(FileErrc::EndOfFile, path_);
      p += n;
      offset += n;
      length -= static_cast<std::size_t>(n);
    }
  }

  FileIdentity Identity() override {
    struct stat st;
    if (fstat(fd_, &st) != 0) return {};
    return IdentityOf(st);
  }

  int fd() const { return fd_; }
  const std::string& path() const { return path_; }

 private:
  int fd_;
  std::string path_;
};

class PosixWriteFile final : public WritableFile {
  static constexpr std::size_t kReserveFrom = std::size_t{1} << 20;

 public:
  PosixWriteFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~PosixWriteFile() override {
    if (fd_ >= 0) close(fd_);
  }

  void Append(const void* data, std::size_t length) override {
#ifdef __linux__
    // A large append has its blocks reserved first, so that the file system can find
    // them at once instead of page by page (a hint only). The length stays the writes'.
    if (length >= kReserveFrom) {
      (void)fallocate(fd_, FALLOC_FL_KEEP_SIZE, static_cast<off_t>(end_),
                      static_cast<off_t>(length));
    }
#endif
    WriteAt(end_, data, length);
    end_ += static_cast<std::int64_t>(length);
    StartWriteback();
  }

  std::int64_t Size() override {
    return SizeOf(fd_, path_);
  }

  void WriteAt(std::int64_t offset, const void* data, std::size_t length) override {
    const auto* p = static_cast<const char*>(data);
    while (length > 0) {
      const ssize_t n = pwrite(fd_, p, length, static_cast<off_t>(offset));
      if (n < 0) {
        if (errno == EINTR) continue;
        Fail(errno, path_);
      }
      if (n == 0) throw Error::FromFile(FileErrc::DiskFull, path_);
      p += n;
      offset += n;
      length -= static_cast<std::size_t>(n);
    }
  }

  void AppendFrom(RandomAccessFile& from, std::int64_t offset, std::int64_t length) override {
#ifdef __linux__
    // Inside the kernel: no copy through this process's memory, and on file systems that
    // share blocks, no copy at all.
    if (auto* source = dynamic_cast<PosixReadFile*>(&from)) {
      while (length > 0) {
        loff_t in = offset;
        loff_t out = end_;
        const ssize_t n =
            copy_file_range(source->fd(), &in, fd_, &out, static_cast<std::size_t>(length), 0);
        if (n < 0) {
          if (errno == EINTR) continue;
          // Not between these two files, or not on this system: copy the plain way.
          if (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP) break;
          Fail(errno,
               errno == ENOSPC || errno == EDQUOT || errno == EFBIG ? path_ : source->path());
        }
        if (n == 0) throw Error::FromFile(FileErrc::EndOfFile, source->path());
        offset += n;
        end_ += n;
        length -= n;
      }
    }
#endif
    if (length > 0) WritableFile::AppendFrom(from, offset, length);
    StartWriteback();
  }

  void Sync() override {
    if (fsync(fd_) != 0) Fail(errno, path_);
  }

  void Close() override {
    // Writing took them away (a write by a process without the right to set them).
    if ((setIdMode_ & (S_ISUID | S_ISGID)) != 0) (void)fchmod(fd_, setIdMode_);
    CloseOnce(fd_, path_);
  }

  // Permissions with a set-user or set-group bit to give the file again once written.
  void KeepSetIdMode(mode_t mode) {
    setIdMode_ = mode;
  }

 private:
  // Hands what was appended to the disk as it grows, without waiting, so that the
  // final Sync waits for the last piece only.
  void StartWriteback() {
#ifdef __linux__
    if (end_ - writeback_ < kWritebackStep) return;
    sync_file_range(fd_, writeback_, end_ - writeback_, SYNC_FILE_RANGE_WRITE);
    writeback_ = end_;
#endif
  }

  static constexpr std::int64_t kWritebackStep = 8 << 20;
  int fd_;
  std::string path_;
  std::int64_t end_ = 0;
  std::int64_t writeback_ = 0;
  mode_t setIdMode_ = 0;
};

// A file written over in place (Env::OpenInPlace): by seek and write, a seek only where
// a write does not follow the one before, as an archive's front and then its payloads
// are written in turn.
class PosixInPlaceFile final : public WritableFile {
  static constexpr std::size_t kReserveFrom = std::size_t{1} << 20;

 public:
  PosixInPlaceFile(int fd, std::string path, std::int64_t end)
      : fd_(fd), path_(std::move(path)), end_(end) {}
  ~PosixInPlaceFile() override {
    if (fd_ >= 0) close(fd_);
  }

  void Append(const void* data, std::size_t length) override { WriteAt(end_, data, length); }

  void WriteAt(std::int64_t offset, const void* data, std::size_t length) override {
    if (offset != position_ && lseek(fd_, static_cast<off_t>(offset), SEEK_SET) < 0) {
      Fail(errno, path_);
    }
#ifdef __linux__
    // A large write has its blocks reserved first (a hint only), as Append's are.
    if (length >= kReserveFrom) {
      (void)fallocate(fd_, FALLOC_FL_KEEP_SIZE, static_cast<off_t>(offset),
                      static_cast<off_t>(length));
    }
#endif
    position_ = -1;  // where a failed write leaves the file's position is not told
    WriteFully(fd_, data, length, path_);
    position_ = offset + static_cast<std::int64_t>(length);
    end_ = std::max(end_, position_);
  }

  std::int64_t Size() override {
    return SizeOf(fd_, path_);
  }

  void Sync() override {
    if (fsync(fd_) != 0) Fail(errno, path_);
  }

  void Close() override {
    CloseOnce(fd_, path_);
  }

 private:
  int fd_;
  std::string path_;
  std::int64_t end_;
  std::int64_t position_ = -1;  // unknown until the first write seeks
};

// A special file written in order from its start: a FIFO, a terminal or a device, where
// a position means nothing or must not be relied on.
class PosixSequentialFile final : public WritableFile {
 public:
  PosixSequentialFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~PosixSequentialFile() override {
    if (fd_ >= 0) close(fd_);
  }

  void Append(const void* data, std::size_t length) override {
    WriteFully(fd_, data, length, path_);
  }

  void WriteAt(std::int64_t, const void*, std::size_t) override {
    Fail(ESPIPE, path_);  // no way back in a file written in order
  }

  void Sync() override {
    // A device keeps what it was given; a FIFO or a terminal has nothing to keep.
    if (fsync(fd_) != 0 && errno != EINVAL && errno != EROFS) Fail(errno, path_);
  }

  void Close() override { CloseOnce(fd_, path_); }

 private:
  int fd_;
  std::string path_;
};

// The temporary files made under a name and not yet renamed or removed, for a signal
// handler to remove: a fixed table of paths whose slots change hands through atomics
// only, so that reading it takes no lock and allocates nothing. A path that does not
// fit, or a table full, leaves that file to the next run's sweep.
constexpr std::size_t kInFlightSlots = 512;
constexpr std::size_t kInFlightPath = 4096;
enum SlotState : int { kFree, kFilling, kHeld, kRemoving };
struct InFlightSlot {
  std::atomic<int> state{kFree};
  char path[kInFlightPath];
};
InFlightSlot inFlight[kInFlightSlots];

// Which slot holds which path, for the threads that register and unregister; the
// handler never reads it.
std::mutex& InFlightMutex() {
  static std::mutex mutex;
  return mutex;
}
std::unordered_map<std::string, std::size_t>& InFlightSlots() {
  static std::unordered_map<std::string, std::size_t> slots;
  return slots;
}

// Notes `path`, a temporary file just created under that name, as one to remove if
// the process is stopped by a signal before it is renamed or removed.
void RegisterTemporary(const std::string& path) noexcept {
  if (path.size() >= kInFlightPath) return;
  try {
    std::lock_guard<std::mutex> lock(InFlightMutex());
    for (std::size_t i = 0; i < kInFlightSlots; ++i) {
      int expected = kFree;
      if (!inFlight[i].state.compare_exchange_strong(expected, kFilling)) continue;
      std::memcpy(inFlight[i].path, path.c_str(), path.size() + 1);
      inFlight[i].state.store(kHeld, std::memory_order_release);
      InFlightSlots()[path] = i;
      return;
    }
  } catch (...) {
    // Unnoted, the file is left to the sweep of a later run.
  }
}

// The file at `path` was renamed or removed: nothing is to be removed under its name.
void UnregisterTemporary(const std::string& path) noexcept {
  try {
    std::lock_guard<std::mutex> lock(InFlightMutex());
    auto it = InFlightSlots().find(path);
    if (it == InFlightSlots().end()) return;
    InFlightSlot& slot = inFlight[it->second];
    InFlightSlots().erase(it);
    // A handler removing it on another thread gives it back in a moment.
    for (int expected = kHeld; !slot.state.compare_exchange_weak(expected, kFree);
         expected = kHeld) {
      std::this_thread::yield();
    }
  } catch (...) {
  }
}

// `fd`, just opened without waiting for a FIFO, when it is a regular file (its facts in
// `st`), back in blocking mode; else closed, and the failure raised for `path`. For the
// reads and the writes alike, so that all refuse what is not a file the same way.
int KeptIfRegular(int fd, const std::string& path, struct stat& st) {
  if (fstat(fd, &st) != 0) {
    const int err = errno;
    close(fd);
    Fail(err, path);
  }
  if (!S_ISREG(st.st_mode)) {
    close(fd);
    // A folder is told as one; a FIFO or a device has no errno of its own.
    if (S_ISDIR(st.st_mode)) Fail(EISDIR, path);
    throw Error::FromFile(FileErrc::Refused, path);
  }
  // Regular files ignore the flag; it is cleared all the same so nothing depends on that.
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

// Opens for writing without following a link and without blocking on a FIFO, then
// makes sure a regular file was opened.
// Opens `path`, or `name` in the folder `at` when given (failures still name `path`).
int OpenRegularForWrite(const std::string& path, int flags, int at = AT_FDCWD,
                        const std::string* name = nullptr) {
  const char* target = name != nullptr ? name->c_str() : path.c_str();
  int fd;
  do {
    fd = openat(at, target, flags | O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) Fail(errno, path);
  struct stat st;
  return KeptIfRegular(fd, path, st);
}

std::string FolderOf(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// The longest file name most file systems take, and the longest the part after a
// temporary name's prefix gets: "PID.XXXXXXXX.tmp" with a 10-digit PID.
constexpr std::size_t kNameMax = 255;
constexpr std::size_t kSuffixMax = 10 + 1 + 8 + 4;

// How a temporary file for `target` is named: hidden, beside it, with the process that
// writes it, so that a later run can tell one left by a killed run. A name too long to
// take the rest is cut (at a character's start) and given a hash of the whole, so that
// the prefix still fits in one file name and still tells this target's from others'.
std::string TemporaryPrefix(const std::string& target) {
  const std::size_t slash = target.find_last_of('/');
  const std::string folder =
      slash == std::string::npos ? std::string() : target.substr(0, slash + 1);
  std::string base = target.substr(folder.size());
  constexpr std::size_t kBaseMax = kNameMax - kSuffixMax - 2;
  if (base.size() > kBaseMax) {
    std::uint32_t hash = 2166136261u;  // FNV-1a
    for (const char c : base)
      hash = (hash ^ static_cast<unsigned char>(c)) * 16777619u;
    std::size_t keep = kBaseMax - 9;
    while (keep > 0 && (static_cast<unsigned char>(base[keep]) & 0xC0) == 0x80)
      --keep;
    char tail[16];
    std::snprintf(tail, sizeof tail, "~%08x", static_cast<unsigned>(hash));
    base = base.substr(0, keep) + tail;
  }
  return folder + "." + base + ".";
}

// A temporary name for the target of `prefix` (TemporaryPrefix): this process's number
// and a random part, "PID.XXXXXXXX.tmp" after the prefix.
std::string TemporaryName(const std::string& prefix, std::random_device& random) {
  char suffix[32];
  std::snprintf(suffix, sizeof suffix, "%ld.%08x.tmp", static_cast<long>(getpid()),
                static_cast<unsigned>(random()));
  return prefix + suffix;
}

// The process in a temporary file's name after its prefix: "PID.XXXXXXXX.tmp"; 0 when
// the name is not of that form.
pid_t WriterOfTemporary(const std::string& rest) {
  std::size_t i = 0;
  long long pid = 0;
  while (i < rest.size() && i < 10 && rest[i] >= '0' && rest[i] <= '9')
    pid = pid * 10 + (rest[i++] - '0');
  if (i == 0 || rest.size() != i + 1 + 8 + 4 || rest[i] != '.' || rest.substr(i + 9) != ".tmp") {
    return 0;
  }
  for (std::size_t h = i + 1; h < i + 9; ++h) {
    if (std::isxdigit(static_cast<unsigned char>(rest[h])) == 0) return 0;
  }
  return pid > 0 && pid <= INT32_MAX ? static_cast<pid_t>(pid) : 0;
}

// Neither a regular file nor a folder: a FIFO, a device, a socket.
bool IsSpecial(const struct stat& st) {
  return !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode);
}

// Follows the chain of links at `path` and raises where one lies in a folder everyone
// may write that is marked sticky (/tmp) and belongs neither to this process's user nor
// to the folder's owner: such a link may point anywhere its owner likes, at a file only
// this process may replace. The rule systems give with fs.protected_symlinks, kept here
// where that is off.
void RefuseForeignLinksInSharedFolders(const std::string& path) {
  std::string at = path;
  for (int hops = 0; hops < 40; ++hops) {
    struct stat link;
    if (lstat(at.c_str(), &link) != 0 || !S_ISLNK(link.st_mode)) return;
    const std::string folder = FolderOf(at);
    struct stat shared;
    if (stat(folder.c_str(), &shared) == 0 && (shared.st_mode & S_ISVTX) != 0 &&
        (shared.st_mode & S_IWOTH) != 0 && link.st_uid != geteuid() &&
        link.st_uid != shared.st_uid) {
      throw Error::FromFile(FileErrc::Refused, path,
                            "a link another user made in a shared folder; not followed");
    }
    std::string to(4096, '\0');
    const ssize_t n = readlink(at.c_str(), to.data(), to.size());
    if (n <= 0 || static_cast<std::size_t>(n) >= to.size()) return;
    to.resize(static_cast<std::size_t>(n));
    if (to[0] != '/') to.insert(0, folder + '/');
    at = std::move(to);
  }
}

// Gives the new file `fd` the owner, group and permissions of `old`, as far as the
// system lets this process, and returns the permissions given. A set-user or set-group
// bit is kept only with the owner or group it was given for, as install and editors do.
mode_t TakeOwnerAndMode(int fd, const struct stat& old) {
  if (fchown(fd, old.st_uid, old.st_gid) != 0) (void)fchown(fd, static_cast<uid_t>(-1), old.st_gid);
  mode_t mode = old.st_mode & 07777;
  struct stat now;
  if (fstat(fd, &now) != 0) {
    mode &= ~static_cast<mode_t>(S_ISUID | S_ISGID);
  } else {
    if (now.st_uid != old.st_uid) mode &= ~static_cast<mode_t>(S_ISUID);
    if (now.st_gid != old.st_gid) mode &= ~static_cast<mode_t>(S_ISGID);
  }
  (void)fchmod(fd, mode);
  return mode;
}

// The user's collation, taken once from the environment without touching the
// process's own locale.
class Collation {
 public:
  Collation() : locale_(newlocale(LC_COLLATE_MASK | LC_CTYPE_MASK, "", static_cast<locale_t>(0))) {
    if (locale_ == static_cast<locale_t>(0)) {
      locale_ = newlocale(LC_COLLATE_MASK | LC_CTYPE_MASK, "C", static_cast<locale_t>(0));
    }
  }
  ~Collation() {
    if (locale_ != static_cast<locale_t>(0)) freelocale(locale_);
  }
  Collation(const Collation&) = delete;
  Collation& operator=(const Collation&) = delete;

  int Compare(const std::string& a, const std::string& b) const {
    const int c = wcscoll_l(Folded(a).c_str(), Folded(b).c_str(), locale_);
    return c != 0 ? c : a.compare(b);
  }

  // Compare's order, with each name decoded, folded and weighed once: the locale's
  // transformed form compares by its code units as the folded names do with wcscoll.
  void Sort(std::vector<std::string>& names) const {
    struct Keyed {
      std::wstring key;
      std::string name;
    };
    std::vector<Keyed> keyed;
    keyed.reserve(names.size());
    for (std::string& name : names) {
      const std::wstring folded = Folded(name);
      std::wstring key(wcsxfrm_l(nullptr, folded.c_str(), 0, locale_) + 1, L'\0');
      key.resize(wcsxfrm_l(key.data(), folded.c_str(), key.size(), locale_));
      keyed.push_back({std::move(key), std::move(name)});
    }
    std::sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) {
      const int c = a.key.compare(b.key);
      return c != 0 ? c < 0 : a.name < b.name;
    });
    for (std::size_t i = 0; i < names.size(); ++i)
      names[i] = std::move(keyed[i].name);
  }

 private:
  // Decoded in the locale's character set; a byte it can't decode stands for itself,
  // so that in the C locale the order is that of the bytes.
  std::wstring Folded(const std::string& s) const {
    std::wstring out;
    out.reserve(s.size());
    // Every locale's character set holds ASCII as itself: most names need no decoding,
    // and sorting thousands of them compares each many times.
    if (std::all_of(s.begin(), s.end(), [](char c) { return (c & 0x80) == 0; })) {
      for (const char c : s)
        out += static_cast<wchar_t>(towlower_l(static_cast<wint_t>(c), locale_));
      return out;
    }
    const locale_t previous = uselocale(locale_);
    std::mbstate_t state{};
    const char* p = s.data();
    std::size_t left = s.size();
    while (left > 0) {
      wchar_t wc;
      std::size_t n = std::mbrtowc(&wc, p, left, &state);
      if (n == static_cast<std::size_t>(-1) || n == static_cast<std::size_t>(-2) || n == 0) {
        wc = static_cast<wchar_t>(static_cast<unsigned char>(*p));
        n = 1;
        state = {};
      }
      out += static_cast<wchar_t>(towlower_l(static_cast<wint_t>(wc), locale_));
      p += n;
      left -= n;
    }
    uselocale(previous);
    return out;
  }

  locale_t locale_;
};

// Every named temporary file of a folder comes into being here, so that one place
// knows them all: `create` makes an entry under the candidate name given, relative to
// `dir`, and says false when the name is taken. Gives the name it made. The names are
// TemporaryName's, so that RemoveStaleTemporaries knows them, and fit the system's
// 255 bytes whatever the name's length.
std::string NewTemporary(int dir, const std::string& name,
                         const std::function<bool(int dir, const std::string& candidate)>& create) {
  const std::string prefix = TemporaryPrefix(name);
  std::random_device random;
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string candidate = TemporaryName(prefix, random);
    if (create(dir, candidate)) return candidate;
  }
  Fail(EEXIST, name);
}

// Whether a folder entry is a temporary file of TemporaryName's form (".NAME.PID.
// XXXXXXXX.tmp") that a process no longer running left.
bool LeftByDeadProcess(const std::string& entry) {
  constexpr std::size_t kTail = 1 + 8 + 4;  // ".XXXXXXXX.tmp"
  if (entry.size() < 2 + 1 + 1 + kTail || entry[0] != '.') return false;
  const std::size_t dot = entry.rfind('.', entry.size() - kTail - 1);
  if (dot == std::string::npos || dot < 2) return false;
  const pid_t writer = WriterOfTemporary(entry.substr(dot + 1));
  // EPERM means a live process of another user.
  return writer != 0 && kill(writer, 0) != 0 && errno == ESRCH;
}

NameType TypeOf(mode_t mode) {
  if (S_ISREG(mode)) return NameType::File;
  if (S_ISDIR(mode)) return NameType::Folder;
  if (S_ISLNK(mode)) return NameType::Link;
  return NameType::Special;
}

// A folder held open by its descriptor: every call is relative to it.
class PosixFolder final : public Folder {
 public:
  PosixFolder(int fd, std::string path, const SystemEnvOptions& options)
      : fd_(fd), path_(std::move(path)), options_(options) {
    if (path_.empty() || path_.back() != '/') path_ += '/';
  }
  ~PosixFolder() override { close(fd_); }
  PosixFolder(const PosixFolder&) = delete;
  PosixFolder& operator=(const PosixFolder&) = delete;

  std::unique_ptr<WritableFile> Create(const std::string& name) override {
    struct stat st;
    if (fstatat(fd_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
        (st.st_mode & S_IWUSR) == 0) {
      Fail(EACCES, Full(name));
    }
    const int fd = OpenRegularForWrite(Full(name), O_CREAT | O_TRUNC, fd_, &name);
    return std::make_unique<PosixWriteFile>(fd, Full(name));
  }

  NameFacts Look(const std::string& name) override {
    NameFacts facts;
    struct stat st;
    if (fstatat(fd_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) return facts;
      Fail(errno, Full(name));
    }
    facts.type = TypeOf(st.st_mode);
    facts.identity = IdentityOf(st);
    facts.reached = facts.identity;
    if (facts.type == NameType::Link) {
      facts.reached = fstatat(fd_, name.c_str(), &st, 0) == 0 ? IdentityOf(st) : FileIdentity{};
    }
    return facts;
  }

  bool WriteNewFile(const std::string& name, bool replace,
                    const std::function<void(WritableFile&)>& write) override {
#ifdef O_TMPFILE
    // A file without a name, linked under its name when complete: one change to the
    // folder where a temporary name and a rename make two.
    static const bool procFds = access("/proc/self/fd", X_OK) == 0;
    if (options_.unnamedFiles && procFds) {
      int fd;
      do {
        fd = openat(fd_, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
      } while (fd < 0 && errno == EINTR);
      if (fd >= 0) return LinkWhenWritten(fd, name, replace, write);
      // A file system, or a kernel, without unnamed files.
      if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) Fail(errno, Full(name));
    }
#endif
    return Folder::WriteNewFile(name, replace, write);
  }

  std::unique_ptr<WritableFile> CreateTemporary(const std::string& name,
                                                std::string& tempName) override {
    int fd = -1;
    tempName = NewTemporary(fd_, name, [&](int dir, const std::string& candidate) {
      // Noted first: a signal right after the file is made must find it.
      RegisterTemporary(Full(candidate));
      fd = openat(dir, candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                  0666);
      if (fd >= 0) return true;
      const int error = errno;
      UnregisterTemporary(Full(candidate));
      if (error != EEXIST && error != EINTR) Fail(error, Full(name));
      return false;
    });
    return std::make_unique<PosixWriteFile>(fd, Full(tempName));
  }

  bool Rename(const std::string& from, const std::string& to, bool replace) override {
    const bool renamed = RenameKeepingRegistry(from, to, replace);
    if (renamed) UnregisterTemporary(Full(from));
    return renamed;
  }

  bool Remove(const std::string& name) noexcept override {
    const bool removed = unlinkat(fd_, name.c_str(), 0) == 0;
    UnregisterTemporary(Full(name));
    return removed;
  }
  void RemoveStaleTemporaries() noexcept override {
    try {
      const int listed = openat(fd_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (listed < 0) return;
      std::unique_ptr<DIR, int (*)(DIR*)> dir(fdopendir(listed), closedir);
      if (!dir) {
        close(listed);
        return;
      }
      std::vector<std::string> stale;
      while (dirent* e = readdir(dir.get())) {
        if (e->d_name[0] == '.' && LeftByDeadProcess(e->d_name)) stale.emplace_back(e->d_name);
      }
      for (const std::string& name : stale) {
        struct stat st;
        if (fstatat(fd_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode)) {
          unlinkat(fd_, name.c_str(), 0);
        }
      }
    } catch (...) {
      // Best effort: a leftover costs disk space, never a run.
    }
  }

 private:
  std::string Full(const std::string& name) const {
    return path_ + name;
  }

  // Gives `from` the name `to`; without `replace`, only where no entry of any kind has
  // that name, false otherwise.
  bool RenameKeepingRegistry(const std::string& from, const std::string& to, bool replace) {
    if (replace) {
      if (renameat(fd_, from.c_str(), fd_, to.c_str()) != 0) Fail(errno, Full(to));
      return true;
    }
#ifdef RENAME_NOREPLACE
    if (options_.renameNoReplace) {
      if (renameat2(fd_, from.c_str(), fd_, to.c_str(), RENAME_NOREPLACE) == 0) return true;
      if (errno == EEXIST) return false;
      // Not on this file system, or not in this kernel.
      if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) Fail(errno, Full(to));
    }
#endif
    // A second name, which no entry of any kind may hold, then the first one dropped.
    if (linkat(fd_, from.c_str(), fd_, to.c_str(), 0) == 0) {
      unlinkat(fd_, from.c_str(), 0);
      return true;
    }
    if (errno == EEXIST) return false;
    if (errno != EPERM && errno != EOPNOTSUPP && errno != ENOSYS) Fail(errno, Full(to));
    // A file system without links of any kind (vfat): there is no way but to look first.
    struct stat st;
    if (fstatat(fd_, to.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT) return false;
    if (renameat(fd_, from.c_str(), fd_, to.c_str()) != 0) Fail(errno, Full(to));
    return true;
  }

#ifdef O_TMPFILE
  // Fills the unnamed file `fd` and gives it `name`.
  bool LinkWhenWritten(int fd, const std::string& name, bool replace,
                       const std::function<void(WritableFile&)>& write) {
    PosixWriteFile file(fd, Full(name));
    write(file);
    char unnamed[64];
    std::snprintf(unnamed, sizeof unnamed, "/proc/self/fd/%d", fd);
    auto link = [&](int dir, const std::string& as) {
      return linkat(AT_FDCWD, unnamed, dir, as.c_str(), AT_SYMLINK_FOLLOW) == 0;
    };
    if (!link(fd_, name)) {
      if (errno != EEXIST) Fail(errno, Full(name));
      if (!replace) return false;
      // Linked under a name of its own beside the target, then renamed over it.
      const std::string linked = NewTemporary(fd_, name, [&](int dir, const std::string& as) {
        RegisterTemporary(Full(as));
        if (link(dir, as)) return true;
        const int error = errno;
        UnregisterTemporary(Full(as));
        if (error != EEXIST) Fail(error, Full(name));
        return false;
      });
      try {
        Rename(linked, name, true);
      } catch (...) {
        Remove(linked);
        throw;
      }
    }
    try {
      file.Close();
    } catch (...) {
      unlinkat(fd_, name.c_str(), 0);
      throw;
    }
    return true;
  }
#endif

  int fd_;
  std::string path_;  // as opened, ending in '/': for messages
  SystemEnvOptions options_;
};

// A turn at changing a file: the file open and locked with flock, released as it closes.
class PosixEditTurn final : public EditTurn {
 public:
  explicit PosixEditTurn(int fd) : fd_(fd) {}
  ~PosixEditTurn() override { close(fd_); }
  PosixEditTurn(const PosixEditTurn&) = delete;
  PosixEditTurn& operator=(const PosixEditTurn&) = delete;

 private:
  int fd_;
};

class PosixEnv final : public Env {
 public:
  explicit PosixEnv(const SystemEnvOptions& options = {}) : options_(options) {}

  std::unique_ptr<Folder> OpenFolder(const std::string& path) override {
#ifdef O_PATH
    constexpr int kHow = O_PATH | O_DIRECTORY | O_CLOEXEC;
#else
    constexpr int kHow = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
#endif
    int fd;
    do {
      fd = open(path.c_str(), kHow);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) Fail(errno, path);
    return std::make_unique<PosixFolder>(fd, path, options_);
  }

  std::unique_ptr<RandomAccessFile> OpenForRead(const std::string& path) override {
    int fd;
    do {
      fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) Fail(errno, path);
    struct stat st;
    return std::make_unique<PosixReadFile>(KeptIfRegular(fd, path, st), path);
  }

  std::unique_ptr<RandomAccessFile> OpenForUpdate(const std::string& path) override {
    // Windows refuses to open a read-only file for writing even for administrators; the
    // check comes before the system is asked so that root sees the same.
    struct stat st;
    if (stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & S_IWUSR) == 0) {
      Fail(EACCES, path);
    }
    int fd;
    do {
      fd = open(path.c_str(), O_RDWR | O_CLOEXEC | O_NONBLOCK);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) Fail(errno, path);
    return std::make_unique<PosixReadFile>(KeptIfRegular(fd, path, st), path);
  }

  bool MakeFolder(const std::string& path) override {
    return mkdir(path.c_str(), 0777) == 0;
  }

  std::unique_ptr<WritableFile> OpenInPlace(const std::string& path, bool create) override {
    // The look before the open keeps special files unopened and a read-only file refused,
    // for root too, as Windows refuses it; the open neither follows a link nor waits for
    // a FIFO, and what it opened is checked again, so a swap in between changes nothing.
    struct stat st;
    if (lstat(path.c_str(), &st) == 0 && (!S_ISREG(st.st_mode) || (st.st_mode & S_IWUSR) == 0)) {
      Fail(EACCES, path);
    }
    const int flags =
        O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (create ? O_CREAT | O_TRUNC : 0);
    int fd;
    do {
      fd = open(path.c_str(), flags, 0666);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) Fail(errno, path);
    KeptIfRegular(fd, path, st);
    return std::make_unique<PosixInPlaceFile>(fd, path, st.st_size);
  }

  bool RemoveWritable(const std::string& path) noexcept override {
    // The path itself decides: a link goes, wherever it leads; a read-only file stays.
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) return false;
    const bool removable =
        S_ISLNK(st.st_mode) || (S_ISREG(st.st_mode) && (st.st_mode & S_IWUSR) != 0);
    return removable && unlink(path.c_str()) == 0;
  }

  void MakeWritable(const std::string& path) noexcept override {
    // Changed through its own descriptor, opened without following a link, so that the
    // mode of whatever a link leads to is never touched.
    struct stat st;
    if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & S_IWUSR) != 0) {
      return;
    }
    const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return;
    struct stat opened;
    if (fstat(fd, &opened) == 0 && S_ISREG(opened.st_mode)) {
      (void)fchmod(fd, (opened.st_mode & 07777) | S_IWUSR);
    }
    close(fd);
  }

  FileIdentity Identify(const std::string& path) override {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? IdentityOf(st) : FileIdentity{};
  }

  std::unique_ptr<WritableFile> Create(const std::string& path) override {
    return std::make_unique<PosixWriteFile>(OpenRegularForWrite(path, O_CREAT | O_TRUNC), path);
  }

  std::unique_ptr<WritableFile> CreateTemporary(const std::string& target,
                                                std::string& tempPath) override {
    const std::string prefix = TemporaryPrefix(target);
    // A file that replaces another keeps its permissions, owner and group, and is never
    // readable by more users than the old one while it is written.
    struct stat old;
    const bool replaces = stat(target.c_str(), &old) == 0 && S_ISREG(old.st_mode);
    std::random_device random;
    for (int attempt = 0; attempt < 100; ++attempt) {
      std::string candidate = TemporaryName(prefix, random);
      // Noted first: a signal right after the file is made must find it.
      RegisterTemporary(candidate);
      int fd = open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                    replaces ? 0600 : 0666);
      if (fd < 0) {
        const int error = errno;
        UnregisterTemporary(candidate);
        errno = error;
      }
      if (fd >= 0) {
        tempPath = candidate;
        auto file = std::make_unique<PosixWriteFile>(fd, candidate);
        if (replaces) file->KeepSetIdMode(TakeOwnerAndMode(fd, old));
        return file;
      }
      if (errno != EEXIST && errno != EINTR) Fail(errno, candidate);
    }
    Fail(EEXIST, target);
  }

  void Rename(const std::string& from, const std::string& to) override {
    RenameUnsynced(from, to);
    // The new name must survive a power cut too.
    const int dir = open(FolderOf(to).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
      fsync(dir);
      close(dir);
    }
  }

  WriteTarget ResolveWriteTarget(const std::string& path) override {
    struct stat st;
    // Nothing there, or nothing that can be looked at: creating it tells what is wrong.
    if (lstat(path.c_str(), &st) != 0) return {path, false};
    if (!S_ISLNK(st.st_mode)) return {path, IsSpecial(st)};
    RefuseForeignLinksInSharedFolders(path);
    if (stat(path.c_str(), &st) != 0) {
      // As cp does: a new file where a link points nowhere could be anywhere.
      if (errno == ENOENT) {
        throw Error::FromFile(FileErrc::Refused, path,
                              "a link to a missing file; not written through it");
      }
      Fail(errno, path);
    }
    // A special file is written through the link, never replaced: the name at the end
    // may be none a path can give (a pipe's).
    if (IsSpecial(st)) return {path, true};
    std::unique_ptr<char, void (*)(void*)> end(realpath(path.c_str(), nullptr), std::free);
    if (!end) Fail(errno, path);
    struct stat found;
    // Changed while it was followed: nothing is known of where it leads.
    if (stat(end.get(), &found) != 0 || found.st_dev != st.st_dev || found.st_ino != st.st_ino) {
      throw Error::FromFile(FileErrc::Refused, path);
    }
    return {end.get(), IsSpecial(found)};
  }

  std::unique_ptr<WritableFile> OpenSpecial(const std::string& path) override {
    int fd;
    do {
      fd = open(path.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) Fail(errno, path);
    struct stat st;
    // Written from its start without being emptied, a regular file that took the
    // name meanwhile would keep its old tail.
    if (fstat(fd, &st) != 0 || !IsSpecial(st)) {
      close(fd);
      throw Error::FromFile(FileErrc::Refused, path);
    }
    return std::make_unique<PosixSequentialFile>(fd, path);
  }

  std::unique_ptr<WritableFile> CreateScratch(
      std::unique_ptr<RandomAccessFile>& contents) override {
    const char* tmp = std::getenv("TMPDIR");
    const std::string folder = tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
    int fd = -1;
#ifdef O_TMPFILE
    do {
      fd = open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    } while (fd < 0 && errno == EINTR);
#endif
    if (fd < 0) {
      // Named for a moment only: gone from the folder before anything is written.
      std::string name = folder + "/.zra-scratch.XXXXXX";
      fd = mkostemp(name.data(), O_CLOEXEC);
      if (fd < 0) Fail(errno, folder);
      unlink(name.c_str());
    }
    const int readFd = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (readFd < 0) {
      const int err = errno;
      close(fd);
      Fail(err, folder);
    }
    contents = std::make_unique<PosixReadFile>(readFd, folder);
    return std::make_unique<PosixWriteFile>(fd, folder);
  }

  void RemoveStaleTemporaries(const std::string& target) noexcept override {
    try {
      const std::string prefix = TemporaryPrefix(target);
      const std::string name = prefix.substr(prefix.find_last_of('/') + 1);
      std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir(FolderOf(target).c_str()), closedir);
      if (!dir) return;
      std::vector<std::string> stale;
      while (dirent* e = readdir(dir.get())) {
        const std::string found = e->d_name;
        if (found.compare(0, name.size(), name) != 0) continue;
        const pid_t writer = WriterOfTemporary(found.substr(name.size()));
        // Only a process that no longer exists left it; EPERM means one of another user.
        if (writer == 0 || kill(writer, 0) == 0 || errno != ESRCH) continue;
        stale.push_back(prefix.substr(0, prefix.size() - name.size()) + found);
      }
      for (const std::string& path : stale) {
        struct stat st;
        if (lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) unlink(path.c_str());
      }
    } catch (...) {
      // Best effort: a leftover costs disk space, never a run.
    }
  }

  void RenameUnsynced(const std::string& from, const std::string& to) override {
    if (rename(from.c_str(), to.c_str()) != 0) Fail(errno, to);
    UnregisterTemporary(from);
  }

  bool Remove(const std::string& path) noexcept override {
    const bool removed = unlink(path.c_str()) == 0;
    UnregisterTemporary(path);
    return removed;
  }

  std::int64_t FileLength(const std::string& path) override {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) ? st.st_size : -1;
  }

  bool FileMayExist(const std::string& path) override {
    struct stat st;
    if (stat(path.c_str(), &st) == 0) return S_ISREG(st.st_mode);
    return errno != ENOENT && errno != ENOTDIR && errno != ENAMETOOLONG && errno != ELOOP;
  }

  std::vector<FolderItem> ListFolder(const std::string& path) override {
    std::vector<FolderItem> items;
    std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir(path.c_str()), closedir);
    if (!dir) Fail(errno, path);
    for (;;) {
      // A folder read short must not pass for its end.
      errno = 0;
      dirent* e = readdir(dir.get());
      if (e == nullptr) {
        if (errno != 0) Fail(errno, path);
        break;
      }
      const std::string name = e->d_name;
      if (name == "." || name == "..") continue;
      bool file = e->d_type == DT_REG;
      if (e->d_type == DT_LNK || e->d_type == DT_UNKNOWN) {
        struct stat st;
        std::string full = path;
        full += '/';
        full += name;
        // A link that can't be followed for another reason than leading nowhere (a
        // folder on its way this user may not search) may well be a file: listed, so
        // that opening it tells, not left out of an archive unnoticed.
        if (stat(full.c_str(), &st) == 0) {
          file = S_ISREG(st.st_mode);
        } else {
          file = errno != ENOENT && errno != ENOTDIR && errno != ELOOP && errno != ENAMETOOLONG;
        }
      }
      items.push_back({name, file, {}});
    }
    return items;
  }

  bool CanEnterFolder(const std::string& path) override {
    // What chdir asks: a folder, reached, that this user's effective ids may search.
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
           faccessat(AT_FDCWD, path.c_str(), X_OK, AT_EACCESS) == 0;
  }

  std::string FullPath(const std::string& path) override {
    std::string joined = path;
    if (path.empty() || path[0] != '/') {
      std::string current(4096, '\0');
      while (getcwd(current.data(), current.size()) == nullptr) {
        if (errno != ERANGE) Fail(errno, "");
        current.resize(current.size() * 2);
      }
      current.resize(current.find('\0'));
      joined = current + "/" + path;
    }
    std::vector<std::string_view> parts;
    std::string_view rest = joined;
    while (!rest.empty()) {
      const std::size_t cut = rest.find('/');
      const std::string_view part = rest.substr(0, cut);
      rest = cut == std::string_view::npos ? std::string_view{} : rest.substr(cut + 1);
      if (part.empty() || part == ".") continue;
      if (part == "..") {
        if (!parts.empty()) parts.pop_back();
        continue;
      }
      parts.push_back(part);
    }
    std::string result;
    for (const std::string_view part : parts) {
      result += '/';
      result += part;
    }
    if (result.empty()) return "/";
    if (path.size() > 1 && path.back() == '/') result += '/';
    return result;
  }

  int CompareNames(const std::string& a, const std::string& b) override {
    return collation_.Compare(a, b);
  }

  void SortNames(std::vector<std::string>& names) override {
    collation_.Sort(names);
  }

  unsigned ProcessorCount() override {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
      const int count = CPU_COUNT(&set);
      if (count > 0) return static_cast<unsigned>(count);
    }
    const unsigned hardware = std::thread::hardware_concurrency();
    return hardware > 0 ? hardware : 1;
  }

  std::unique_ptr<EditTurn> TakeEditTurn(const std::string& path,
                                         const std::function<void()>& waiting) override {
    bool told = false;
    for (;;) {
      // A link is followed, as the write replaces what it leads to; nothing but a regular
      // file is opened, since opening a device or a FIFO may act on it.
      struct stat seen {};
      if (stat(path.c_str(), &seen) != 0 || !S_ISREG(seen.st_mode)) return nullptr;
      const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
      if (fd < 0) return nullptr;
      struct stat opened {};
      if (fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode)) {
        close(fd);
        return nullptr;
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
        return nullptr;
      }
      struct stat now {};
      if (stat(path.c_str(), &now) == 0 && now.st_dev == opened.st_dev &&
          now.st_ino == opened.st_ino) {
        return std::make_unique<PosixEditTurn>(fd);
      }
      close(fd);  // replaced while this run waited: the new file's turn
    }
  }

 private:
  SystemEnvOptions options_;
  Collation collation_;
};

}  // namespace

Env& Env::Default() {
  static PosixEnv env;
  return env;
}

std::unique_ptr<Env> NewSystemEnv(const SystemEnvOptions& options) {
  return std::make_unique<PosixEnv>(options);
}

void RemoveTemporariesInFlight() noexcept {
  const int saved = errno;
  for (InFlightSlot& slot : inFlight) {
    int expected = kHeld;
    if (!slot.state.compare_exchange_strong(expected, kRemoving, std::memory_order_acquire)) {
      continue;
    }
    unlink(slot.path);
    slot.state.store(kHeld, std::memory_order_release);
  }
  errno = saved;
}

}  // namespace zra
