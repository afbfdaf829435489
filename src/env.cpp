// What every Env's files share, above the systems' own code.
#include <algorithm>
#include <vector>

#include "zra/env.h"
#include "zra/error.h"

namespace zra {

void WritableFile::AppendFrom(RandomAccessFile& from, std::int64_t offset, std::int64_t length) {
  // Pieces of this size keep the copy's memory small whatever the length.
  constexpr std::int64_t kPiece = 1 << 20;
  std::vector<std::uint8_t> buffer(static_cast<std::size_t>(std::min(length, kPiece)));
  while (length > 0) {
    const auto n = static_cast<std::size_t>(std::min(length, kPiece));
    from.ReadAt(offset, buffer.data(), n);
    Append(buffer.data(), n);
    offset += static_cast<std::int64_t>(n);
    length -= static_cast<std::int64_t>(n);
  }
}

// Windows' "not supported".
constexpr int kNotSupported = 50;

std::unique_ptr<WritableFile> Env::OpenSpecial(const std::string& path) {
  throw Error::FromFile(kNotSupported, path);
}

std::unique_ptr<WritableFile> Env::CreateScratch(std::unique_ptr<RandomAccessFile>& contents) {
  (void)contents;
  throw Error::FromFile(kNotSupported, std::string());
}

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
