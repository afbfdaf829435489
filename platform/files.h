// Byte files and the folder operations the programs need. Every failure raises a
// FileFailure carrying the Windows error code of the table in failure.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace platform {

// An open byte file. Closes itself, ignoring failures, when it goes away unclosed.
class File {
 public:
  File() = default;
  File(std::intptr_t handle, std::string path) : handle_(handle), path_(std::move(path)) {}
  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();

  // Moves to `position` from the start. A negative position fails with code 131.
  void Seek(std::int64_t position);
  // Reads exactly `length` bytes; fewer fail with code 100, a negative length with 87.
  void Read(void* buffer, std::int64_t length);
  // Writes all `length` bytes; a write that makes no progress fails with code 101.
  void Write(const void* buffer, std::size_t length);
  // Asks the system to set aside the blocks for `length` bytes at `position` without
  // changing the file's length, so that a large write there that follows need not find
  // them page by page. Only a hint: where it can't be had, nothing happens.
  void ReserveAt(std::int64_t position, std::int64_t length) noexcept;
  std::int64_t Size();
  void Close();

 private:
  std::intptr_t handle_ = -1;
  std::string path_;
};

// Opens an existing file for reading and writing. A read-only file fails with code 5.
// A link at `path` is followed.
File OpenExisting(const std::string& path);
// As OpenExisting, for a file the run writes into: only a regular file at `path` itself
// is opened. A link there is never followed, and it, a FIFO, a device or any other kind
// of entry fails with code 5, as a folder does.
File OpenExistingNoFollow(const std::string& path);
// Creates a file, or truncates the one already there; a read-only one fails with 5. As
// with OpenExistingNoFollow, whatever is at `path` that is not a regular file (a link,
// dangling or not, a FIFO, a device, a folder) fails with 5, and nothing is opened
// through it or waited for.
File CreateTruncated(const std::string& path);

// True when a file (not a folder) exists at `path`, or may exist: only a path the
// system reports missing (or a folder, or another kind of entry) gives false.
bool FileExists(const std::string& path);
// True when `path` itself is a symbolic link, whether or not it leads anywhere.
bool IsLink(const std::string& path);
// Deletes the file at `path`; false when that fails (a read-only file does). A link is
// deleted itself, wherever it leads.
bool RemoveFile(const std::string& path);
// Gives the file the attributes of a plain archived file: here, makes it writable by
// its owner. Only a regular file at `path` itself is changed, never one a link leads
// to. Failures are ignored.
void SetArchiveAttributeOnly(const std::string& path) noexcept;
// The length of the file at `path`, or -1 when it can't be had.
std::int64_t FileLength(const std::string& path);
// True when both paths name one existing file.
bool IsSameFile(const std::string& a, const std::string& b);

bool MakeDirectory(const std::string& path);
bool TryChangeDirectory(const std::string& path);
// As TryChangeDirectory, but a failure raises.
void ChangeDirectory(const std::string& path);

// For each of `patterns` ("*.bmp": any name ending in ".bmp", ASCII case ignored), the
// names in the current folder that match it and are files, or links to files, in no
// particular order. Where the system allows, the folder is read once for all patterns.
std::vector<std::vector<std::string>> FindFiles(const std::vector<std::string>& patterns);

}  // namespace platform
