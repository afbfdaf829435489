/*
 * Prepares the standard streams, or exits with 1, then runs the unpacker on the arguments and
 * returns RunReported's status.
 */
#include "platform/arguments.h"
#include "platform/failure.h"
#include "platform/process.h"
#include "unpacker.h"

int main(int argc, char** argv) {
  if (!platform::PrepareStandardStreams()) return 1;
  std::vector<std::string> args = platform::Arguments(argc, argv);
  return platform::RunReported(platform::ModuleName(argc, argv),
                               [&] { unpacker::RunZraUnpack(args); });
}
