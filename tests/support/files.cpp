/*
 * Gives tests a scratch folder and helpers that take a path and work on a whole file or folder.
 * Those that read, write or list throw when the path can't be opened, while the questions about a
 * path answer false or -1 instead. SampleBytes touches no disk: its result depends on length and
 * seed alone.
 */
#include "files.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace testing_support {

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern =
      std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/zra-test-XXXXXX";
  // mkdtemp replaces the X's in place, so `pattern` names the real folder only once this has
  // succeeded.
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  // With an error_code, a failed removal is not thrown out of the destructor.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  if (!f) throw std::runtime_error("cannot write " + path);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!f) throw std::runtime_error("cannot write " + path);
}

std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) throw std::runtime_error("cannot read " + path);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

bool Exists(const std::string& path) {
  struct stat st;
  // lstat does not follow a symbolic link, so a dangling one exists here, while IsRegularFile
  // judges the link's target.
  return lstat(path.c_str(), &st) == 0;
}

bool IsRegularFile(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

long long FileSize(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : -1;
}

void MakeDir(const std::string& path) {
  std::filesystem::create_directories(path);
}

void MakeReadOnly(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0 || chmod(path.c_str(), st.st_mode & ~0222) != 0) {
    throw std::runtime_error("cannot make read-only: " + path);
  }
}

bool IsReadOnly(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && (st.st_mode & S_IWUSR) == 0;
}

std::vector<std::string> ListDir(const std::string& path) {
  std::vector<std::string> names;
  DIR* d = opendir(path.c_str());
  if (d == nullptr) throw std::runtime_error("cannot list " + path);
  while (dirent* e = readdir(d)) {
    std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

std::string SampleBytes(size_t length, unsigned seed) {
  std::string s(length, '\0');
  unsigned x = seed * 2654435761u + 1;
  // The letter, A to H, moves up by (i / 64) % 3: an 'A' drawn at i = 70 is stored as 'B', at i =
  // 130 as 'C', at i = 200 as 'A'.
  for (size_t i = 0; i < length; ++i) {
    x = x * 1103515245u + 12345u;
    // Few distinct values, in runs, so zlib has something to find.
    s[i] = static_cast<char>("ABCDEFGH"[(x >> 16) % 8] + (i / 64) % 3);
  }
  return s;
}

}  // namespace testing_support
