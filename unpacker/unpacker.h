// ZraUnpack: lists an archive's directory or extracts every entry into a folder.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "zra/buffer.h"
#include "zra/format.h"

namespace unpacker {

// The state of one run.
struct UnpackRun {
  std::string archivePath;     // always absolute
  std::string outputFolder;    // extraction only
  bool OverwriteFlag = false;  // go on into a folder that can't be created, unasked
  zra::ArchiveHeader header;
  std::vector<zra::DirEntry> directory;
  std::int64_t DataStart = 0;
};

// The whole program for the arguments after the program name.
void RunZraUnpack(const std::vector<std::string>& args);

// Reads the header and the directory of the run's archive. The archive must open for
// reading and writing and hold its whole directory; a count whose directory would pass
// 2 GiB raises a range failure.
void ReadDirectory(UnpackRun& run);

// Reads the directory and prints one line per entry.
void ListArchive(UnpackRun& run);

// Creates the output folder, or asks before using an existing one, and writes every
// entry into it with a progress mark each.
void ExtractArchive(UnpackRun& run);

// False for the stored names refused by their text alone: empty, "." or "..", or
// holding a path delimiter or a drive designator.
bool MayBeWritten(const std::string& storedName);

// The name of an entry's output file in the current folder, or nothing when the entry
// may not be written: its text is refused, or the file would be the archive itself.
std::optional<std::string> OutputName(const UnpackRun& run, const std::string& storedName);

// One entry's payload as read ahead of its extraction, with the failures met on the way
// kept for the writer, which meets them in directory order.
struct LoadedEntry {
  bool allocationFailed = false;           // no memory for the payload: no file is made
  std::exception_ptr openFailure;          // the archive could not be opened
  std::exception_ptr readFailure;          // positioning or reading the payload
  std::optional<std::string> failureText;  // inflating failed; the file stays empty
  std::exception_ptr outputFailure;        // no memory for a stored entry's bytes, met
                                           // once its file exists
  std::exception_ptr closeFailure;         // closing the archive, met after the write
  bool memoryShort = false;                // a failure that more memory might avoid
  zra::Buffer payload;
  zra::Buffer output;  // the file's bytes
};

// Asked before an entry's load holds more memory than planned: it needs `atLeast` bytes
// in all and would rather have `wanted`. Returns the bytes granted, from `atLeast` to
// `wanted`; it may raise to refuse them, and the load then gives up.
using HoldMemory = std::function<std::int64_t(std::int64_t atLeast, std::int64_t wanted)>;

// Reads and inflates entry `index`'s payload. Output beyond the entry's Size grows as far
// as `hold` grants; unset, as far as memory allows.
LoadedEntry LoadEntry(const UnpackRun& run, std::size_t index, const HoldMemory& hold = {});

// Writes an entry, loaded ahead, as file `name` in the current folder.
void ExtractEntry(const std::string& name, LoadedEntry loaded);

}  // namespace unpacker
