// The command line of the running program.
#pragma once

#include <string>
#include <vector>

namespace platform {

// The program's arguments after its name, as UTF-8, from main's `argc` and `argv`, or
// from the system's own command line where main's are in another encoding (Windows).
std::vector<std::string> Arguments(int argc, char** argv);
// The running program's file name without its folder, as the failure report shows it.
std::string ModuleName(int argc, char** argv);

}  // namespace platform
