/*
 * Runs RunZraPack on the gathered arguments inside RunReported, whose result becomes the exit
 * status.
 */
#include "packer/packer.h"
#include "platform/arguments.h"
#include "platform/failure.h"

int main(int argc, char** argv) {
  std::vector<std::string> args = platform::Arguments(argc, argv);
  return platform::RunReported(platform::ModuleName(argc, argv), [&] { packer::RunZraPack(args); });
}
