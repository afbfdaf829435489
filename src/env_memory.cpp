// An Env held in memory, and one that fails on purpose: the seams the tests use.
#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <system_error>

#include "zra/env.h"
#include "zra/error.h"

namespace zra {
namespace {

using Data = std::vector<std::uint8_t>;

// Holds files as byte vectors in a map from path to data, guarded by one mutex. MemoryEnv, its
// folders and its writers share the Store by shared_ptr, so a folder or writer stays usable after
// the Env is gone. Opening for reading copies the bytes, while a writer changes the shared vector
// directly, so its writes show to the next reader without Sync or Close. The mutex is not
// recursive: a method holding it must not call another that locks, nor run a caller's function
// that writes.
struct Store {
  std::mutex mutex;
  // Names and contents are separate: a writer keeps its vector alive after the path is removed,
  // renamed or given other data.
  std::map<std::string, std::shared_ptr<Data>> files;
  // Counts up for temporary names and is shared by the Env and its folders; read and changed under
  // the mutex.
  unsigned serial = 0;
};

// Reads take no lock, because the bytes are this object's own copy and do not change.
class MemoryReadFile final : public RandomAccessFile {
 public:
  MemoryReadFile(std::shared_ptr<const Data> data, std::string path)
      : data_(std::move(data)), path_(std::move(path)) {}
  std::int64_t Size() override { return static_cast<std::int64_t>(data_->size()); }
  void ReadAt(std::int64_t offset, void* buffer, std::size_t length) override {
    // A range is read whole or not at all: in a file of 10 bytes, 2 bytes at offset 8 succeed and
    // 3 raise. The negative test comes first because the cast would hide the sign.
    if (offset < 0 || static_cast<std::uint64_t>(offset) + length > data_->size()) {
      throw Error::FromFile(FileErrc::EndOfFile, path_);
    }
    // An empty vector may give a null pointer, which memcpy must not get even for zero bytes.
    if (length > 0) std::memcpy(buffer, data_->data() + offset, length);
  }
  // A memory Env has no links: a file is its path.
  FileIdentity Identity() override {
    FileIdentity identity;
    identity.path = path_;
    return identity;
  }

 private:
  std::shared_ptr<const Data> data_;  // a snapshot: later writes to the path don't show
  std::string path_;
};

// Locks the Store's mutex around changes to the vector, since OpenForRead may be copying the same
// bytes on another thread.
class MemoryWriteFile final : public WritableFile {
 public:
  MemoryWriteFile(std::shared_ptr<Store> store, std::shared_ptr<Data> data)
      : store_(std::move(store)), data_(std::move(data)) {}
  void Append(const void* data, std::size_t length) override {
    std::lock_guard<std::mutex> lock(store_->mutex);
    const auto* p = static_cast<const std::uint8_t*>(data);
    data_->insert(data_->end(), p, p + length);
  }
  void WriteAt(std::int64_t offset, const void* data, std::size_t length) override {
    std::lock_guard<std::mutex> lock(store_->mutex);
    const auto end = static_cast<std::size_t>(offset) + length;
    // A gap is filled with zeros: writing 2 bytes at offset 6 of a 4-byte file makes it 8 long,
    // with bytes 4 and 5 zero. A write inside the file leaves its length alone.
    if (data_->size() < end) data_->resize(end);
    if (length > 0) std::memcpy(data_->data() + offset, data, length);
  }
  void Sync() override {}
  void Close() override {}
  std::int64_t Size() override {
    std::lock_guard<std::mutex> lock(store_->mutex);
    return static_cast<std::int64_t>(data_->size());
  }

 private:
  std::shared_ptr<Store> store_;
  std::shared_ptr<Data> data_;
};

// A folder of a memory Env: the files whose paths start with its path and a slash.
class MemoryFolder final : public Folder {
 public:
  MemoryFolder(std::shared_ptr<Store> store, const std::string& path)
      : store_(std::move(store)),
        prefix_(path.empty() || path == "." ? ""
                : path.back() == '/'        ? path
                                            : path + "/") {}

  NameFacts Look(const std::string& name) override {
    NameFacts facts;
    std::lock_guard<std::mutex> lock(store_->mutex);
    if (store_->files.count(prefix_ + name) == 0) return facts;
    facts.type = NameType::File;
    facts.identity.path = prefix_ + name;
    facts.reached = facts.identity;
    return facts;
  }

  // Fills a vector no path refers to yet, then puts it in the map in one step, so no temporary
  // name is needed and a write that raises leaves the map unchanged. Unlike the base version, it
  // runs write even when the name is already taken.
  bool WriteNewFile(const std::string& name, bool replace,
                    const std::function<void(WritableFile&)>& write) override {
    auto data = std::make_shared<Data>();
    MemoryWriteFile file(store_, data);
    // Called before the lock is taken, since the file's own methods lock the same mutex.
    write(file);
    std::lock_guard<std::mutex> lock(store_->mutex);
    // Indexing makes a null slot for a free name, so a non-null slot means the name is taken. A
    // null slot is filled just below and never stays in the map.
    auto& slot = store_->files[prefix_ + name];
    if (slot && !replace) return false;
    slot = std::move(data);
    return true;
  }

  std::unique_ptr<WritableFile> Create(const std::string& name) override {
    std::lock_guard<std::mutex> lock(store_->mutex);
    auto data = std::make_shared<Data>();
    // Puts a new vector in place instead of emptying the old one, so a writer opened earlier no
    // longer affects this path.
    store_->files[prefix_ + name] = data;
    return std::make_unique<MemoryWriteFile>(store_, data);
  }

  std::unique_ptr<WritableFile> CreateTemporary(const std::string& name,
                                                std::string& tempName) override {
    std::lock_guard<std::mutex> lock(store_->mutex);
    auto data = std::make_shared<Data>();
    do {
      // For "a" the first candidate is ".a.1.tmp". The lock is held from the search to the
      // insertion, so two callers cannot get the same name.
      tempName = "." + name + "." + std::to_string(++store_->serial) + ".tmp";
    } while (store_->files.count(prefix_ + tempName) != 0);
    store_->files[prefix_ + tempName] = data;
    return std::make_unique<MemoryWriteFile>(store_, data);
  }

  // A missing source raises even when the target is taken; a taken target without replace gives
  // false and changes nothing.
  bool Rename(const std::string& from, const std::string& to, bool replace) override {
    std::lock_guard<std::mutex> lock(store_->mutex);
    auto it = store_->files.find(prefix_ + from);
    if (it == store_->files.end()) throw Error::FromFile(FileErrc::NoSuchFile, prefix_ + from);
    if (!replace && store_->files.count(prefix_ + to) != 0) return false;
    // The pointer is copied out before erase invalidates the iterator. Erasing before storing also
    // lets a file be renamed to its own name without being lost.
    auto data = it->second;
    store_->files.erase(it);
    store_->files[prefix_ + to] = std::move(data);
    return true;
  }

  bool Remove(const std::string& name) noexcept override {
    std::lock_guard<std::mutex> lock(store_->mutex);
    return store_->files.erase(prefix_ + name) > 0;
  }

 private:
  std::shared_ptr<Store> store_;
  std::string prefix_;
};

class MemoryEnv final : public Env {
 public:
  std::shared_ptr<Store> store = std::make_shared<Store>();

  // Every folder exists.
  std::unique_ptr<Folder> OpenFolder(const std::string& path) override {
    return std::make_unique<MemoryFolder>(store, path);
  }

  std::unique_ptr<RandomAccessFile> OpenForRead(const std::string& path) override {
    std::lock_guard<std::mutex> lock(store->mutex);
    auto it = store->files.find(path);
    if (it == store->files.end()) throw Error::FromFile(FileErrc::NoSuchFile, path);
    // Copied while the lock is held, so that no writer changes the vector halfway through.
    return std::make_unique<MemoryReadFile>(std::make_shared<const Data>(*it->second), path);
  }
  std::unique_ptr<WritableFile> Create(const std::string& path) override {
    std::lock_guard<std::mutex> lock(store->mutex);
    auto data = std::make_shared<Data>();
    store->files[path] = data;
    return std::make_unique<MemoryWriteFile>(store, data);
  }
  // Every file of a memory Env may be written; there are no links.
  std::unique_ptr<WritableFile> OpenInPlace(const std::string& path, bool create) override {
    // Handed over before locking, because Create takes the same mutex.
    if (create) return Create(path);
    std::lock_guard<std::mutex> lock(store->mutex);
    auto it = store->files.find(path);
    if (it == store->files.end()) throw Error::FromFile(FileErrc::NoSuchFile, path);
    // Shares the existing vector: old bytes stay until written over, and Append continues at their
    // end.
    return std::make_unique<MemoryWriteFile>(store, it->second);
  }
  FileIdentity Identify(const std::string& path) override {
    std::lock_guard<std::mutex> lock(store->mutex);
    FileIdentity identity;
    // A missing file keeps an empty identity, which SameFileAs never matches.
    if (store->files.count(path) != 0) identity.path = path;
    return identity;
  }
  std::unique_ptr<WritableFile> CreateTemporary(const std::string& target,
                                                std::string& tempPath) override {
    std::lock_guard<std::mutex> lock(store->mutex);
    auto data = std::make_shared<Data>();
    do {
      tempPath = target + "." + std::to_string(++store->serial) + ".tmp";
    } while (store->files.count(tempPath) != 0);
    store->files[tempPath] = data;
    return std::make_unique<MemoryWriteFile>(store, data);
  }
  void Rename(const std::string& from, const std::string& to) override {
    std::lock_guard<std::mutex> lock(store->mutex);
    auto it = store->files.find(from);
    if (it == store->files.end()) throw Error::FromFile(FileErrc::NoSuchFile, from);
    auto data = it->second;
    store->files.erase(it);
    // Replaces whatever the target held, with no check, unlike the folder's Rename.
    store->files[to] = std::move(data);
  }
  bool Remove(const std::string& path) noexcept override {
    std::lock_guard<std::mutex> lock(store->mutex);
    return store->files.erase(path) > 0;
  }
  std::int64_t FileLength(const std::string& path) override {
    std::lock_guard<std::mutex> lock(store->mutex);
    auto it = store->files.find(path);
    // -1 tells a missing file from an empty one, which gives 0. A folder's path gives -1 too, as
    // only files have keys.
    return it == store->files.end() ? -1 : static_cast<std::int64_t>(it->second->size());
  }
  std::vector<FolderItem> ListFolder(const std::string& path) override {
    std::lock_guard<std::mutex> lock(store->mutex);
    // The slash keeps "ab" out of the listing of "a". With files "a/b", "a/c/d" and "ab", listing
    // "a" gives just "b"; subfolders are not listed, and an unknown folder gives an empty list.
    const std::string prefix = path.empty() || path.back() == '/' ? path : path + "/";
    std::vector<FolderItem> items;
    for (const auto& [name, data] : store->files) {
      if (name.compare(0, prefix.size(), prefix) != 0) continue;
      const std::string rest = name.substr(prefix.size());
      if (rest.find('/') == std::string::npos) items.push_back({rest, true, {}});
    }
    return items;
  }
  // Ignores the case of ASCII letters first, then puts the shorter name first, then compares
  // bytes. "a" comes before "B", and "A" before "a"; 0 is returned for identical names only.
  int CompareNames(const std::string& a, const std::string& b) override {
    auto lower = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; };
    for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
      const int d =
          lower(static_cast<unsigned char>(a[i])) - lower(static_cast<unsigned char>(b[i]));
      if (d != 0) return d;
    }
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
    return a.compare(b);
  }
  // A fixed number keeps thread counts derived from it the same on every machine.
  unsigned ProcessorCount() override { return 4; }
};

}  // namespace

// A new Env starts with an empty Store of its own, so two of them share no files.
std::unique_ptr<Env> NewMemoryEnv() {
  return std::make_unique<MemoryEnv>();
}

}  // namespace zra
