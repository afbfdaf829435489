// zra info: entries per kind, sizes, the data area and what lies beyond it.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <string>

#include <CLI/CLI.hpp>

#include "image_commands.h"
#include "output.h"
#include "read_commands.h"
#include "zra/format.h"
#include "zra/reader.h"

namespace zra::cli {
namespace {

using Json = nlohmann::ordered_json;

// CLI11 fills these while parsing and Info reads them afterwards. An empty `name` means the whole
// archive is described.
struct InfoOptions {
  std::string archive;
  std::string name;  // one entry's facts instead of the archive's
  bool json = false;
};

// What the directory says of the archive as a whole.
struct Totals {
  // Ordered by kind number, so text and JSON list the kinds in ascending order whatever order the
  // directory has.
  std::map<std::int32_t, std::uint64_t> perKind;  // entries of each kind
  std::int64_t size = 0;
  std::int64_t packed = 0;
  std::int64_t dataEnd = 0;   // where the last payload inside the file ends
  std::uint64_t outside = 0;  // payloads that reach outside the file
};

// Gathers in one pass what both printers show, so text and JSON agree on the figures.
Totals SumEntries(const Reader& reader) {
  Totals totals;
  // Starting at the data area's start, not at 0, gives an archive with no payload inside the file
  // an empty data area, and the whole rest of the file then counts as beyond it.
  totals.dataEnd = reader.dataStart();
  for (const Entry& e : reader.entries()) {
    ++totals.perKind[e.kind];
    // A negative size in a damaged entry counts as 0 instead of lowering the total. The sums are
    // 64-bit because many 32-bit sizes can add up past 32 bits.
    totals.size += std::max(e.size, 0);
    totals.packed += std::max(e.packedSize, 0);
    if (e.inside) {
      // The maximum is kept because payloads need not lie in directory order: with payloads at 400
      // (50 bytes) and then at 100 (300 bytes), the end stays 450. Payloads reaching outside are
      // left out, or the end could pass the file length and make the bytes beyond the data
      // negative.
      totals.dataEnd = std::max(totals.dataEnd, e.position + e.packedSize);
    } else {
      ++totals.outside;
    }
  }
  return totals;
}

// Every key is printed whatever its value, zeros included, so a program need not test for missing
// ones; the text form drops lines that have nothing to tell.
void PrintInfoJson(Context& context, const Reader& reader, const Totals& totals, bool magicOk) {
  Json kinds = Json::array();
  for (const auto& [kind, count] : totals.perKind) {
    kinds.push_back({{"kind", kind}, {"label", KindLabel(kind)}, {"entry_count", count}});
  }
  PrintJson(context, Json{{"entry_count", reader.entries().size()},
                          {"kinds", std::move(kinds)},
                          {"size", totals.size},
                          {"packed_size", totals.packed},
                          {"file_length", reader.fileLength()},
                          {"data_start", reader.dataStart()},
                          {"data_end", totals.dataEnd},
                          {"stated_data_size", reader.header().DataSize},
                          {"magic_ok", magicOk},
                          {"bytes_beyond_data", reader.fileLength() - totals.dataEnd},
                          {"outside_count", totals.outside},
                          {"all_inside", totals.outside == 0},
                          {"overlapping_count", reader.overlapping()}});
}

void PrintInfoText(Context& context, const Reader& reader, const Totals& totals) {
  std::string text = "entries:          " + std::to_string(reader.entries().size()) + "\n";
  for (const auto& [kind, count] : totals.perKind) {
    char line[64];
    // Two spaces and a 16-wide label put the count in column 18, where the values of the other
    // lines start. The cast makes the argument match %llu on platforms where a 64-bit count is
    // another type.
    std::snprintf(line, sizeof line, "  %-16s%llu\n", KindText(kind).c_str(),
                  static_cast<unsigned long long>(count));
    text += line;
  }
  // The cast to unsigned relies on SumEntries having added no negative sizes.
  auto sized = [](std::int64_t bytes) {
    return std::to_string(bytes) + " (" + HumanSize(static_cast<std::uint64_t>(bytes)) + ")";
  };
  text += "size:             " + sized(totals.size) + "\n";
  text += "packed size:      " + sized(totals.packed);
  // No ratio is given for a total of 0, which would divide by zero. 250 packed bytes of 1000 add
  // ", 25.0%".
  if (totals.size > 0) {
    char ratio[32];
    std::snprintf(ratio, sizeof ratio, ", %.1f%%",
                  100.0 * static_cast<double>(totals.packed) / static_cast<double>(totals.size));
    text += ratio;
  }
  text += "\n";
  text += "file length:      " + std::to_string(reader.fileLength()) + "\n";
  text += "data area:        " + std::to_string(reader.dataStart()) + " to " +
          std::to_string(totals.dataEnd) + "\n";
  text += "beyond the data:  " + std::to_string(reader.fileLength() - totals.dataEnd) + " bytes\n";
  // The header's data size is counted from the start of the data area and shown when it disagrees
  // with the file's length: a start of 100 and a size of 900 end at 1000, so a file of 1200 bytes
  // gets the line.
  const std::int64_t statedEnd = reader.dataStart() + reader.header().DataSize;
  if (statedEnd != reader.fileLength()) {
    text += "header data size: " + std::to_string(reader.header().DataSize) + ", ends at " +
            std::to_string(statedEnd) + "\n";
  }
  text += "payloads:         ";
  text += totals.outside == 0 ? std::string("all inside the file")
                              : std::to_string(totals.outside) + " reach outside the file";
  text += "\n";
  if (reader.overlapping() > 0) {
    text += "overlapping:      " + std::to_string(reader.overlapping()) +
            " payloads share bytes with another's\n";
  }
  WriteOut(context, text);
}

void Info(Context& context, const InfoOptions& options) {
  // Read all the same: info is where a user looks at what a file holds.
  const Reader reader = OpenArchive(context, options.archive, Magic::Reported);
  const bool magicOk = MagicIntact(reader.header());
  if (!magicOk) {
    Message(context,
            options.archive + ": no TAVRINMAS10 magic: not an archive, or its header is damaged");
    // Reported instead of thrown, so that the facts still get printed after the message.
    context.Report(Exit::Failed);
  }
  // This comes after the magic check, so a damaged header is also reported when one entry is asked
  // for.
  if (!options.name.empty()) {
    EntryInfo(context, reader, options.archive, options.name, options.json);
    return;
  }
  const Totals totals = SumEntries(reader);
  if (options.json) {
    PrintInfoJson(context, reader, totals, magicOk);
  } else {
    PrintInfoText(context, reader, totals);
  }
}

}  // namespace

// The callback holds the shared pointer by value because the options are filled and read after
// this function has returned. `context` is held by reference and must outlive the parsing.
void AddInfoCommand(CLI::App& app, Context& context) {
  auto options = std::make_shared<InfoOptions>();
  CLI::App* sub =
      app.add_subcommand("info", "Entries per kind, sizes, the data area and what lies beyond it");
  sub->add_option("ARCHIVE", options->archive, "The archive")->required();
  sub->add_option("NAME", options->name,
                  "One entry's facts instead, case ignored; an image's format, size, mip "
                  "levels and alpha");
  sub->add_flag("--json", options->json, "One JSON object");
  sub->callback([&context, options] { Info(context, *options); });
}

}  // namespace zra::cli
