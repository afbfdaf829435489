// What the commands that read archives share, and the one registration each has.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "commands.h"
#include "zra/format.h"
#include "zra/pattern.h"
#include "zra/reader.h"

namespace zra::cli {

// An entry kind's label, or its number when it has none.
std::string KindText(std::int32_t kind);

// The facts every command's JSON gives of an entry: its place, name, kind and label.
nlohmann::ordered_json EntryJson(const Entry& e, std::size_t index);

// The magic text and the zeros after it, as every archive's header holds them.
bool MagicIntact(const ArchiveHeader& header);

// The indexes of the entries `selection` selects, in directory order.
std::vector<std::size_t> SelectedEntries(const Reader& reader, const Selection& selection);

// Each adds one subcommand; AddReadCommands calls them in the order --help lists them.
void AddListCommand(CLI::App& app, Context& context);
void AddInfoCommand(CLI::App& app, Context& context);
void AddExtractCommand(CLI::App& app, Context& context);
void AddCatCommand(CLI::App& app, Context& context);
void AddTestCommand(CLI::App& app, Context& context);
void AddDiffCommand(CLI::App& app, Context& context);

}  // namespace zra::cli
