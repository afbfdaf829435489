// Path forms: expansion against the current folder and splitting into folder and name.
#pragma once

#include <string>
#include <string_view>

namespace platform {

// The path delimiter of this platform.
extern const char kPathDelimiter;

// `path` made absolute against the current folder at the time of the call, with ".",
// ".." and repeated delimiters collapsed lexically; links are not resolved. A trailing
// delimiter stays. A name Windows can't expand (one of only spaces) names no file and
// is returned as it is.
std::string ExpandFullPath(const std::string& path);
// The folder part of `path`, ending in its delimiter; empty when `path` has none.
std::string ExtractFilePath(const std::string& path);
// The part of `path` after its last delimiter.
std::string ExtractFileName(const std::string& path);
// `path` without one trailing delimiter, if it has one.
std::string RemoveTrailingDelimiter(const std::string& path);

}  // namespace platform
