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

struct InfoOptions {
  std::string archive;
  std::string name;  // one entry's facts instead of the archive's
  bool json = false;
};

void Info(Context& context, const InfoOptions& options) {
  // Read all the same: info is where a user looks at what a file holds.
  const Reader reader = OpenArchive(context, options.archive, Magic::Reported);
  const bool magicOk = MagicIntact(reader.header());
  if (!magicOk) {
    Message(context,
            options.archive + ": no TAVRINMAS10 magic: not an archive, or its header is damaged");
    context.Report(Exit::Differences);
  }
  if (!options.name.empty()) {
    EntryInfo(context, reader, options.archive, options.name, options.json);
    return;
  }
  std::map<std::int32_t, std::uint64_t> perKind;
  std::int64_t size = 0;
  std::int64_t packed = 0;
  std::int64_t dataEnd = reader.dataStart();
  std::uint64_t outside = 0;
  for (const Entry& e : reader.entries()) {
    ++perKind[e.kind];
    size += std::max(e.size, 0);
    packed += std::max(e.packedSize, 0);
    if (e.inside) {
      dataEnd = std::max(dataEnd, e.position + e.packedSize);
    } else {
      ++outside;
    }
  }
  const std::int64_t beyond = reader.fileLength() - dataEnd;
  const std::int64_t statedEnd = reader.dataStart() + reader.header().DataSize;
  if (options.json) {
    Json kinds = Json::array();
    for (const auto& [kind, count] : perKind) {
      kinds.push_back({{"kind", kind}, {"label", KindLabel(kind)}, {"entry_count", count}});
    }
    PrintJson(context, Json{{"entry_count", reader.entries().size()},
                            {"kinds", std::move(kinds)},
                            {"size", size},
                            {"packed_size", packed},
                            {"file_length", reader.fileLength()},
                            {"data_start", reader.dataStart()},
                            {"data_end", dataEnd},
                            {"stated_data_size", reader.header().DataSize},
                            {"magic_ok", magicOk},
                            {"bytes_beyond_data", beyond},
                            {"outside_count", outside},
                            {"all_inside", outside == 0},
                            {"overlapping_count", reader.overlapping()}});
    return;
  }
  std::string text = "entries:          " + std::to_string(reader.entries().size()) + "\n";
  for (const auto& [kind, count] : perKind) {
    char line[64];
    std::snprintf(line, sizeof line, "  %-16s%llu\n", KindText(kind).c_str(),
                  static_cast<unsigned long long>(count));
    text += line;
  }
  auto sized = [](std::int64_t bytes) {
    return std::to_string(bytes) + " (" + HumanSize(static_cast<std::uint64_t>(bytes)) + ")";
  };
  text += "size:             " + sized(size) + "\n";
  text += "packed size:      " + sized(packed);
  if (size > 0) {
    char ratio[32];
    std::snprintf(ratio, sizeof ratio, ", %.1f%%",
                  100.0 * static_cast<double>(packed) / static_cast<double>(size));
    text += ratio;
  }
  text += "\n";
  text += "file length:      " + std::to_string(reader.fileLength()) + "\n";
  text += "data area:        " + std::to_string(reader.dataStart()) + " to " +
          std::to_string(dataEnd) + "\n";
  text += "beyond the data:  " + std::to_string(beyond) + " bytes\n";
  if (statedEnd != reader.fileLength()) {
    text += "header data size: " + std::to_string(reader.header().DataSize) + ", ends at " +
            std::to_string(statedEnd) + "\n";
  }
  text += "payloads:         ";
  text += outside == 0 ? std::string("all inside the file")
                       : std::to_string(outside) + " reach outside the file";
  text += "\n";
  if (reader.overlapping() > 0) {
    text += "overlapping:      " + std::to_string(reader.overlapping()) +
            " payloads share bytes with another's\n";
  }
  WriteOut(context, text);
}

}  // namespace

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
