// Test doubles of zra::Env beyond EnvWrapper: a memory Env's files read and put in one
// call, and an Env that fails the k-th file operation. Not installed: library users
// build their own doubles on zra::Env.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "zra/env.h"

namespace testing_support {

// The bytes of a file in `env` (a memory Env, usually), or an empty vector with `found`
// false when there is no such file.
std::vector<std::uint8_t> MemoryFileBytes(zra::Env& env, const std::string& path,
                                          bool* found = nullptr);
// Stores a file in `env`, replacing any file of that name.
void PutMemoryFile(zra::Env& env, const std::string& path, std::vector<std::uint8_t> bytes);

// The file error of the zra::Error that `f` raises, or an empty code when it raises none.
std::error_code FileErrorOf(const std::function<void()>& f);

// An Env passing every call to `base` but failing the k-th file operation (counted
// from 1 over opens, creations, reads, writes, syncs, closes and renames, a folder's
// too) with `error`, the code the system's Env would raise (NoSpace(), say). k = 0
// never fails; operationCount() tells how many operations a run made, so a test can
// try every k.
// The system's codes for a full disk and for access denied, on the system built for.
std::error_code NoSpace();
std::error_code AccessDenied();

class FaultyEnv : public zra::Env {
 public:
  FaultyEnv(zra::Env& base, std::size_t failAt, std::error_code error);
  ~FaultyEnv() override;

  std::size_t operationCount() const;

  std::unique_ptr<zra::RandomAccessFile> OpenForRead(const std::string& path) override;
  std::unique_ptr<zra::RandomAccessFile> OpenForUpdate(const std::string& path) override;
  bool MakeFolder(const std::string& path) override;
  std::unique_ptr<zra::WritableFile> Create(const std::string& path) override;
  std::unique_ptr<zra::WritableFile> CreateTemporary(const std::string& target,
                                                     std::string& tempPath) override;
  zra::WriteTarget ResolveWriteTarget(const std::string& path) override;
  std::unique_ptr<zra::WritableFile> OpenSpecial(const std::string& path) override;
  std::unique_ptr<zra::WritableFile> CreateScratch(
      std::unique_ptr<zra::RandomAccessFile>& contents) override;
  void Rename(const std::string& from, const std::string& to) override;
  void RemoveStaleTemporaries(const std::string& target) noexcept override;
  void RenameUnsynced(const std::string& from, const std::string& to) override;
  std::unique_ptr<zra::Folder> OpenFolder(const std::string& path) override;
  std::unique_ptr<zra::WritableFile> OpenInPlace(const std::string& path, bool create) override;
  bool Remove(const std::string& path) noexcept override;
  bool RemoveWritable(const std::string& path) noexcept override;
  void MakeWritable(const std::string& path) noexcept override;
  zra::FileIdentity Identify(const std::string& path) override;
  std::int64_t FileLength(const std::string& path) override;
  bool FileMayExist(const std::string& path) override;
  std::vector<zra::FolderItem> ListFolder(const std::string& path) override;
  bool CanEnterFolder(const std::string& path) override;
  std::string FullPath(const std::string& path) override;
  std::string PathFrom(const std::string& folder, const std::string& path) override;
  std::string NameInPath(const std::string& path) override;
  int CompareNames(const std::string& a, const std::string& b) override;
  void SortNames(std::vector<std::string>& names) override;
  unsigned ProcessorCount() override;
  std::unique_ptr<zra::EditTurn> TakeEditTurn(const std::string& path,
                                              const std::function<void()>& waiting) override;

  struct Counter;

 private:
  zra::Env& base_;
  std::shared_ptr<Counter> counter_;
};

}  // namespace testing_support
