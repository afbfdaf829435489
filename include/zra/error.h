// The library's one failure type. Nothing in the library prints: every failure travels
// as a zra::Error that says what failed, on which file or entry, and why.
#pragma once

#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>

namespace zra {

enum class Errc {
  File,         // a file operation failed; fileCode() holds the Windows-style code
  OutOfMemory,  // memory for a buffer could not be had
  Range,        // a count or length past what the format can hold (2 GiB)
  Directory,    // the header or directory does not fit the file
  Bounds,       // a payload lies (partly) outside the file
  Stream,       // a zlib stream failed; zlibCode() holds zlib's code
  Size,         // content longer or shorter than the entry's Size says
  Name,         // a name the format or the target can't hold
  NotFound,     // no entry of that name, or no file at a path given
  Argument,     // what was asked can't be done as asked (a file name of no pattern, say)
  NoMatch,      // nothing was selected (a folder with no file of the seven patterns)
  Image,        // a picture or an image entry can't be decoded or encoded
  Cancelled,    // the caller's progress callback stopped the work
};

class Error : public std::runtime_error {
 public:
  Error(Errc code, const std::string& message) : std::runtime_error(message), code_(code) {}

  // A failed file operation on `path` with its Windows-style error code: 2 file not
  // found, 3 invalid filename, 5 access denied, 100 read past end, 101 disk full, 112 no
  // space, ... (see FileCodeText). `system` is the system's own error behind it (errno
  // on POSIX, GetLastError on Windows), when the system reported one. what() is the
  // code's fixed text either way, which older programs print as it is.
  static Error FromFile(int fileCode, const std::string& path, std::error_code system = {});
  static Error FromZlib(int zlibCode);
  static Error OutOfMemory();

  Errc code() const noexcept { return code_; }
  // The Windows-style file error code, or 0 when the failure is not a file's.
  int fileCode() const noexcept { return fileCode_; }
  // The system's own error behind a file failure, or an empty code when there is none
  // (a read past the end, say, is no system error).
  const std::error_code& systemError() const noexcept { return systemError_; }
  // zlib's return code for a failure zlib reported (Stream, or OutOfMemory), else 0.
  int zlibCode() const noexcept { return zlibCode_; }
  // The file the failure is about, if any.
  const std::string& path() const noexcept { return path_; }
  // The entry the failure is about, if any.
  std::optional<std::size_t> entry() const noexcept { return entry_; }

  Error& WithEntry(std::size_t index) {
    entry_ = index;
    return *this;
  }

 private:
  Errc code_;
  int fileCode_ = 0;
  std::error_code systemError_;
  int zlibCode_ = 0;
  std::string path_;
  std::optional<std::size_t> entry_;
};

// The fixed text of a Windows-style file error code: "File not found", "File access
// denied", "Read beyond end of file", "Disk full", "I/O error 112", ...
std::string FileCodeText(int fileCode);
// zlib's fixed text for a return code, as zError gives it; "need dictionary" for 2.
std::string ZlibText(int zlibCode);

}  // namespace zra
