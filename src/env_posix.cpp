// The Env of POSIX systems. Errors carry the Windows-style codes of the table in
// error.cpp, so that a program reports the same text on every system.
#include <dirent.h>
#include <fcntl.h>
#include <locale.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cwchar>
#include <cwctype>
#include <functional>
#include <memory>
#include <random>
#include <thread>

#include "zra/env.h"
#include "zra/error.h"

namespace zra {
namespace {

bool ParentFolderExists(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  const std::string folder =
      slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  struct stat st;
  return stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

int CodeFromErrno(int err, const std::string& path) {
  switch (err) {
    case ENOENT:
      return path.empty() || ParentFolderExists(path) ? 2 : 3;
    case ENOTDIR:
      return 3;
    case EMFILE:
    case ENFILE:
      return 4;
    case EACCES:
    case EPERM:
    case EROFS:
    case EISDIR:
    case ETXTBSY:
    case ELOOP:  // a link where none may be followed
    case ENXIO:  // a FIFO nobody reads, opened without blocking
      return 5;
    case EBUSY:
      return 32;
    case EINVAL:
      return 87;
    case ENOSPC:
    case EDQUOT:
      return 112;
    case ENAMETOOLONG:
      return 206;
    case EFBIG:
      return 223;
    default:
      return 1117;
  }
}

[[noreturn]] void Fail(int err, const std::string& path) {
  throw Error::FromFile(CodeFromErrno(err, path), path);
}

FileIdentity IdentityOf(const struct stat& st) {
  FileIdentity identity;
  identity.numbered = true;
  identity.volume = static_cast<std::uint64_t>(st.st_dev);
  identity.index = static_cast<std::uint64_t>(st.st_ino);
  return identity;
}

class PosixReadFile final : public RandomAccessFile {
 public:
  PosixReadFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~PosixReadFile() override { close(fd_); }

  std::int64_t Size() override {
    struct stat st;
    if (fstat(fd_, &st) != 0) Fail(errno, path_);
    return st.st_size;
  }

  void ReadAt(std::int64_t offset, void* buffer, std::size_t length) override {
    auto* p = static_cast<char*>(buffer);
    while (length > 0) {
      const ssize_t n = pread(fd_, p, length, static_cast<off_t>(offset));
      if (n < 0) {
        if (errno == EINTR) continue;
        Fail(errno, path_);
      }
      if (n == 0) throw Error::FromFile(100, path_);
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

  void WriteAt(std::int64_t offset, const void* data, std::size_t length) override {
    const auto* p = static_cast<const char*>(data);
    while (length > 0) {
      const ssize_t n = pwrite(fd_, p, length, static_cast<off_t>(offset));
      if (n < 0) {
        if (errno == EINTR) continue;
        Fail(errno, path_);
      }
      if (n == 0) throw Error::FromFile(101, path_);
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
        if (n == 0) throw Error::FromFile(100, source->path());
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
    const int fd = fd_;
    fd_ = -1;
    // Linux releases the descriptor even when close reports a failure: no retry.
    if (close(fd) != 0 && errno != EINTR) Fail(errno, path_);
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
};

// Opens for writing without following a link and without blocking on a FIFO, then
// makes sure a regular file was opened.
int OpenRegularForWrite(const std::string& path, int flags) {
  int fd;
  do {
    fd = open(path.c_str(), flags | O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) Fail(errno, path);
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    throw Error::FromFile(5, path);
  }
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

std::string FolderOf(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// How a temporary file for `target` is named: hidden, beside it, with the process that
// writes it, so that a later run can tell one left by a killed run.
std::string TemporaryPrefix(const std::string& target) {
  const std::size_t slash = target.find_last_of('/');
  const std::string folder =
      slash == std::string::npos ? std::string() : target.substr(0, slash + 1);
  return folder + "." + target.substr(slash == std::string::npos ? 0 : slash + 1) + ".";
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
// TemporaryName's, so that RemoveStaleTemporaries knows them; a long name is cut to
// keep the whole within the system's 255 bytes.
std::string NewTemporary(int dir, const std::string& name,
                         const std::function<bool(int dir, const std::string& candidate)>& create) {
  // ".", the name, ".", up to 10 digits of process, ".", 8 digits, ".tmp".
  constexpr std::size_t kMaxName = 255 - (1 + 1 + 10 + 1 + 8 + 4);
  const std::string prefix = TemporaryPrefix(name.substr(0, kMaxName));
  std::random_device random;
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string candidate = TemporaryName(prefix, random);
    if (create(dir, candidate)) return candidate;
  }
  throw Error::FromFile(80, name);  // Windows' "file exists"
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
    std::string tempName;
    std::unique_ptr<WritableFile> file = CreateTemporary(name, tempName);
    try {
      write(*file);
      file->Close();
      file.reset();
      if (Rename(tempName, name, replace)) return true;
    } catch (...) {
      file.reset();
      Remove(tempName);
      throw;
    }
    Remove(tempName);
    return false;
  }

  std::unique_ptr<WritableFile> CreateTemporary(const std::string& name,
                                                std::string& tempName) override {
    int fd = -1;
    tempName = NewTemporary(fd_, name, [&](int dir, const std::string& candidate) {
      fd = openat(dir, candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                  0666);
      if (fd >= 0) return true;
      if (errno != EEXIST && errno != EINTR) Fail(errno, Full(name));
      return false;
    });
    return std::make_unique<PosixWriteFile>(fd, Full(tempName));
  }

  bool Rename(const std::string& from, const std::string& to, bool replace) override {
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

  bool Remove(const std::string& name) noexcept override {
    return unlinkat(fd_, name.c_str(), 0) == 0;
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
        if (link(dir, as)) return true;
        if (errno != EEXIST) Fail(errno, Full(name));
        return false;
      });
      try {
        Rename(linked, name, true);
      } catch (...) {
        unlinkat(fd_, linked.c_str(), 0);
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
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      close(fd);
      throw Error::FromFile(5, path);
    }
    return std::make_unique<PosixReadFile>(fd, path);
  }

  std::unique_ptr<WritableFile> Create(const std::string& path) override {
    return std::make_unique<PosixWriteFile>(OpenRegularForWrite(path, O_CREAT | O_TRUNC), path);
  }

  std::unique_ptr<WritableFile> CreateTemporary(const std::string& target,
                                                std::string& tempPath) override {
    const std::string prefix = TemporaryPrefix(target);
    // A file that replaces another keeps its permissions, and is never readable by more
    // users than the old one while it is written.
    struct stat old;
    const bool replaces = stat(target.c_str(), &old) == 0 && S_ISREG(old.st_mode);
    std::random_device random;
    for (int attempt = 0; attempt < 100; ++attempt) {
      std::string candidate = TemporaryName(prefix, random);
      int fd = open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                    replaces ? 0600 : 0666);
      if (fd >= 0) {
        tempPath = candidate;
        auto file = std::make_unique<PosixWriteFile>(fd, candidate);
        if (replaces) fchmod(fd, old.st_mode & 07777);
        return file;
      }
      if (errno != EEXIST && errno != EINTR) Fail(errno, candidate);
    }
    throw Error::FromFile(80, target);  // Windows' "file exists"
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
  }

  bool Remove(const std::string& path) noexcept override {
    return unlink(path.c_str()) == 0;
  }

  std::int64_t FileLength(const std::string& path) override {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) ? st.st_size : -1;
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
        file = stat(full.c_str(), &st) == 0 && S_ISREG(st.st_mode);
      }
      items.push_back({name, file});
    }
    return items;
  }

  int CompareNames(const std::string& a, const std::string& b) override {
    return collation_.Compare(a, b);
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

}  // namespace zra
