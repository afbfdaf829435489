// Test-only fault injection, loaded into a program with LD_PRELOAD. It counts the file
// operations the platform layer makes through libc and makes one of them fail, so that
// a test can walk a failure over every step of a run without any setting in the
// programs themselves. Read from the environment, by this library only:
//   ZRA_FAULT_AT=k     the k-th operation (from 1) fails; 0 or unset: none fails
//   ZRA_FAULT_ERRNO=e  its errno: ENOSPC, EIO, EACCES, EMFILE, ... or a number
//   ZRA_FAULT_TRACE=f  at exit, writes to file f the lines "operations N" and
//                      "injected K" (0 when nothing failed), then one line per
//                      operation in order: its name and the file it concerns
// The console (descriptors 0, 1 and 2) is not a file: operations on it are not counted.
#define _GNU_SOURCE
#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

static long faultAt;
static int faultErrno = EIO;
static const char* tracePath;
static long operations;  // updated atomically: worker threads make operations too
static long injected;

// The trace is kept in memory and written once at exit; what does not fit is dropped
// (the counts stay exact).
static char trace[1 << 20];
static size_t traceUsed;
static pthread_mutex_t traceLock = PTHREAD_MUTEX_INITIALIZER;

// Which file each descriptor names, for the trace.
enum { kMaxFd = 1024, kNameLength = 64 };
static char fdNames[kMaxFd][kNameLength];

// The next definition of `name` after this library: libc's, or a sanitizer's wrapper
// of it. The copy avoids converting an object pointer to a function pointer directly.
static void Resolve(void* slot, const char* name) {
  void* p = dlsym(RTLD_NEXT, name);
  if (p == NULL) {
    static const char text[] = "interpose: a libc function is missing\n";
    (void)!write(2, text, sizeof text - 1);
    abort();
  }
  memcpy(slot, &p, sizeof p);
}

// Declares real_fn, the next definition of fn, looked up on first use.
#define REAL(fn)                                   \
  static __typeof__(fn)* real_##fn;                \
  if (real_##fn == NULL) Resolve(&real_##fn, #fn); \
  (void)0

static int ErrnoFromText(const char* text) {
  static const struct {
    const char* name;
    int value;
  } kNames[] = {{"ENOSPC", ENOSPC}, {"EIO", EIO},       {"EACCES", EACCES}, {"EMFILE", EMFILE},
                {"ENFILE", ENFILE}, {"ENOENT", ENOENT}, {"EPERM", EPERM},   {"EROFS", EROFS},
                {"EDQUOT", EDQUOT}, {"EFBIG", EFBIG},   {"EINTR", EINTR},   {"EBUSY", EBUSY}};
  for (size_t i = 0; i < sizeof kNames / sizeof kNames[0]; ++i) {
    if (strcmp(text, kNames[i].name) == 0) return kNames[i].value;
  }
  long value = strtol(text, NULL, 10);
  return value > 0 ? (int)value : EIO;
}

__attribute__((constructor)) static void Start(void) {
  const char* at = getenv("ZRA_FAULT_AT");
  const char* err = getenv("ZRA_FAULT_ERRNO");
  if (at != NULL) faultAt = strtol(at, NULL, 10);
  if (err != NULL) faultErrno = ErrnoFromText(err);
  tracePath = getenv("ZRA_FAULT_TRACE");
}

static const char* BaseName(const char* path) {
  if (path == NULL) return "?";
  const char* slash = strrchr(path, '/');
  return slash != NULL && slash[1] != '\0' ? slash + 1 : path;
}

static void Remember(int fd, const char* path) {
  if (fd >= 0 && fd < kMaxFd) {
    snprintf(fdNames[fd], kNameLength, "%s", BaseName(path));
  }
}

static const char* NameOf(int fd) {
  return fd >= 0 && fd < kMaxFd && fdNames[fd][0] != '\0' ? fdNames[fd] : "?";
}

// Counts one operation. Returns 1, with errno set, when this is the one to fail.
static int Counted(const char* op, const char* what) {
  long n = __atomic_add_fetch(&operations, 1, __ATOMIC_SEQ_CST);
  if (tracePath != NULL) {
    pthread_mutex_lock(&traceLock);
    int room = (int)(sizeof trace - traceUsed);
    int length = snprintf(trace + traceUsed, (size_t)room, "%s %s\n", op, what);
    if (length > 0 && length < room) traceUsed += (size_t)length;
    pthread_mutex_unlock(&traceLock);
  }
  if (n != faultAt) return 0;
  injected = n;
  errno = faultErrno;
  return 1;
}

static int IsConsole(int fd) {
  return fd >= 0 && fd <= 2;
}

__attribute__((destructor)) static void Finish(void) {
  if (tracePath == NULL) return;
  REAL(open);
  REAL(write);
  REAL(close);
  int fd = real_open(tracePath, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return;
  char head[96];
  int length = snprintf(head, sizeof head, "operations %ld\ninjected %ld\n",
                        __atomic_load_n(&operations, __ATOMIC_SEQ_CST), injected);
  (void)!real_write(fd, head, (size_t)length);
  (void)!real_write(fd, trace, traceUsed);
  real_close(fd);
}

// The mode argument exists only when a file may be created.
static mode_t ModeArgument(int flags, va_list args) {
  return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE ? va_arg(args, mode_t) : 0;
}

int open(const char* path, int flags, ...) {
  REAL(open);
  va_list args;
  va_start(args, flags);
  mode_t mode = ModeArgument(flags, args);
  va_end(args);
  if (Counted("open", BaseName(path))) return -1;
  int fd = real_open(path, flags, mode);
  Remember(fd, path);
  return fd;
}

int open64(const char* path, int flags, ...) {
  REAL(open64);
  va_list args;
  va_start(args, flags);
  mode_t mode = ModeArgument(flags, args);
  va_end(args);
  if (Counted("open", BaseName(path))) return -1;
  int fd = real_open64(path, flags, mode);
  Remember(fd, path);
  return fd;
}

int openat(int dirfd, const char* path, int flags, ...) {
  REAL(openat);
  va_list args;
  va_start(args, flags);
  mode_t mode = ModeArgument(flags, args);
  va_end(args);
  if (Counted("openat", BaseName(path))) return -1;
  int fd = real_openat(dirfd, path, flags, mode);
  Remember(fd, path);
  return fd;
}

int openat64(int dirfd, const char* path, int flags, ...) {
  REAL(openat64);
  va_list args;
  va_start(args, flags);
  mode_t mode = ModeArgument(flags, args);
  va_end(args);
  if (Counted("openat", BaseName(path))) return -1;
  int fd = real_openat64(dirfd, path, flags, mode);
  Remember(fd, path);
  return fd;
}

ssize_t read(int fd, void* buffer, size_t count) {
  REAL(read);
  if (!IsConsole(fd) && Counted("read", NameOf(fd))) return -1;
  return real_read(fd, buffer, count);
}

ssize_t write(int fd, const void* buffer, size_t count) {
  REAL(write);
  if (!IsConsole(fd) && Counted("write", NameOf(fd))) return -1;
  return real_write(fd, buffer, count);
}

// Reads and writes by position: the library's files are read and written so.
ssize_t pread(int fd, void* buffer, size_t count, off_t offset) {
  REAL(pread);
  if (!IsConsole(fd) && Counted("pread", NameOf(fd))) return -1;
  return real_pread(fd, buffer, count, offset);
}

ssize_t pread64(int fd, void* buffer, size_t count, off64_t offset) {
  REAL(pread64);
  if (!IsConsole(fd) && Counted("pread", NameOf(fd))) return -1;
  return real_pread64(fd, buffer, count, offset);
}

ssize_t pwrite(int fd, const void* buffer, size_t count, off_t offset) {
  REAL(pwrite);
  if (!IsConsole(fd) && Counted("pwrite", NameOf(fd))) return -1;
  return real_pwrite(fd, buffer, count, offset);
}

ssize_t pwrite64(int fd, const void* buffer, size_t count, off64_t offset) {
  REAL(pwrite64);
  if (!IsConsole(fd) && Counted("pwrite", NameOf(fd))) return -1;
  return real_pwrite64(fd, buffer, count, offset);
}

off_t lseek(int fd, off_t offset, int whence) {
  REAL(lseek);
  if (!IsConsole(fd) && Counted("lseek", NameOf(fd))) return -1;
  return real_lseek(fd, offset, whence);
}

off64_t lseek64(int fd, off64_t offset, int whence) {
  REAL(lseek64);
  if (!IsConsole(fd) && Counted("lseek", NameOf(fd))) return -1;
  return real_lseek64(fd, offset, whence);
}

// As Linux does, a failed close still releases the descriptor.
int close(int fd) {
  REAL(close);
  if (IsConsole(fd)) return real_close(fd);
  int fail = Counted("close", NameOf(fd));
  if (fd >= 0 && fd < kMaxFd) fdNames[fd][0] = '\0';
  int result = real_close(fd);
  if (fail) {
    errno = faultErrno;
    return -1;
  }
  return result;
}

int fstat(int fd, struct stat* st) {
  REAL(fstat);
  if (!IsConsole(fd) && Counted("fstat", NameOf(fd))) return -1;
  return real_fstat(fd, st);
}

int fstat64(int fd, struct stat64* st) {
  REAL(fstat64);
  if (!IsConsole(fd) && Counted("fstat", NameOf(fd))) return -1;
  return real_fstat64(fd, st);
}

int stat(const char* path, struct stat* st) {
  REAL(stat);
  if (Counted("stat", BaseName(path))) return -1;
  return real_stat(path, st);
}

int stat64(const char* path, struct stat64* st) {
  REAL(stat64);
  if (Counted("stat", BaseName(path))) return -1;
  return real_stat64(path, st);
}

int lstat(const char* path, struct stat* st) {
  REAL(lstat);
  if (Counted("lstat", BaseName(path))) return -1;
  return real_lstat(path, st);
}

int lstat64(const char* path, struct stat64* st) {
  REAL(lstat64);
  if (Counted("lstat", BaseName(path))) return -1;
  return real_lstat64(path, st);
}

int unlink(const char* path) {
  REAL(unlink);
  if (Counted("unlink", BaseName(path))) return -1;
  return real_unlink(path);
}

int mkdir(const char* path, mode_t mode) {
  REAL(mkdir);
  if (Counted("mkdir", BaseName(path))) return -1;
  return real_mkdir(path, mode);
}

int chdir(const char* path) {
  REAL(chdir);
  if (Counted("chdir", BaseName(path))) return -1;
  return real_chdir(path);
}

int chmod(const char* path, mode_t mode) {
  REAL(chmod);
  if (Counted("chmod", BaseName(path))) return -1;
  return real_chmod(path, mode);
}

DIR* opendir(const char* path) {
  REAL(opendir);
  if (Counted("opendir", BaseName(path))) return NULL;
  return real_opendir(path);
}

struct dirent* readdir(DIR* dir) {
  REAL(readdir);
  if (Counted("readdir", "")) return NULL;
  return real_readdir(dir);
}

struct dirent64* readdir64(DIR* dir) {
  REAL(readdir64);
  if (Counted("readdir", "")) return NULL;
  return real_readdir64(dir);
}

// As close: the stream is released even when the failure is reported.
int closedir(DIR* dir) {
  REAL(closedir);
  int fail = Counted("closedir", "");
  int result = real_closedir(dir);
  if (fail) {
    errno = faultErrno;
    return -1;
  }
  return result;
}

char* getcwd(char* buffer, size_t size) {
  REAL(getcwd);
  if (Counted("getcwd", "")) return NULL;
  return real_getcwd(buffer, size);
}
