#include "platform/arguments.h"
#include "platform/failure.h"
#include "unpacker/unpacker.h"

int main(int argc, char** argv) {
  std::vector<std::string> args = platform::Arguments(argc, argv);
  return platform::RunReported(platform::ModuleName(argc, argv),
                               [&] { unpacker::RunZraUnpack(args); });
}
