// What the tool asks of the system about the names it writes; the name rule itself is
// the library's (zra/names.h).
#pragma once

#include <string>

#include "zra/env.h"

namespace zra::cli {

// Whether this program runs on Windows, whose rules for names and path separators apply.
bool RunsOnWindows();

// Whether the name `path` is the file `file`, or a link at it leads there: a file
// written to `path` would then take its place. False when nothing is there.
bool NamesFile(Env& env, const std::string& path, const FileIdentity& file);

}  // namespace zra::cli
