#include "names.h"

#include <filesystem>
#include <system_error>

#include "zra/format.h"
#include "zra/text.h"

namespace zra::cli {

bool RunsOnWindows() {
#ifdef _WIN32
  return true;
#else
  return false;
#endif
}

std::string OutputName(std::string_view storedName, bool lowercase) {
  return Cp1252ToUtf8(lowercase ? LowerCaseAscii(storedName) : UpperCaseAscii(storedName));
}

std::string Canonical(const std::string& path) {
  std::error_code error;
  std::filesystem::path absolute = std::filesystem::absolute(path, error);
  if (error) absolute = path;
  return absolute.lexically_normal().generic_string();
}

}  // namespace zra::cli
