// A folder as ZraPack takes it: every file of the seven name patterns, in groups by
// pattern, each group in the user's collation with case ignored.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "zra/env.h"

namespace zra {

struct FolderFile {
  std::string foundName;   // the name on disk
  std::string path;        // the file's path: the folder's joined with foundName
  std::string storedName;  // Windows-1252, upper-cased, cut to 236 bytes
  std::int32_t kind = 0;
  std::size_t group = 0;  // index into kScanGroups
  bool nameCut = false;   // the stored name lost bytes, so it names no file
};

// The files of `folder` in archive order: each under every pattern that finds it (by its
// name or its Windows 8.3 alias). Raises Error (File) when it can't be read.
std::vector<FolderFile> ScanFolder(Env& env, const std::string& folder);

// Sorts `names` (UTF-8) into the packer's order within one group.
void SortNames(Env& env, std::vector<std::string>& names);

// Negative, zero or positive as stored name `a` of group `groupA` stands before, with
// or after `b` of `groupB` in an archive ZraPack writes.
int ComparePackerOrder(Env& env, std::size_t groupA, const std::string& a, std::size_t groupB,
                       const std::string& b);

}  // namespace zra
