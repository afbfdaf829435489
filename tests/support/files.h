// Test support: scratch folders and whole-file helpers.
#pragma once

#include <string>
#include <vector>

namespace testing_support {

// A fresh folder under the system's temporary folder, removed with all its contents
// when the object goes away.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // path() + "/" + relative
  std::string operator/(const std::string& relative) const { return path_ + "/" + relative; }

 private:
  std::string path_;
};

void WriteFile(const std::string& path, const std::string& bytes);
std::string ReadFile(const std::string& path);  // throws when the file can't be read
bool Exists(const std::string& path);           // any kind of entry
bool IsRegularFile(const std::string& path);
long long FileSize(const std::string& path);  // -1 when there is no such file
void MakeDir(const std::string& path);
void MakeReadOnly(const std::string& path);  // clears every write bit
bool IsReadOnly(const std::string& path);    // owner write bit clear
// Names in a folder, sorted by bytes, without "." and "..".
std::vector<std::string> ListDir(const std::string& path);

// Deterministic bytes that compress somewhat, like real asset data.
std::string SampleBytes(size_t length, unsigned seed);

}  // namespace testing_support
