#include "platform/paths.h"

#include <unistd.h>

#include <cerrno>
#include <vector>

#include "platform/failure.h"
#include "platform/posix/errors.h"

namespace platform {

const char kPathDelimiter = '/';

namespace {

std::string CurrentFolder() {
  std::string buf(4096, '\0');
  while (getcwd(buf.data(), buf.size()) == nullptr) {
    if (errno != ERANGE) throw FileFailure(CodeFromErrno(errno));
    buf.resize(buf.size() * 2);
  }
  buf.resize(buf.find('\0'));
  return buf;
}

}  // namespace

std::string ExpandFullPath(const std::string& path) {
  std::string joined = !path.empty() && path[0] == '/' ? path : CurrentFolder() + "/" + path;
  std::vector<std::string_view> parts;
  std::string_view rest = joined;
  while (!rest.empty()) {
    size_t cut = rest.find('/');
    std::string_view part = rest.substr(0, cut);
    rest = cut == std::string_view::npos ? std::string_view{} : rest.substr(cut + 1);
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(part);
  }
  std::string result;
  for (std::string_view part : parts) {
    result += '/';
    result += part;
  }
  if (result.empty()) return "/";
  if (path.size() > 1 && path.back() == '/') result += '/';
  return result;
}

std::string ExtractFilePath(const std::string& path) {
  size_t cut = path.rfind('/');
  return cut == std::string::npos ? std::string{} : path.substr(0, cut + 1);
}

std::string ExtractFileName(const std::string& path) {
  size_t cut = path.rfind('/');
  return cut == std::string::npos ? path : path.substr(cut + 1);
}

std::string RemoveTrailingDelimiter(const std::string& path) {
  return !path.empty() && path.back() == '/' ? path.substr(0, path.size() - 1) : path;
}

}  // namespace platform
