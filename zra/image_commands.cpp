#include "commands.h"

namespace zra::cli {

void AddImageCommands(CLI::App& /*app*/, Context& /*context*/) {}

}  // namespace zra::cli
