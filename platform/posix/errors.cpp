#include "platform/posix/errors.h"

#include <sys/stat.h>

#include <cerrno>

#include "platform/paths.h"

namespace platform {
namespace {

bool ParentFolderExists(const std::string& path) {
  std::string folder = ExtractFilePath(ExpandFullPath(path));
  struct stat st;
  return !folder.empty() && stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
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

}  // namespace platform
