// The names extract writes files under. Which stored names it may write is the
// library's NameRefusal (zra/format.h), with the rules of the system it runs on.
#pragma once

#include <string>
#include <string_view>

#include "zra/env.h"

namespace zra::cli {

// The rules of the system this program runs on.
bool RunsOnWindows();

// Whether the name `path` is the file `file`, or a link at it leads there: a file
// written to `path` would then take its place. False when nothing is there.
bool NamesFile(Env& env, const std::string& path, const FileIdentity& file);

// The file name extract writes for a stored name: UTF-8, letters a-z upper-cased as
// stored, or with `lowercase` A-Z lower-cased.
std::string OutputName(std::string_view storedName, bool lowercase);

}  // namespace zra::cli
