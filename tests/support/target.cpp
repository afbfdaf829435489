#include "target.h"

#include <unistd.h>

#include <cstdlib>

namespace testing_support {
namespace {

std::optional<std::string> Env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

std::string BaseName(const std::string& path) {
  std::size_t cut = path.rfind('/');
  return cut == std::string::npos ? path : path.substr(cut + 1);
}

// `name` as found on PATH, or as it is when it holds a '/' or is found nowhere.
std::string OnPath(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  std::string path = Env("PATH").value_or("/usr/bin:/bin");
  for (std::size_t start = 0; start <= path.size();) {
    std::size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    std::string candidate = path.substr(start, end - start) + "/" + name;
    if (end > start && access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return name;
}

}  // namespace

bool IsWindowsTarget() {
  return Env("ZRA_TEST_PACK") || Env("ZRA_TEST_UNPACK") || Env("ZRA_TEST_ZRA");
}

std::string ModuleName(const std::string& program) {
  return IsWindowsTarget() ? program + ".exe" : program;
}

std::string Delimiter() {
  return IsWindowsTarget() ? "\\" : "/";
}

std::string NativePath(const std::string& linuxPath) {
  if (!IsWindowsTarget()) return linuxPath;
  std::string path = "Z:" + linuxPath;
  for (char& c : path) {
    if (c == '/') c = '\\';
  }
  return path;
}

bool ShortNamesMatchPatterns() {
  return IsWindowsTarget();
}

bool SeesPosixOnlyEntries() {
  return !IsWindowsTarget();
}

std::string NotAFolderMessage() {
  return IsWindowsTarget() ? "I/O error 267" : "Invalid filename";
}

std::string LinuxLineEnds(std::string text) {
  if (!IsWindowsTarget()) return text;
  std::size_t kept = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    text[kept++] = text[i];
  }
  text.resize(kept);
  return text;
}

Command CommandFor(const std::string& program) {
  const std::string name = BaseName(program);
  std::optional<std::string> exe;
  if (name == "ZraPack") exe = Env("ZRA_TEST_PACK");
  if (name == "ZraUnpack") exe = Env("ZRA_TEST_UNPACK");
  if (name == "zra") exe = Env("ZRA_TEST_ZRA");
  if (!exe) return {{program}, {}, false};
  Command c;
  if (std::optional<std::string> runner = Env("ZRA_TEST_RUNNER")) c.argv.push_back(OnPath(*runner));
  c.argv.push_back(*exe);
  // Wine reads the names on disk in the locale's character set, so only a UTF-8 locale
  // shows them as they are; the Windows locale it then reports is English (United
  // States), ANSI code page 1252, whatever collation a test asked of the Linux programs.
  c.env = {"LC_ALL=C.UTF-8", "WINEDEBUG=-all"};
  c.dropLocale = true;
  return c;
}

}  // namespace testing_support
