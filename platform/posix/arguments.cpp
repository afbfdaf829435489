/*
 * Takes the program's arguments and its own name from main's argv.
 */
#include "platform/arguments.h"

#include "zra/env.h"

namespace platform {

std::vector<std::string> Arguments(int argc, char** argv) {
  // With argc 0, argv + 1 would lie past the range's end.
  if (argc < 1) return {};
  return std::vector<std::string>(argv + 1, argv + argc);
}

std::string ModuleName(int argc, char** argv) {
  return argc < 1 ? std::string{} : zra::Env::Default().NameInPath(argv[0]);
}

}  // namespace platform
