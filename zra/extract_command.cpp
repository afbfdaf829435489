// zra extract: entries written as files, each under its name only once complete.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <CLI/CLI.hpp>

#include "image_commands.h"
#include "output.h"
#include "read_commands.h"
#include "system_names.h"
#include "work_budget.h"
#include "zra/env.h"
#include "zra/error.h"
#include "zra/extract.h"
#include "zra/names.h"
#include "zra/pattern.h"
#include "zra/reader.h"
#include "zra/text.h"

namespace zra::cli {
namespace {

// Adds a separator only where one is needed: "out" and "a.txt" give "out/a.txt", and so do "out/"
// and "a.txt". An empty folder gives the bare name, since a leading slash would make it a path
// from the root. A backslash ends a folder only on Windows; elsewhere it is an ordinary character
// of a name.
std::string JoinPath(const std::string& folder, const std::string& name) {
  if (folder.empty()) return name;
  const char last = folder.back();
  if (last == '/' || (RunsOnWindows() && last == '\\')) return folder + name;
  return folder + "/" + name;
}

// Filled in by the command-line parser through the references that AddExtractCommand binds, so the
// object must outlive parsing; Extract only reads it.
struct ExtractOptions {
  std::string archive;
  std::vector<std::string> patterns;
  std::vector<std::string> excludes;
  std::string folder = ".";
  bool overwrite = false;
  bool skipExisting = false;
  bool lowercase = false;
  bool png = false;           // image entries as NAME.png
  bool allowOverlap = false;  // entries whose payloads overlap another's are written too
};

// Why writing `target` failed. A failure to read names the archive; any other file
// failure is the target's, whatever temporary name it had.
std::string WriteFailure(const ExtractOptions& options, const std::string& target, const Error& e) {
  if (e.code() != Errc::File) return Reason(e);
  if (e.path() == options.archive) return e.path() + ": " + Reason(e);
  return target + ": " + Reason(e);
}

// Extracts into the output folder, a failure to open it told as the command tells it.
FolderExtraction ExtractInto(Context& context, const ExtractOptions& options, const Reader& reader,
                             const std::vector<std::size_t>& chosen,
                             const FolderExtractOptions& into) {
  try {
    return ExtractToFolder(*context.env, reader, options.folder, chosen, into);
  } catch (const Error& e) {
    // Only file errors are blamed on the folder; errors of other kinds go on to the caller
    // unchanged.
    if (e.code() != Errc::File) throw;
    throw Failure(Exit::Failed, "cannot use folder " + options.folder + ": " + Reason(e));
  }
}

// Tells, in entry order, what became of one entry.
void Report(Context& context, const ExtractOptions& options, const Reader& reader,
            const ExtractedEntry& result) {
  const std::string label = EntryLabel(reader.entry(result.index), result.index);
  const std::string target = JoinPath(options.folder, result.name);
  // A note doesn't end the report: the outcome is still told below, and even an entry that was
  // written makes the run report Failed.
  if (!result.note.empty()) {
    Message(context, label + ": not converted to PNG: " + result.note);
    context.Report(Exit::Failed);
  }
  switch (result.outcome) {
    case ExtractOutcome::Written:
      break;
    case ExtractOutcome::Exists:
      // With --skip-existing this outcome is neither told nor counted as a failure.
      if (!options.skipExisting) {
        Message(context,
                QuotedName(Utf8ToCp1252(target)) + ": exists, not replaced (use --overwrite)");
        context.Report(Exit::Failed);
      }
      break;
    case ExtractOutcome::Refused: {
      std::string reason = result.reason;
      // The hint is added for an overlap alone, as the option lifts no other refusal.
      if (result.refusal == ExtractRefusal::Overlap) reason += " (--allow-overlap writes it)";
      Message(context, label + ": not extracted: " + reason);
      context.Report(Exit::Failed);
      break;
    }
    case ExtractOutcome::Damaged:
    case ExtractOutcome::Failed:
      // An error while placing the file concerns the target, so the message names that; any other
      // names the entry, with the error's reason if there is one and the result's own otherwise.
      if (result.placing && result.error) {
        Message(context,
                "cannot write " + QuotedName(Utf8ToCp1252(target)) + ": " + Reason(*result.error));
      } else {
        Message(context,
                label + ": not extracted: " +
                    (result.error ? WriteFailure(options, target, *result.error) : result.reason));
      }
      context.Report(Exit::Failed);
      break;
  }
}

void Extract(Context& context, const ExtractOptions& options) {
  Reader reader = OpenArchive(context, options.archive);
  reader.AllowOverlapping(options.allowOverlap);
  const std::vector<Entry>& entries = reader.entries();
  const Selection selection(options.patterns, options.excludes);
  const std::vector<std::size_t> chosen = SelectedEntries(reader, selection);
  // Returns or throws before the output folder is used. Patterns that match nothing in an archive
  // with entries are NoMatch, while an empty archive succeeds, with or without patterns.
  if (chosen.empty()) {
    if (!selection.empty() && !entries.empty()) {
      throw Failure(Exit::NoMatch, options.archive + ": no entry matches the patterns");
    }
    return;
  }
  // Shared by all conversions of this run, and declared before the options whose callback refers
  // to it, so that it outlives them.
  WorkBudget pngBudget(context.decodeBudget);
  FolderExtractOptions into;
  into.overwrite = options.overwrite;
  into.lowercase = options.lowercase;
  into.allowOverlap = options.allowOverlap;
  into.threads = Threads(context);
  if (options.png) {
    into.conversion.suffix = ".png";
    // An entry that is no image, or whose content can't be read, comes back with neither PNG nor
    // note; only an image that fails to decode or encode carries a note, which Report tells.
    into.conversion.convert = [&](std::size_t index) {
      PngVersion png = EntryAsPng(reader, index, pngBudget);
      ConvertedEntry converted;
      converted.converted = !png.png.empty();
      converted.content = std::move(png.png);
      converted.note = std::move(png.failure);
      // The share of the budget moves along with the PNG, so its memory stays counted until the
      // last owner of the converted entry lets go.
      converted.keep = std::make_shared<WorkBudget::Hold>(std::move(png.hold));
      return converted;
    };
  }
  std::uint64_t totalBytes = 0;
  // Sizes are signed, and a negative one counts as 0: sizes 100, -1 and 50 total 150. Cast
  // directly, -1 would become 18446744073709551615.
  for (std::size_t i : chosen)
    totalBytes += static_cast<std::uint64_t>(std::max(entries[i].size, 0));
  Progress progress(context, "extract", chosen.size(), totalBytes);
  // The result's index is the entry's place in the archive, not in the chosen list. The callback
  // returns true whatever the outcome, failures being recorded by Report.
  into.progress = [&](const ExtractedEntry& result) {
    progress.Advance(1, static_cast<std::uint64_t>(std::max(entries[result.index].size, 0)));
    Report(context, options, reader, result);
    return true;
  };
  // The returned summary isn't needed, since the callback has told each result. The callbacks
  // capture locals by reference, which holds because they are used only during this call.
  ExtractInto(context, options, reader, chosen, into);
}

}  // namespace

void AddExtractCommand(CLI::App& app, Context& context) {
  // Shared with the callback below, which keeps the options alive after this function returns;
  // parsing and the command itself come later. The context is captured by reference and must
  // outlive the app.
  auto options = std::make_shared<ExtractOptions>();
  CLI::App* sub =
      app.add_subcommand("extract", "Write every entry, or those matching the patterns, as files");
  sub->add_option("ARCHIVE", options->archive, "The archive")->required();
  AddSelectionOptions(*sub, options->patterns, options->excludes);
  sub->add_option("-C,--directory", options->folder, "Write into DIR (default: .)")
      ->type_name("DIR");
  auto* overwrite = sub->add_flag("--overwrite", options->overwrite, "Replace existing files");
  // The parser refuses this flag together with --overwrite, so Extract never sees both set.
  sub->add_flag("--skip-existing", options->skipExisting,
                "Keep existing files and say nothing of them")
      ->excludes(overwrite);
  sub->add_flag("--lowercase", options->lowercase, "Write lower-case file names");
  sub->add_flag("--png", options->png,
                "Write image entries (BMP, TGA, JPEG, DDS) as PNG files named NAME.png");
  sub->add_flag("--allow-overlap", options->allowOverlap,
                "Write entries whose payloads overlap another's too; refused otherwise");
  sub->callback([&context, options] { Extract(context, *options); });
}

}  // namespace zra::cli
