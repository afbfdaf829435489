// zra test: the header, every payload, stream, checksum, size and name checked.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include <CLI/CLI.hpp>

#include "output.h"
#include "read_commands.h"
#include "zra/error.h"
#include "zra/in_order.h"
#include "zra/names.h"
#include "zra/reader.h"

namespace zra::cli {
namespace {

using Json = nlohmann::ordered_json;

// Filled in when the command line is parsed, and read by Test when the subcommand's callback runs.
struct TestOptions {
  std::string archive;
  bool json = false;
};

// What the header says that the file contradicts, one text per finding.
std::vector<std::string> HeaderProblems(const Reader& reader) {
  std::vector<std::string> problems;
  if (!MagicIntact(reader.header())) problems.push_back("no TAVRINMAS10 magic");
  // What follows the directory is measured, not taken from the header. A file of 1000 bytes whose
  // data starts at 200 holds 800, so a DataSize of 900 is a finding, and so is one of 700.
  const std::int64_t held = reader.fileLength() - reader.dataStart();
  if (reader.header().DataSize != held) {
    problems.push_back("data size " + std::to_string(reader.header().DataSize) +
                       ", but the file holds " + std::to_string(held) +
                       " bytes after the directory");
  }
  return problems;
}

// Turns an Error or a lack of memory into the entry's verdict instead of letting it escape, so one
// bad entry doesn't end the test of the others. It only reads the reader and keeps its result in a
// local, as calls for different entries may run on several threads.
EntryVerdict CheckEntry(const Reader& reader, std::size_t index) {
  EntryVerdict verdict;
  const Entry& entry = reader.entry(index);
  try {
    // The reader's verdict on the payload's place and the name, then the content read
    // here, so that a failing read is told in the system's words.
    if (!entry.inside || entry.overlaps || !NameRefusal(entry.storedName).empty()) {
      verdict = reader.Check(index);
    } else {
      // The content isn't used here: a return without an exception is the good outcome, and
      // verdict then stays as it was constructed.
      reader.ReadContent(index, nullptr);
    }
  } catch (const Error& e) {
    verdict = {false, e.code(), Reason(e), e.fileError()};
  } catch (const std::bad_alloc& e) {
    verdict = {false, Errc::OutOfMemory, Reason(e), {}};
  }
  if (verdict.ok) {
    // The earlier name check used NameRefusal's default rules; this one uses those of the system
    // the program runs on, so the same archive may pass on one system and not on another. It runs
    // only for a verdict still ok, so that an earlier reason isn't overwritten.
    const std::string refusal = NameRefusal(reader.entry(index).storedName, SystemNameRules());
    if (!refusal.empty()) verdict = {false, Errc::Name, refusal, {}};
  }
  return verdict;
}

void Test(Context& context, const TestOptions& options) {
  // A missing magic doesn't stop the test here: HeaderProblems lists it as a finding, and the
  // entries are still checked.
  const Reader reader = OpenArchive(context, options.archive, Magic::Reported);
  const std::vector<std::string> headerProblems = HeaderProblems(reader);
  const std::vector<Entry>& entries = reader.entries();
  std::uint64_t totalBytes = 0;
  for (const Entry& e : entries) {
    // Advance below counts by the same rule, so the bytes done end at exactly this total.
    if (e.inside) totalBytes += static_cast<std::uint64_t>(e.packedSize);
  }

  // Findings are gathered and written after the run, header first, so that they don't mix with the
  // bar on a terminal.
  std::string text;
  for (const std::string& problem : headerProblems)
    text += "header: " + problem + "\n";
  Json verdicts = Json::array();
  std::size_t damaged = 0;
  {
    // The block ends the bar's life before any result is written, and its destructor erases the
    // line.
    Progress progress(context, "test", entries.size(), totalBytes);
    RunInOrder<EntryVerdict>(
        entries.size(), Threads(context), [&](std::size_t i) { return CheckEntry(reader, i); },
        [&](std::size_t i, EntryVerdict&& verdict) {
          // This callback changes the bar, the count, the text and the JSON array without a lock,
          // so it must run for one entry at a time.
          const Entry& e = entries[i];
          progress.Advance(1, e.inside ? static_cast<std::uint64_t>(e.packedSize) : 0);
          if (!verdict.ok) ++damaged;
          if (options.json) {
            Json item = EntryJson(e, i);
            item["ok"] = verdict.ok;
            if (!verdict.ok) item["reason"] = verdict.reason;
            verdicts.push_back(std::move(item));
          } else if (!verdict.ok) {
            text += EntryLabel(e, i) + ": " + verdict.reason + "\n";
          }
        });
  }
  if (options.json) {
    // JSON is printed even under -q, and it lists the sound entries too, while the text names only
    // the damaged ones.
    PrintJson(context, Json{{"header_ok", headerProblems.empty()},
                            {"header_problems", headerProblems},
                            {"entry_count", entries.size()},
                            {"damaged_count", damaged},
                            {"entries", std::move(verdicts)}});
  } else if (!context.quiet || damaged > 0 || !headerProblems.empty()) {
    // -q: silence, as for any quiet check, unless something is wrong.
    text += std::to_string(entries.size()) + (entries.size() == 1 ? " entry" : " entries") +
            " tested, ";
    // Two entries with one damaged and a bad header end as "2 entries tested, 1 damaged, header
    // damaged".
    text += damaged == 0 ? std::string("none damaged") : std::to_string(damaged) + " damaged";
    if (!headerProblems.empty()) text += ", header damaged";
    text += "\n";
    WriteOut(context, text);
  }
  // Damage is reported as a status rather than thrown, after the results are written. A header
  // problem alone is enough to fail the command.
  if (damaged > 0 || !headerProblems.empty()) context.Report(Exit::Failed);
}

}  // namespace

void AddTestCommand(CLI::App& app, Context& context) {
  // The callback runs after this function has returned, so its copy of the pointer keeps alive the
  // options that the parser fills. context is held by reference and must outlive the app's
  // parsing.
  auto options = std::make_shared<TestOptions>();
  CLI::App* sub =
      app.add_subcommand("test", "Check the directory, every payload, stream, checksum and size");
  sub->add_option("ARCHIVE", options->archive, "The archive")->required();
  sub->add_flag("--json", options->json, "Every entry's verdict as JSON");
  sub->callback([&context, options] { Test(context, *options); });
}

}  // namespace zra::cli
