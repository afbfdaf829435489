// ZraUnpack: lists an archive's directory or extracts every entry into a folder, over
// the library's reader, extraction and Env.
#pragma once

#include <string>
#include <vector>

#include "zra/env.h"
#include "zra/reader.h"

namespace unpacker {

struct UnpackRun {
  zra::Env* env = nullptr;
  std::string archivePath;     // always absolute
  bool OverwriteFlag = false;  // go on into a folder that can't be created, unasked
  std::string outputFolder;    // extraction only
};

// The whole program for the arguments after the program name. What the run does not
// handle escapes as zra::Error (or std::bad_alloc) for the failure report.
void RunZraUnpack(const std::vector<std::string>& args, zra::Env& env = zra::Env::Default());

// The archive opened for writing too, only its directory checked, payload positions
// summed in 32 bits.
zra::Reader OpenArchive(const UnpackRun& run);

// False for the stored names refused by their text alone: empty, "." or "..", or
// holding a path delimiter or a drive designator.
bool MayBeWritten(const std::string& storedName);

}  // namespace unpacker
