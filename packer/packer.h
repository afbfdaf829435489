// ZraPack: packs every file of the seven known name patterns in one folder into a new
// archive.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "zra/env.h"
#include "zra/format.h"

namespace packer {

// A source as the scan found it, kept beside its directory entry: the entry holds
// only the converted, upper-cased and possibly cut name.
struct SourceFile {
  std::string path;      // the source folder's path joined with the name on disk
  bool nameCut = false;  // the stored name lost bytes, so it names no file
};

// The state of one run, from the arguments to "Done.".
struct PackRun {
  zra::Env* env = nullptr;   // every source read, the processors counted
  std::string sourceFolder;  // as typed
  std::string archivePath;   // as the Env resolves it: absolute, or in the folder after /E
  zra::ArchiveHeader header;
  std::int64_t dataStart = 0;
  std::vector<zra::DirEntry> directory;
  std::vector<SourceFile> sources;  // index for index with `directory`
};

// The whole program for the arguments after the program name.
void RunZraPack(const std::vector<std::string>& args, zra::Env& env = zra::Env::Default());

// Checks that the source folder can be entered, scans it into the sorted directory,
// deletes an old archive, writes the new one and reports the end of the run. An archive
// left incomplete ends the run with FailedRun after "Done.", so that its status tells.
void PackFolder(PackRun& run);

// Writes the header and the directory at the front of the archive and updates DataSize
// from the file's length. A failure is printed and ends only this call.
void WriteHeaderAndDirectory(PackRun& run);

// Appends every source's payload to the data area in directory order (its zlib stream,
// or its own bytes when the stream is exactly as long), filling the entries and printing
// a progress mark each. A source that can't be loaded or compressed is reported and
// ends the data phase; failures opening the archive or a source are raised. Returns
// false when the data phase ended before every entry was written.
bool WriteData(PackRun& run);

}  // namespace packer
