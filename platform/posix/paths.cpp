/*
 * Splits paths at their last '/' and leaves expansion to the default Env.
 */
#include "platform/paths.h"

#include "zra/env.h"

namespace platform {

const char kPathDelimiter = '/';

std::string ExpandFullPath(const std::string& path) {
  return zra::Env::Default().FullPath(path);
}

std::string ExtractFilePath(const std::string& path) {
  size_t cut = path.rfind('/');
  // The cut keeps the delimiter: "a/b.txt" gives "a/", and "/b" gives "/".
  return cut == std::string::npos ? std::string{} : path.substr(0, cut + 1);
}

std::string ExtractFileName(const std::string& path) {
  size_t cut = path.rfind('/');
  return cut == std::string::npos ? path : path.substr(cut + 1);
}

}  // namespace platform
