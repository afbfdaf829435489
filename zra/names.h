// Which stored names extract may write as files, and the names it writes them under.
#pragma once

#include <string>
#include <string_view>

#include "zra/env.h"

namespace zra::cli {

// Why the stored (Windows-1252) name can't be a file's name inside the output folder,
// or "" when it can. Refused everywhere, since archives travel between systems: empty,
// a path separator, a drive designator, "." and "..". With `windowsRules` also the
// device names (CON, NUL, COM1, LPT1, ... with or without an extension) and a name
// ending in a dot or a space, which Windows would silently change, and the characters
// Windows forbids in a name (< > " | ? * and the controls below 0x20).
std::string NameRefusal(std::string_view storedName, bool windowsRules);

// The rules of the system this program runs on.
bool RunsOnWindows();

// The path made absolute and plain, for telling whether two paths name one file.
std::string Canonical(const std::string& path);

// Whether the name `path` is the file `file`, or a link at it leads there: a file
// written to `path` would then take its place. False when nothing is there.
bool NamesFile(Env& env, const std::string& path, const FileIdentity& file);

// The file name extract writes for a stored name: UTF-8, letters a-z upper-cased as
// stored, or with `lowercase` A-Z lower-cased.
std::string OutputName(std::string_view storedName, bool lowercase);

}  // namespace zra::cli
