#include "platform/paths.h"

#include "zra/env.h"

namespace platform {

const char kPathDelimiter = '\\';

namespace {

// Windows takes '/' for '\' in paths, and a drive designator ends a folder part too.
constexpr const char* kSplitAt = "\\/:";

}  // namespace

std::string ExpandFullPath(const std::string& path) {
  return zra::Env::Default().FullPath(path);
}

std::string ExtractFilePath(const std::string& path) {
  std::size_t cut = path.find_last_of(kSplitAt);
  return cut == std::string::npos ? std::string{} : path.substr(0, cut + 1);
}

std::string ExtractFileName(const std::string& path) {
  std::size_t cut = path.find_last_of(kSplitAt);
  return cut == std::string::npos ? path : path.substr(cut + 1);
}

}  // namespace platform
