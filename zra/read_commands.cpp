// The commands that read archives (list, info, extract, cat, test and diff, one file
// each), what they share, and the options every selecting command takes.
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "commands.h"
#include "output.h"
#include "read_commands.h"
#include "zra/format.h"
#include "zra/reader.h"

namespace zra::cli {

std::string KindText(std::int32_t kind) {
  const std::string_view label = KindLabel(kind);
  return label.empty() ? std::to_string(kind) : std::string(label);
}

// The facts every command's JSON gives of an entry: its place, name, kind and label.
nlohmann::ordered_json EntryJson(const Entry& e, std::size_t index) {
  return nlohmann::ordered_json{
      {"index", index}, {"name", e.name()}, {"kind", e.kind}, {"label", KindLabel(e.kind)}};
}

// The magic text and the zeros after it, as every archive's header holds them.
bool MagicIntact(const ArchiveHeader& header) {
  return HasMagic(header) && std::all_of(header.Magic.begin() + kMagicText.size(),
                                         header.Magic.end(), [](std::uint8_t b) { return b == 0; });
}

std::vector<std::size_t> SelectedEntries(const Reader& reader, const Selection& selection) {
  const std::vector<Entry>& entries = reader.entries();
  std::vector<std::size_t> chosen;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (selection.Selects(entries[i].storedName)) chosen.push_back(i);
  }
  return chosen;
}

CLI::Option* AddListPositional(CLI::App& sub, const std::string& name,
                               std::vector<std::string>& values, const std::string& description) {
  // CLI11 reads a list value written [a,b] as the values a and b, which made "[]" no
  // pattern at all (every entry) and "[ab]" the pattern "ab". With that syntax off, a
  // positional takes more arguments only while it has fewer than it expects: it expects
  // as many as a list may hold, and gets every argument as typed.
  constexpr int kAny = CLI::detail::expected_max_vector_size;
  return sub.add_option(name, values, description)
      ->expected(kAny, kAny)
      ->allow_extra_args(false)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
}

void AddSelectionOptions(CLI::App& sub, std::vector<std::string>& patterns,
                         std::vector<std::string>& excludes) {
  AddListPositional(sub, "PATTERN", patterns,
                    "Only entries whose names match one of these shell patterns (* ? [...]), "
                    "case ignored");
  sub.add_option("-x,--exclude", excludes, "Leave out entries matching PATTERN (repeatable)")
      ->type_name("PATTERN")
      ->expected(1)
      ->allow_extra_args(false)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
}

void AddReadCommands(CLI::App& app, Context& context) {
  AddListCommand(app, context);
  AddInfoCommand(app, context);
  AddExtractCommand(app, context);
  AddCatCommand(app, context);
  AddTestCommand(app, context);
  AddDiffCommand(app, context);
}

}  // namespace zra::cli
