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
  File,         // a file operation failed; fileError() holds the code
  OutOfMemory,  // memory for a buffer could not be had
  Range,        // a count or length past what the format can hold (2 GiB)
  Directory,    // the header or directory does not fit the file
  Bounds,       // a payload lies (partly) outside the file
  Stream,       // a zlib stream failed; zlibCode() holds zlib's code
  Size,         // content longer or shorter than the entry's Size says
  Name,         // a name the format or the target can't hold
  NotFound,     // no entry of that name or number, or no file at a path given
  Argument,     // what was asked can't be done as asked (a file name of no pattern, say)
  NoMatch,      // nothing was selected (a folder with no file of the seven patterns)
  Image,        // a picture or an image entry can't be decoded or encoded
  Cancelled,    // the caller's progress callback stopped the work
};

// File failures that the system reports no error for but that still have to be told
// apart. Their std::error_code is of FileCategory(); each compares equal to the
// std::errc nearest to it (EndOfFile to std::errc::io_error, say).
enum class FileErrc {
  EndOfFile = 1,     // a read met the end of the file before the bytes it wanted
  DiskFull,          // a write wrote nothing: no room is left
  NoSuchFile,        // the name names no file
  Refused,           // not a file that may be used so: a folder, FIFO, device or link
  NegativePosition,  // an entry's payload starts before the file does
  NegativeLength,    // an entry's payload has a negative length
  Changed,           // the file changed while it was read
};

const std::error_category& FileCategory() noexcept;
std::error_code make_error_code(FileErrc e) noexcept;

}  // namespace zra

template <>
struct std::is_error_code_enum<zra::FileErrc> : std::true_type {};

namespace zra {

class Error : public std::runtime_error {
 public:
  Error(Errc code, const std::string& message) : std::runtime_error(message), code_(code) {}

  // A failed file operation on `path`: `error` is the system's own code (errno on POSIX,
  // the Windows error on Windows, both in std::system_category()), or a FileErrc where
  // the system gave none. what() is the code's message, or `message` when one is given.
  static Error FromFile(std::error_code error, const std::string& path);
  static Error FromFile(std::error_code error, const std::string& path, const std::string& message);
  static Error FromZlib(int zlibCode);
  static Error OutOfMemory();

  Errc code() const noexcept { return code_; }
  // What made a file operation fail (Errc::File); an empty code for any other failure.
  const std::error_code& fileError() const noexcept { return fileError_; }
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
  std::error_code fileError_;
  int zlibCode_ = 0;
  std::string path_;
  std::optional<std::size_t> entry_;
};

// zlib's fixed text for a return code, as zError gives it; "need dictionary" for 2.
std::string ZlibText(int zlibCode);

}  // namespace zra
