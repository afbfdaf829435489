#include "commands.h"

namespace zra::cli {

void AddWriteCommands(CLI::App& /*app*/, Context& /*context*/) {}

}  // namespace zra::cli
