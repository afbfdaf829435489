// Path forms: expansion against the current folder and splitting into folder and name.
#pragma once

#include <string>
#include <string_view>

namespace platform {

// The path delimiter of this platform.
extern const char kPathDelimiter;

// `path` made absolute against the current folder at the time of the call, as the
// system's Env expands it (Env::FullPath). A trailing delimiter stays.
std::string ExpandFullPath(const std::string& path);
// The folder part of `path`, ending in its delimiter; empty when `path` has none.
std::string ExtractFilePath(const std::string& path);
// The part of `path` after its last delimiter.
std::string ExtractFileName(const std::string& path);

}  // namespace platform
