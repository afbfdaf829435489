// ZraUnpack: lists an archive's directory or extracts every entry into a folder, over
// the library's reader and Env.
#pragma once

#include <string>
#include <vector>

#include "zra/env.h"
#include "zra/reader.h"

namespace unpacker {

// The state of one run.
struct UnpackRun {
  zra::Env* env = nullptr;
  std::string archivePath;     // always absolute
  std::string outputFolder;    // extraction only
  bool OverwriteFlag = false;  // go on into a folder that can't be created, unasked
};

// The whole program for the arguments after the program name. Failures the run does
// not handle escape as zra::Error (or std::bad_alloc) for the failure report.
void RunZraUnpack(const std::vector<std::string>& args, zra::Env& env = zra::Env::Default());

// The run's archive as this program reads it: opened for writing too, only the
// directory checked, payload positions summed in 32 bits.
zra::Reader OpenArchive(const UnpackRun& run);

// Reads the directory and prints one line per entry.
void ListArchive(const UnpackRun& run);

// Creates the output folder, or asks before using an existing one, and writes every
// entry into it with a progress mark each.
void ExtractArchive(const UnpackRun& run);

// False for the stored names refused by their text alone: empty, "." or "..", or
// holding a path delimiter or a drive designator.
bool MayBeWritten(const std::string& storedName);

}  // namespace unpacker
