// The names extract writes files under. Which stored names it may write is the
// library's NameRefusal (zra/format.h), with the rules of the system it runs on.
#pragma once

#include <string>
#include <string_view>

namespace zra::cli {

// The rules of the system this program runs on.
bool RunsOnWindows();

// The path made absolute and plain, for telling whether two paths name one file.
std::string Canonical(const std::string& path);

// The file name extract writes for a stored name: UTF-8, letters a-z upper-cased as
// stored, or with `lowercase` A-Z lower-cased.
std::string OutputName(std::string_view storedName, bool lowercase);

}  // namespace zra::cli
