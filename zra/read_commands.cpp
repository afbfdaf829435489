#include <CLI/CLI.hpp>

#include "commands.h"
#include "output.h"

namespace zra::cli {

void AddReadCommands(CLI::App& app, Context& context) {
  (void)app;
  (void)context;
}

}  // namespace zra::cli
