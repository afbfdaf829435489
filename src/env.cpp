// What every Env's files share, above the systems' own code.
#include <algorithm>
#include <memory>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "zra/env.h"
#include "zra/error.h"

namespace zra {

// Supplies what Env, Folder and WritableFile do when a system's own class does not override them.
// Some operations simply raise not_supported; others are built from more basic virtual calls, as
// AppendFrom is from ReadAt and Append, and WriteNewFile from Look, CreateTemporary, Rename and
// Remove. PathFolder turns an Env's calls on whole paths into a Folder, which is how OpenFolder
// works without a folder type of the system's own. It keeps a reference to the Env, which must
// outlive it.
void WritableFile::AppendFrom(RandomAccessFile& from, std::int64_t offset, std::int64_t length) {
  // Pieces of this size keep the copy's memory small whatever the length.
  constexpr std::int64_t kPiece = 1 << 20;
  // A length below one piece gets a buffer of just that size; 2.5 MiB is copied as 1, 1 and 0.5
  // MiB. The length must not be negative, as the cast would make it enormous.
  std::vector<std::uint8_t> buffer(static_cast<std::size_t>(std::min(length, kPiece)));
  while (length > 0) {
    const auto n = static_cast<std::size_t>(std::min(length, kPiece));
    from.ReadAt(offset, buffer.data(), n);
    Append(buffer.data(), n);
    offset += static_cast<std::int64_t>(n);
    length -= static_cast<std::int64_t>(n);
  }
}

std::unique_ptr<WritableFile> Env::OpenSpecial(const std::string& path) {
  throw Error::FromFile(std::make_error_code(std::errc::not_supported), path);
}

std::unique_ptr<WritableFile> Env::CreateScratch(std::unique_ptr<RandomAccessFile>& contents) {
  (void)contents;
  throw Error::FromFile(std::make_error_code(std::errc::not_supported), std::string());
}

std::int64_t WritableFile::Size() {
  throw Error::FromFile(std::make_error_code(std::errc::not_supported), std::string());
}

std::unique_ptr<WritableFile> Env::OpenInPlace(const std::string& path, bool create) {
  (void)create;
  throw Error::FromFile(std::make_error_code(std::errc::not_supported), path);
}

// True means the complete file is in place under its name, false that the name was taken. When
// writing, closing or renaming raises, the temporary is removed and the failure passed on.
bool Folder::WriteNewFile(const std::string& name, bool replace,
                          const std::function<void(WritableFile&)>& write) {
  // Nothing is written for a name taken already; the rename still decides.
  if (!replace && Look(name).type != NameType::None) return false;
  std::string tempName;
  std::unique_ptr<WritableFile> file = CreateTemporary(name, tempName);
  try {
    write(*file);
    // Closed explicitly so that a failure to close is raised before the target name is touched.
    file->Close();
    file.reset();
    if (Rename(tempName, name, replace)) return true;
  } catch (...) {
    file.reset();
    Remove(tempName);
    throw;
  }
  // Reached when the name was taken between the look and the rename.
  Remove(tempName);
  return false;
}

// Numbers decide alone when both sides have them, so two hard links match under different paths.
// Otherwise the paths must be equal, and an empty identity matches nothing, not even another empty
// one.
bool FileIdentity::SameFileAs(const FileIdentity& other) const {
  if (numbered && other.numbered) return volume == other.volume && index == other.index;
  return !path.empty() && path == other.path;
}

// True for the entry itself and for what a link at that name leads to.
bool NameFacts::Names(const FileIdentity& file) const {
  return identity.SameFileAs(file) || reached.SameFileAs(file);
}

namespace {

// A folder known by its path, through an Env's own calls: what an Env without folders
// of its own gives.
class PathFolder final : public Folder {
 public:
  PathFolder(Env& env, std::string path) : env_(env), path_(std::move(path)) {
    // An empty path stays empty, since a slash added to it would mean the root folder.
    if (!path_.empty() && path_.back() != '/' && path_.back() != '\\') path_ += '/';
  }

  NameFacts Look(const std::string& name) override {
    NameFacts facts;
    // Whatever FileLength gives a negative length for looks like a free name here.
    if (env_.FileLength(path_ + name) < 0) return facts;
    facts.type = NameType::File;
    facts.identity.path = path_ + name;
    facts.reached = facts.identity;
    return facts;
  }

  std::unique_ptr<WritableFile> Create(const std::string& name) override {
    return env_.Create(path_ + name);
  }

  std::unique_ptr<WritableFile> CreateTemporary(const std::string& name,
                                                std::string& tempName) override {
    std::string tempPath;
    std::unique_ptr<WritableFile> file = env_.CreateTemporary(path_ + name, tempPath);
    // Takes the folder's part off again: with path_ "out/", "out/a.1.tmp" becomes "a.1.tmp". The
    // min keeps substr from raising on a path shorter than the folder's.
    tempName = tempPath.substr(std::min(path_.size(), tempPath.size()));
    return file;
  }

  bool Rename(const std::string& from, const std::string& to, bool replace) override {
    // Another writer may have taken the name meanwhile.
    if (!replace && Look(to).type != NameType::None) return false;
    env_.RenameUnsynced(path_ + from, path_ + to);
    return true;
  }

  bool Remove(const std::string& name) noexcept override { return env_.Remove(path_ + name); }

 private:
  Env& env_;
  std::string path_;  // ends in a separator, or is empty for the current folder
};

}  // namespace

std::unique_ptr<WritableFile> Folder::Create(const std::string& name) {
  throw Error::FromFile(std::make_error_code(std::errc::not_supported), name);
}

std::unique_ptr<Folder> Env::OpenFolder(const std::string& path) {
  ListFolder(path);  // raises when there is none
  return std::make_unique<PathFolder>(*this, path);
}

// An absolute path ignores the folder: "a" and "b" give "a/b", while "a" and "/b" give "/b".
std::string Env::PathFrom(const std::string& folder, const std::string& path) {
  if (folder.empty() || (!path.empty() && path[0] == '/')) return path;
  return folder.back() == '/' ? folder + path : folder + "/" + path;
}

// A path ending in a slash gives an empty name; without a slash the whole path is the name.
std::string Env::NameInPath(const std::string& path) {
  const std::size_t cut = path.rfind('/');
  return cut == std::string::npos ? path : path.substr(cut + 1);
}

// CompareNames must be a consistent ordering, as std::sort requires one.
void Env::SortNames(std::vector<std::string>& names) {
  std::sort(names.begin(), names.end(),
            [this](const std::string& a, const std::string& b) { return CompareNames(a, b) < 0; });
}

}  // namespace zra
