// The zra application: parses the command line, runs one command, and turns every
// failure into a "zra: " message and an exit status.
#pragma once

#include <string>
#include <vector>

#include "commands.h"

namespace zra::cli {

// The program: prepares the process (standard streams, SIGPIPE), reads the arguments
// and runs them against the system's file system. Returns the exit status.
int Main(int argc, char** argv);

// Runs `arguments` (the program's name first) against `context`; prints nothing
// outside context.out and context.err. Returns the exit status.
int Run(const std::vector<std::string>& arguments, Context& context);

}  // namespace zra::cli
