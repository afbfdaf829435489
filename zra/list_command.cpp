// zra list: the entries' names, one a line, or their facts as a table or JSON.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <CLI/CLI.hpp>

#include "image_commands.h"
#include "output.h"
#include "read_commands.h"
#include "work_budget.h"
#include "zra/format.h"
#include "zra/in_order.h"
#include "zra/pattern.h"
#include "zra/reader.h"

namespace zra::cli {
namespace {

using Json = nlohmann::ordered_json;

// Filled by CLI11 during parsing. The combinations that make no sense together are refused by the
// rules in AddListCommand, so List does not check them again.
struct ListOptions {
  std::string archive;
  std::vector<std::string> patterns;
  std::vector<std::string> excludes;
  bool longFormat = false;
  bool json = false;
  bool images = false;  // --images: every image entry's facts in the JSON
  bool nul = false;
};

// Packed size as a percentage of the unpacked size: 512 of 2048 gives "25.0%". A size of 0 or less
// gives "-", as there is nothing to divide by.
std::string Ratio(const Entry& e) {
  if (e.size <= 0) return "-";
  char text[32];
  std::snprintf(text, sizeof text, "%.1f%%",
                100.0 * static_cast<double>(e.packedSize) / static_cast<double>(e.size));
  return text;
}

// Appends `item` to `text` as one element of an array indented by `indent` spaces, as
// one indented document would print it.
void AppendElement(std::string& text, const Json& item, bool& first, const char* indent) {
  // The separator goes before an element, not after it, so the last one leaves no trailing comma.
  text += first ? "\n" : ",\n";
  text += indent;
  first = false;
  // Bytes that are not valid UTF-8 are replaced, where the default handler would throw halfway
  // through the output. Line breaks inside strings are escaped by the dump, so each newline met
  // here belongs to the layout and can take the indent after it.
  for (const char c : item.dump(2, ' ', false, Json::error_handler_t::replace)) {
    text.push_back(c);
    if (c == '\n') text += indent;
  }
}

// The listed entry's image facts, for --json --images: computed on every processor.
struct ListedImage {
  std::unique_ptr<Json> facts;  // held apart: the results move between threads
  std::string failure;
};

// Workers compute only the image facts; the items are built and written by the consumer on the
// calling thread. That is why `text` and `first` need no lock and the entries keep the order of
// `chosen`.
void ListJson(Context& context, const Reader& reader, const std::vector<std::size_t>& chosen,
              bool images) {
  // Printed entry by entry, as one indented object would print, so that memory stays
  // that of the directory however many entries there are.
  std::string text = "{\n  \"entry_count\": " + std::to_string(chosen.size()) +
                     ",\n  \"data_start\": " + std::to_string(reader.dataStart()) +
                     ",\n  \"entries\": [";
  bool first = true;
  // One budget for all jobs, so the limit covers the images being read at the same time together,
  // not each by itself.
  WorkBudget budget(context.decodeBudget);
  // Without images there is nothing worth sharing out, and one thread makes RunInOrder a plain
  // loop that starts no workers.
  RunInOrder<ListedImage>(
      chosen.size(), images ? Threads(context) : 1,
      [&](std::size_t k) {
        ListedImage listed;
        if (images) {
          listed.facts =
              std::make_unique<Json>(ImageFactsJson(reader, chosen[k], budget, listed.failure));
        }
        return listed;
      },
      [&](std::size_t k, ListedImage&& listed) {
        // `k` counts within the selection, `i` within the directory: with entries 4 and 9 chosen,
        // k = 1 is entry 9.
        const std::size_t i = chosen[k];
        const Entry& e = reader.entry(i);
        Json item = EntryJson(e, i);
        item["offset"] = e.offset;
        item["size"] = e.size;
        item["packed_size"] = e.packedSize;
        item["stored"] = e.stored();
        // With --images the key is present for every entry, null for one that is not an image. An
        // unreadable image is null too, and "image_error" tells the two apart when there is a
        // reason.
        if (images) {
          item["image"] = listed.facts ? std::move(*listed.facts) : Json(nullptr);
          if (!listed.failure.empty()) item["image_error"] = listed.failure;
        }
        AppendElement(text, item, first, "    ");
        // Written out in pieces of about 64 KiB. `first` stays false after the text is cleared, so
        // the commas carry on across pieces.
        if (text.size() > (1 << 16)) {
          WriteOut(context, text);
          text.clear();
        }
      });
  // With no element the bracket closes on the line it was opened on, giving "[]".
  text += first ? "]\n}\n" : "\n  ]\n}\n";
  WriteOut(context, text);
}

void List(Context& context, const ListOptions& options) {
  const Reader reader = OpenArchive(context, options.archive);
  const std::vector<Entry>& entries = reader.entries();
  const Selection selection(options.patterns, options.excludes);
  const std::vector<std::size_t> chosen = SelectedEntries(reader, selection);
  // Matching nothing is a failure when a selection was given and there was something to match; an
  // archive without entries just gives an empty list.
  if (chosen.empty() && !selection.empty() && !entries.empty()) {
    throw Failure(Exit::NoMatch, options.archive + ": no entry matches the patterns");
  }
  if (options.json) {
    ListJson(context, reader, chosen, options.images);
    return;
  }
  std::string text;
  if (options.longFormat) {
    char line[128];
    // The widths must stay equal to those of the rows below. The empty title stands over the
    // "stored" column.
    std::snprintf(line, sizeof line, "%-7s %10s %10s %6s %-6s  %s\n", "kind", "size", "packed",
                  "ratio", "", "name");
    text += line;
  }
  const char end = options.nul ? '\0' : '\n';
  for (const std::size_t i : chosen) {
    const Entry& e = entries[i];
    if (options.longFormat) {
      char line[128];
      // The name is appended separately, so its length is not bound by this buffer.
      std::snprintf(line, sizeof line, "%-7s %10d %10d %6s %-6s  ", KindText(e.kind).c_str(),
                    e.size, e.packedSize, Ratio(e).c_str(), e.stored() ? "stored" : "");
      text += line;
    }
    // -0 is for programs, which take every name as it is.
    text += options.nul ? e.name() : ShownName(context, e.storedName);
    text += options.longFormat ? '\n' : end;
    if (text.size() > (1 << 16)) {
      WriteOut(context, text);
      text.clear();
    }
  }
  WriteOut(context, text);
}

}  // namespace

// Declares the options and which of them go together, so that a bad combination is refused at
// parsing, before an archive is opened.
void AddListCommand(CLI::App& app, Context& context) {
  auto options = std::make_shared<ListOptions>();
  CLI::App* sub = app.add_subcommand("list", "List the entries' names, one a line");
  sub->add_option("ARCHIVE", options->archive, "The archive")->required();
  auto* longFormat = sub->add_flag("-l,--long", options->longFormat,
                                   "Also kind, size, packed size, ratio and \"stored\"");
  AddSelectionOptions(*sub, options->patterns, options->excludes);
  auto* json = sub->add_flag("--json", options->json, "One JSON object, in directory order");
  sub->add_flag("--images", options->images,
                "With --json, every image's format, width, height, mip levels and alpha "
                "(reads each image's header)")
      ->needs(json);
  sub->add_flag("-0,--null", options->nul, "End each name with a NUL instead of a newline")
      ->excludes(longFormat)
      ->excludes(json);
  // Stated here because `json` does not exist yet where --long is added.
  longFormat->excludes(json);
  sub->callback([&context, options] { List(context, *options); });
}

}  // namespace zra::cli
