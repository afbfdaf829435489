#include "system_names.h"

#include <memory>

#include "zra/error.h"

namespace zra::cli {

bool RunsOnWindows() {
#ifdef _WIN32
  return true;
#else
  return false;
#endif
}

bool NamesFile(Env& env, const std::string& path, const FileIdentity& file) {
  // Split by hand: the path is UTF-8, which std::filesystem takes for the ANSI code
  // page on Windows.
  const std::size_t slash = path.find_last_of(RunsOnWindows() ? "/\\" : "/");
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") return false;
  // A root ("/", "C:\\") keeps its separator.
  const bool root = slash == 0 || (RunsOnWindows() && slash == 2 && path[1] == ':');
  const std::string folderPath =
      slash == std::string::npos ? "." : path.substr(0, root ? slash + 1 : slash);
  try {
    std::unique_ptr<Folder> folder = env.OpenFolder(folderPath);
    return folder->Look(name).Names(file);
  } catch (const Error&) {
    return false;  // no folder there: nothing to replace
  }
}

}  // namespace zra::cli
