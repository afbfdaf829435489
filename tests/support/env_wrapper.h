// A base for test doubles of zra::Env: passes every call that an Env must implement to
// another Env, so that a double overrides only what it changes. The calls with a
// default of their own (OpenFolder, ResolveWriteTarget, OpenSpecial, CreateScratch,
// RemoveStaleTemporaries) keep that default, which works through this Env's calls, so
// that a double sees what they do; a double that wants the base's own overrides them.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "zra/env.h"

namespace testing_support {

class EnvWrapper : public zra::Env {
 public:
  explicit EnvWrapper(zra::Env& base) : base_(&base) {}
  // Wraps an Env of its own.
  explicit EnvWrapper(std::unique_ptr<zra::Env> owned)
      : owned_(std::move(owned)), base_(owned_.get()) {}

  zra::Env& base() const { return *base_; }

  std::unique_ptr<zra::RandomAccessFile> OpenForRead(const std::string& path) override {
    return base_->OpenForRead(path);
  }
  std::unique_ptr<zra::RandomAccessFile> OpenForUpdate(const std::string& path) override {
    return base_->OpenForUpdate(path);
  }
  bool MakeFolder(const std::string& path) override { return base_->MakeFolder(path); }
  std::unique_ptr<zra::WritableFile> Create(const std::string& path) override {
    return base_->Create(path);
  }
  std::unique_ptr<zra::WritableFile> CreateTemporary(const std::string& target,
                                                     std::string& tempPath) override {
    return base_->CreateTemporary(target, tempPath);
  }
  void Rename(const std::string& from, const std::string& to) override { base_->Rename(from, to); }
  void RenameUnsynced(const std::string& from, const std::string& to) override {
    base_->RenameUnsynced(from, to);
  }
  std::unique_ptr<zra::WritableFile> OpenInPlace(const std::string& path, bool create) override {
    return base_->OpenInPlace(path, create);
  }
  bool Remove(const std::string& path) noexcept override { return base_->Remove(path); }
  bool RemoveWritable(const std::string& path) noexcept override {
    return base_->RemoveWritable(path);
  }
  void MakeWritable(const std::string& path) noexcept override { base_->MakeWritable(path); }
  zra::FileIdentity Identify(const std::string& path) override { return base_->Identify(path); }
  std::int64_t FileLength(const std::string& path) override { return base_->FileLength(path); }
  bool FileMayExist(const std::string& path) override { return base_->FileMayExist(path); }
  std::vector<zra::FolderItem> ListFolder(const std::string& path) override {
    return base_->ListFolder(path);
  }
  bool CanEnterFolder(const std::string& path) override { return base_->CanEnterFolder(path); }
  std::string FullPath(const std::string& path) override { return base_->FullPath(path); }
  std::string PathFrom(const std::string& folder, const std::string& path) override {
    return base_->PathFrom(folder, path);
  }
  std::string NameInPath(const std::string& path) override { return base_->NameInPath(path); }
  int CompareNames(const std::string& a, const std::string& b) override {
    return base_->CompareNames(a, b);
  }
  void SortNames(std::vector<std::string>& names) override { base_->SortNames(names); }
  unsigned ProcessorCount() override { return base_->ProcessorCount(); }
  std::unique_ptr<zra::EditTurn> TakeEditTurn(const std::string& path,
                                              const std::function<void()>& waiting) override {
    return base_->TakeEditTurn(path, waiting);
  }

 private:
  std::unique_ptr<zra::Env> owned_;
  zra::Env* base_;
};

}  // namespace testing_support
