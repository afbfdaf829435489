// The folder operations ZraPack's scan still needs. Every failure raises a FileFailure
// carrying the Windows error code of the table in failure.h.
#pragma once

#include <string>
#include <vector>

namespace platform {

bool TryChangeDirectory(const std::string& path);

// For each of `patterns` ("*.bmp": any name ending in ".bmp", ASCII case ignored), the
// names in the current folder that match it and are files, or links to files, in no
// particular order. Where the system allows, the folder is read once for all patterns.
std::vector<std::vector<std::string>> FindFiles(const std::vector<std::string>& patterns);

}  // namespace platform
