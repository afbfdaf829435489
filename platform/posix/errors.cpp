#include "platform/posix/errors.h"

#include <sys/stat.h>

#include <cerrno>

#include "platform/failure.h"

namespace platform {
namespace {

// Looked at with stat alone, so that telling a failure makes no other system call.
bool ParentFolderExists(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  const std::string folder =
      slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  struct stat st;
  return stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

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
    case EEXIST:  // Windows' "file exists": no free name for a temporary file
      return 80;
    case EINVAL:
    case ESPIPE:  // a file written in order asked to go back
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

int SystemFileCode(const std::error_code& error, const std::string& path) {
  return CodeFromErrno(error.value(), path);
}

}  // namespace platform
