/*
 * Wraps an Env so that one chosen file operation fails, and adds small helpers to read, write and
 * check files through an Env. FaultyEnv passes calls to its base, but first steps a counter for
 * those that count as operations; the step that reaches the chosen number raises the error in
 * place of the call. Files and folders it opens come back wrapped with the same counter, so one
 * numbering runs through everything done under that FaultyEnv. Calls that only ask, or that
 * remove, are passed on uncounted.
 */
#include "test_envs.h"

#include <cerrno>

#include <functional>
#include <mutex>
#include <utility>

#include "zra/error.h"

namespace testing_support {

using zra::Env;
using zra::Error;
using zra::FileIdentity;
using zra::FileVersion;
using zra::Folder;
using zra::FolderItem;
using zra::NameFacts;
using zra::RandomAccessFile;
using zra::WritableFile;
using zra::WriteTarget;

// Only a missing file becomes an empty result; other errors pass to the caller. As an existing
// empty file gives the same empty vector, `found` is what tells the two apart, and it may be null
// when the caller doesn't care.
std::vector<std::uint8_t> MemoryFileBytes(Env& env, const std::string& path, bool* found) {
  std::unique_ptr<RandomAccessFile> file;
  try {
    file = env.OpenForRead(path);
  } catch (const Error& e) {
    if (e.fileError() != zra::FileErrc::NoSuchFile) throw;
    if (found != nullptr) *found = false;
    return {};
  }
  if (found != nullptr) *found = true;
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(file->Size()));
  if (!bytes.empty()) file->ReadAt(0, bytes.data(), bytes.size());
  return bytes;
}

// Empty `bytes` still create the file; just the Append is left out. On a FaultyEnv this makes
// three operations (create, append, close), or two when there is nothing to append.
void PutMemoryFile(Env& env, const std::string& path, std::vector<std::uint8_t> bytes) {
  auto file = env.Create(path);
  if (!bytes.empty()) file->Append(bytes.data(), bytes.size());
  file->Close();
}

// Gives an empty code when `f` returns normally. Exceptions other than zra::Error are not caught.
std::error_code FileErrorOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const Error& failure) {
    return failure.fileError();
  }
  return {};
}

// --- FaultyEnv --------------------------------------------------------------

struct FaultyEnv::Counter {
  // Guards `count`, since files sharing this counter may be used from several threads.
  std::mutex mutex;
  std::size_t count = 0;
  // Counted from 1. With 0 the Env never fails, because `count` is raised before it is compared.
  std::size_t failAt;
  std::error_code error;

  // Counts one operation; raises when it is the one to fail.
  void Step(const std::string& path) {
    std::lock_guard<std::mutex> lock(mutex);
    // Equality, not "at least": with failAt = 3 the third operation fails, while the fourth and
    // later ones go through. A test thus also sees what the program does after the fault, such as
    // its cleaning up.
    if (++count == failAt) throw Error::FromFile(error, path);
  }
};

namespace {

// Steps the counter before it forwards, so a failing ReadAt leaves the buffer untouched and a
// failing Close never reaches `base_`. Size, Version and Identity are free.
class FaultyReadFile final : public RandomAccessFile {
 public:
  FaultyReadFile(std::unique_ptr<RandomAccessFile> base, std::shared_ptr<FaultyEnv::Counter> c,
                 std::string path)
      : base_(std::move(base)), counter_(std::move(c)), path_(std::move(path)) {}
  std::int64_t Size() override { return base_->Size(); }
  FileVersion Version() override { return base_->Version(); }
  void ReadAt(std::int64_t offset, void* buffer, std::size_t length) override {
    counter_->Step(path_);
    base_->ReadAt(offset, buffer, length);
  }
  FileIdentity Identity() override { return base_->Identity(); }
  void Close() override {
    counter_->Step(path_);
    base_->Close();
  }

 private:
  std::unique_ptr<RandomAccessFile> base_;
  std::shared_ptr<FaultyEnv::Counter> counter_;
  std::string path_;
};

// Serves both a file it owns and one it borrows; the methods go through `base_` in either case. A
// failing write is raised before any byte reaches the real file, so faults here never leave half
// of one Append behind.
class FaultyWriteFile final : public WritableFile {
 public:
  FaultyWriteFile(std::unique_ptr<WritableFile> base, std::shared_ptr<FaultyEnv::Counter> c,
                  std::string path)
      : owned_(std::move(base)), base_(*owned_), counter_(std::move(c)), path_(std::move(path)) {}
  // A file that another owns, for as long as it lives.
  FaultyWriteFile(WritableFile& base, std::shared_ptr<FaultyEnv::Counter> c, std::string path)
      : base_(base), counter_(std::move(c)), path_(std::move(path)) {}
  void Append(const void* data, std::size_t length) override {
    counter_->Step(path_);
    base_.Append(data, length);
  }
  void WriteAt(std::int64_t offset, const void* data, std::size_t length) override {
    counter_->Step(path_);
    base_.WriteAt(offset, data, length);
  }
  void Sync() override {
    counter_->Step(path_);
    base_.Sync();
  }
  void Close() override {
    counter_->Step(path_);
    base_.Close();
  }
  std::int64_t Size() override { return base_.Size(); }

 private:
  // Must stay declared before `base_`: members are initialized in this order, and `base_` is bound
  // to *owned_. It is null for a borrowed file.
  std::unique_ptr<WritableFile> owned_;
  WritableFile& base_;
  std::shared_ptr<FaultyEnv::Counter> counter_;
  std::string path_;
};

// Counts creations, writes, closes and renames as FaultyEnv does; looking and removing
// are free, as FileLength and Remove are.
class FaultyFolder final : public Folder {
 public:
  FaultyFolder(std::unique_ptr<Folder> base, std::shared_ptr<FaultyEnv::Counter> c,
               std::string path)
      : base_(std::move(base)),
        counter_(std::move(c)),
        path_(path.empty() || path.back() == '/' ? path : path + "/") {}

  NameFacts Look(const std::string& name) override { return base_->Look(name); }
  bool WriteNewFile(const std::string& name, bool replace,
                    const std::function<void(WritableFile&)>& write) override {
    // This step is the creation. What `write` then does is counted through the wrapper below, so a
    // callback that appends twice makes three operations in all, plus one if it closes the file
    // itself.
    counter_->Step(path_ + name);
    return base_->WriteNewFile(name, replace, [&](WritableFile& file) {
      // Lives only for this call, as does its hold on `file`, so `write` must not keep the
      // reference it is given.
      FaultyWriteFile faulty(file, counter_, path_ + name);
      write(faulty);
    });
  }
  std::unique_ptr<WritableFile> Create(const std::string& name) override {
    counter_->Step(path_ + name);
    return std::make_unique<FaultyWriteFile>(base_->Create(name), counter_, path_ + name);
  }
  std::unique_ptr<WritableFile> CreateTemporary(const std::string& name,
                                                std::string& tempName) override {
    // A failed creation is reported under the wanted name, as the temporary one is not known until
    // `base_` has chosen it; later faults on the file carry `tempName`.
    counter_->Step(path_ + name);
    auto file = base_->CreateTemporary(name, tempName);
    return std::make_unique<FaultyWriteFile>(std::move(file), counter_, path_ + tempName);
  }
  bool Rename(const std::string& from, const std::string& to, bool replace) override {
    counter_->Step(path_ + to);
    return base_->Rename(from, to, replace);
  }
  bool Remove(const std::string& name) noexcept override { return base_->Remove(name); }
  void RemoveStaleTemporaries() noexcept override { base_->RemoveStaleTemporaries(); }

 private:
  std::unique_ptr<Folder> base_;
  std::shared_ptr<FaultyEnv::Counter> counter_;
  std::string path_;
};

}  // namespace

FaultyEnv::FaultyEnv(Env& base, std::size_t failAt, std::error_code error)
    : base_(base), counter_(std::make_shared<Counter>()) {
  // Set before any operation can be counted. The wrapped files and folders share ownership of the
  // counter, so it lasts as long as the last of them.
  counter_->failAt = failAt;
  counter_->error = error;
}

namespace {

// errno on POSIX, Windows' own number on Windows: what the system's Env raises.
std::error_code SystemCode([[maybe_unused]] int posix, [[maybe_unused]] int windows) {
#ifdef _WIN32
  return {windows, std::system_category()};
#else
  return {posix, std::system_category()};
#endif
}

}  // namespace

std::error_code NoSpace() {
  return SystemCode(ENOSPC, 112);  // ERROR_DISK_FULL
}

std::error_code AccessDenied() {
  return SystemCode(EACCES, 5);  // ERROR_ACCESS_DENIED
}

FaultyEnv::~FaultyEnv() = default;

std::size_t FaultyEnv::operationCount() const {
  std::lock_guard<std::mutex> lock(counter_->mutex);
  return counter_->count;
}

std::unique_ptr<RandomAccessFile> FaultyEnv::OpenForRead(const std::string& path) {
  counter_->Step(path);
  return std::make_unique<FaultyReadFile>(base_.OpenForRead(path), counter_, path);
}
std::unique_ptr<RandomAccessFile> FaultyEnv::OpenForUpdate(const std::string& path) {
  counter_->Step(path);
  return std::make_unique<FaultyReadFile>(base_.OpenForUpdate(path), counter_, path);
}
bool FaultyEnv::MakeFolder(const std::string& path) {
  // A folder that can't be made is no failure to its callers: the fault is met as such.
  try {
    // Only the injected error turns into false: the call to `base_` stands outside the try, so
    // what that raises still reaches the caller.
    counter_->Step(path);
  } catch (const Error&) {
    return false;
  }
  return base_.MakeFolder(path);
}
std::unique_ptr<WritableFile> FaultyEnv::Create(const std::string& path) {
  counter_->Step(path);
  return std::make_unique<FaultyWriteFile>(base_.Create(path), counter_, path);
}
std::unique_ptr<WritableFile> FaultyEnv::CreateTemporary(const std::string& target,
                                                         std::string& tempPath) {
  counter_->Step(target);
  auto file = base_.CreateTemporary(target, tempPath);
  return std::make_unique<FaultyWriteFile>(std::move(file), counter_, tempPath);
}
WriteTarget FaultyEnv::ResolveWriteTarget(const std::string& path) {
  return base_.ResolveWriteTarget(path);
}
std::unique_ptr<WritableFile> FaultyEnv::OpenSpecial(const std::string& path) {
  counter_->Step(path);
  return std::make_unique<FaultyWriteFile>(base_.OpenSpecial(path), counter_, path);
}
std::unique_ptr<WritableFile> FaultyEnv::CreateScratch(
    std::unique_ptr<RandomAccessFile>& contents) {
  counter_->Step("scratch");
  // `contents` is an output: `base_` fills it with the reading side, which is then wrapped in
  // place. Both sides step the same counter, and "scratch" stands in their errors where a path
  // would.
  auto file = base_.CreateScratch(contents);
  contents = std::make_unique<FaultyReadFile>(std::move(contents), counter_, "scratch");
  return std::make_unique<FaultyWriteFile>(std::move(file), counter_, "scratch");
}
void FaultyEnv::Rename(const std::string& from, const std::string& to) {
  // Raised before the base is called, so after a fault `from` still has its old name and `to` is
  // untouched.
  counter_->Step(to);
  base_.Rename(from, to);
}
void FaultyEnv::RemoveStaleTemporaries(const std::string& target) noexcept {
  base_.RemoveStaleTemporaries(target);
}
void FaultyEnv::RenameUnsynced(const std::string& from, const std::string& to) {
  counter_->Step(to);
  base_.RenameUnsynced(from, to);
}
std::unique_ptr<WritableFile> FaultyEnv::OpenInPlace(const std::string& path, bool create) {
  counter_->Step(path);
  return std::make_unique<FaultyWriteFile>(base_.OpenInPlace(path, create), counter_, path);
}
// Being noexcept, this could not let a fault out: an error raised by a step here would end the
// process.
bool FaultyEnv::Remove(const std::string& path) noexcept {
  return base_.Remove(path);
}
bool FaultyEnv::RemoveWritable(const std::string& path) noexcept {
  return base_.RemoveWritable(path);
}
void FaultyEnv::MakeWritable(const std::string& path) noexcept {
  base_.MakeWritable(path);
}
FileIdentity FaultyEnv::Identify(const std::string& path) {
  return base_.Identify(path);
}
std::int64_t FaultyEnv::FileLength(const std::string& path) {
  return base_.FileLength(path);
}
bool FaultyEnv::FileMayExist(const std::string& path) {
  return base_.FileMayExist(path);
}
std::unique_ptr<Folder> FaultyEnv::OpenFolder(const std::string& path) {
  counter_->Step(path);
  // The folder must be wrapped too, or work done through it would escape the count.
  return std::make_unique<FaultyFolder>(base_.OpenFolder(path), counter_, path);
}
std::vector<FolderItem> FaultyEnv::ListFolder(const std::string& path) {
  counter_->Step(path);
  return base_.ListFolder(path);
}
// Questions, not operations: the failing one is always a file operation.
bool FaultyEnv::CanEnterFolder(const std::string& path) {
  return base_.CanEnterFolder(path);
}
std::string FaultyEnv::FullPath(const std::string& path) {
  return base_.FullPath(path);
}
std::string FaultyEnv::PathFrom(const std::string& folder, const std::string& path) {
  return base_.PathFrom(folder, path);
}
std::string FaultyEnv::NameInPath(const std::string& path) {
  return base_.NameInPath(path);
}
int FaultyEnv::CompareNames(const std::string& a, const std::string& b) {
  return base_.CompareNames(a, b);
}
void FaultyEnv::SortNames(std::vector<std::string>& names) {
  base_.SortNames(names);
}
unsigned FaultyEnv::ProcessorCount() {
  return base_.ProcessorCount();
}
// Uncounted, and the turn comes back unwrapped, so no run of a walk has its fault here.
std::unique_ptr<zra::EditTurn> FaultyEnv::TakeEditTurn(const std::string& path,
                                                       const std::function<void()>& waiting) {
  return base_.TakeEditTurn(path, waiting);
}

}  // namespace testing_support
