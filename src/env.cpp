#include "zra/env.h"

namespace zra {

bool Env::WriteNewFile(const std::string& target, bool replace,
                       const std::function<void(WritableFile&)>& write) {
  if (!replace && FileLength(target) >= 0) return false;
  std::string tempPath;
  std::unique_ptr<WritableFile> file = CreateTemporary(target, tempPath);
  try {
    write(*file);
    file->Close();
    file.reset();
    // Another writer may have taken the name meanwhile.
    if (!replace && FileLength(target) >= 0) {
      Remove(tempPath);
      return false;
    }
    RenameUnsynced(tempPath, target);
  } catch (...) {
    file.reset();
    Remove(tempPath);
    throw;
  }
  return true;
}

}  // namespace zra
