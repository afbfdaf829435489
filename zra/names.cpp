/*
 * Decides whether an entry's stored name can serve as a file name, turns it into the name to
 * write, and compares output paths with files already there. NameRefusal judges the stored bytes,
 * while OutputName changes their case and converts them to UTF-8. NamesFile asks the file system
 * through Env, whereas Canonical works on the path's text.
 */
#include "names.h"

#include <array>
#include <filesystem>
#include <memory>
#include <system_error>

#include "zra/error.h"
#include "zra/format.h"
#include "zra/text.h"

namespace zra::cli {
namespace {

// Compared in upper case, so "nul" matches too. COM and LPT count with one digit from 1 to 9:
// "COM1" is a device, "COM0" and "COM10" are not.
bool IsDeviceName(std::string_view name) {
  // The device is the part before the first dot, trailing spaces ignored: "nul.txt"
  // and "CON .bmp" open the device too.
  std::string base = UpperCaseAscii(name.substr(0, name.find('.')));
  while (!base.empty() && base.back() == ' ')
    base.pop_back();
  static constexpr std::array<std::string_view, 6> kPlain = {"CON", "PRN",    "AUX",
                                                             "NUL", "CONIN$", "CONOUT$"};
  for (std::string_view device : kPlain) {
    if (base == device) return true;
  }
  if (base.size() == 4 && (base.compare(0, 3, "COM") == 0 || base.compare(0, 3, "LPT") == 0) &&
      base[3] >= '1' && base[3] <= '9') {
    return true;
  }
  return false;
}

}  // namespace

// Returns the reason for the first rule broken, or an empty string for a name that passes. The
// empty name is refused first because back() below needs a character.
std::string NameRefusal(std::string_view storedName, bool windowsRules) {
  if (storedName.empty()) return "empty name";
  if (storedName.find_first_of("/\\") != std::string_view::npos) {
    return "name holds a path separator";
  }
  if (storedName.find(':') != std::string_view::npos) return "name holds a drive designator";
  if (storedName == "." || storedName == "..") return "name is . or ..";
  if (windowsRules) {
    if (IsDeviceName(storedName)) return "name is a Windows device name";
    for (const char c : storedName) {
      // Without the cast, bytes from 0x80 up would be negative where char is signed and be taken
      // for control characters.
      if (static_cast<unsigned char>(c) < 0x20 ||
          std::string_view("<>\"|?*").find(c) != std::string_view::npos) {
        return "name holds a character Windows forbids in file names";
      }
    }
    if (storedName.back() == '.' || storedName.back() == ' ') {
      return "name ends in a dot or a space";
    }
  }
  return "";
}

bool RunsOnWindows() {
#ifdef _WIN32
  return true;
#else
  return false;
#endif
}

std::string OutputName(std::string_view storedName, bool lowercase) {
  return Cp1252ToUtf8(lowercase ? LowerCaseAscii(storedName) : UpperCaseAscii(storedName));
}

bool NamesFile(Env& env, const std::string& path, const FileIdentity& file) {
  // Split by hand: the path is UTF-8, which std::filesystem takes for the ANSI code
  // page on Windows.
  const std::size_t slash = path.find_last_of(RunsOnWindows() ? "/\\" : "/");
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") return false;
  // A root ("/", "C:\\") keeps its separator.
  const bool root = slash == 0 || (RunsOnWindows() && slash == 2 && path[1] == ':');
  // "a/b.txt" is looked up in "a", "/b.txt" in "/" and a bare "b.txt" in the current folder.
  const std::string folderPath =
      slash == std::string::npos ? "." : path.substr(0, root ? slash + 1 : slash);
  try {
    std::unique_ptr<Folder> folder = env.OpenFolder(folderPath);
    const NameFacts facts = folder->Look(name);
    return facts.identity.SameFileAs(file) || facts.reached.SameFileAs(file);
  } catch (const Error&) {
    return false;  // no folder there: nothing to replace
  }
}

// Makes the path absolute and resolves "." and ".." by text alone, following no links: "x/../b" in
// /home becomes "/home/b". If the absolute path can't be had, the path as given is normalized
// instead.
std::string Canonical(const std::string& path) {
  std::error_code error;
  std::filesystem::path absolute = std::filesystem::absolute(path, error);
  if (error) absolute = path;
  return absolute.lexically_normal().generic_string();
}

}  // namespace zra::cli
