// The one mapping from the system's errno values to the Windows error codes that the
// programs' file failures are told by.
#pragma once

#include <string>

namespace platform {

// The Windows code for `err`. ENOENT means "file not found" (2) only when the folder
// that would hold `path` exists, else "path not found" (3); without a path it is 2.
int CodeFromErrno(int err, const std::string& path = {});

}  // namespace platform
