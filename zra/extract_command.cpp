// zra extract: entries written as files, each under its name only once complete.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <new>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <CLI/CLI.hpp>

#include "image_commands.h"
#include "in_order.h"
#include "output.h"
#include "read_commands.h"
#include "system_names.h"
#include "work_budget.h"
#include "zra/env.h"
#include "zra/error.h"
#include "zra/names.h"
#include "zra/pattern.h"
#include "zra/reader.h"
#include "zra/text.h"

namespace zra::cli {
namespace {

std::string JoinPath(const std::string& folder, const std::string& name) {
  if (folder.empty()) return name;
  const char last = folder.back();
  if (last == '/' || (RunsOnWindows() && last == '\\')) return folder + name;
  return folder + "/" + name;
}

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

struct Extracted {
  enum class Outcome {
    Temporary,  // complete under tempName, for the consumer to rename
    InPlace,    // complete under its name, put there by the job
    Refused,
    Exists,
    Failed,
  };
  Outcome outcome = Outcome::Failed;
  std::string name;      // the file's name in the output folder
  std::string target;    // the same with the folder, for messages
  std::string tempName;  // Temporary: the complete file, to be renamed to name
  std::string reason;    // Refused, Failed
  std::string note;      // an image written as it is, not as PNG: why
};

// Content is written in pieces of up to this many bytes.
constexpr std::size_t kWriteBlock = std::size_t{1} << 20;

// What every job of one extraction shares.
struct ExtractJob {
  const Reader& reader;
  const ExtractOptions& options;
  Folder& folder;        // opened once: a link put in its place later changes nothing
  FileIdentity archive;  // for telling the archive under any of its names
  // Per chosen entry: true when no other chosen entry writes a name that a case-blind
  // file system takes for the same, so its job may put the file in place itself.
  std::vector<bool> ownName;
  WorkBudget* pngBudget = nullptr;  // --png: shared by every job's decoding
};

// Why nothing may be written under `name` of the output folder, or "". Without
// --overwrite an entry of any kind there is kept: `exists` says so.
std::string TargetRefusal(const ExtractJob& job, const std::string& name, bool& exists) {
  const NameFacts facts = job.folder.Look(name);
  exists = facts.type != NameType::None;
  // The archive under another name, through a hard link, a link, or a linked folder.
  if (facts.identity.SameFileAs(job.archive) || facts.reached.SameFileAs(job.archive)) {
    return "would replace the archive itself";
  }
  if (facts.type == NameType::Folder && job.options.overwrite) return "a folder has that name";
  return "";
}

// Why entry `index` is not even read, or "": a name the system refuses, or a payload
// behind another entry too. One payload behind many entries is a crafted archive: its
// copies are refused before any is inflated.
std::string RefusalBeforeReading(const ExtractJob& job, const Entry& entry) {
  std::string reason = NameRefusal(entry.storedName, SystemNameRules());
  if (reason.empty() && entry.overlaps && !job.options.allowOverlap) {
    reason = "payload overlaps entry " + std::to_string(*entry.overlaps) +
             " (--allow-overlap writes it)";
  }
  return reason;
}

// Writes entry `index`'s content, or its PNG version when it has one, to `file`.
// Inflated pieces are gathered into large writes: most files take one.
void WriteContent(const Reader& reader, std::size_t index, const PngVersion& png,
                  WritableFile& file) {
  if (!png.png.empty()) {
    file.Append(png.png.data(), png.png.size());
    return;
  }
  Bytes pending;
  reader.ReadContent(index, [&](const std::uint8_t* data, std::size_t length) {
    if (pending.size() + length > kWriteBlock && !pending.empty()) {
      file.Append(pending.data(), pending.size());
      pending.clear();
    }
    if (length >= kWriteBlock) {
      file.Append(data, length);
    } else {
      pending.insert(pending.end(), data, data + length);
    }
  });
  if (!pending.empty()) file.Append(pending.data(), pending.size());
}

// Writes a complete file under a temporary name of `folder`, kept in `tempName`;
// nothing is left behind when it fails.
void WriteTemporary(Folder& folder, const std::string& name, std::string& tempName,
                    const std::function<void(WritableFile&)>& write) {
  std::unique_ptr<WritableFile> file = folder.CreateTemporary(name, tempName);
  try {
    write(*file);
    file->Close();
  } catch (...) {
    file.reset();
    folder.Remove(tempName);
    throw;
  }
}

// Why writing `target` failed. A failure to read names the archive; any other file
// failure is the target's, whatever temporary name it had.
std::string WriteFailure(const ExtractJob& job, const std::string& target, const Error& e) {
  if (e.code() != Errc::File) return Reason(e);
  if (e.path() == job.options.archive) return e.path() + ": " + Reason(e);
  return target + ": " + Reason(e);
}

// Writes entry `index` so that it takes its name only complete. A job whose name is its
// own puts the file in place; the others leave it under a temporary name for the
// consumer, which renames in entry order, so that which entry wins a name is the same
// on any number of processors.
Extracted WriteEntryFile(const ExtractJob& job, std::size_t index, bool ownName) {
  Extracted result;
  const Entry& entry = job.reader.entry(index);
  result.reason = RefusalBeforeReading(job, entry);
  if (!result.reason.empty()) {
    result.outcome = Extracted::Outcome::Refused;
    return result;
  }
  std::string name = FileNameOf(entry.storedName, job.options.lowercase);
  PngVersion png;
  if (job.options.png) png = EntryAsPng(job.reader, index, *job.pngBudget);
  if (!png.png.empty()) name += ".png";
  result.note = png.failure;
  result.name = name;
  result.target = JoinPath(job.options.folder, name);
  const auto writeContent = [&](WritableFile& file) { WriteContent(job.reader, index, png, file); };
  // Extracted files are not synced one by one, as no extractor does: a power cut costs
  // a rerun, never a partial file under an entry's name.
  try {
    bool exists = false;
    result.reason = TargetRefusal(job, name, exists);
    if (!result.reason.empty()) {
      result.outcome = Extracted::Outcome::Refused;
      return result;
    }
    // There before this run, or an earlier entry of the same name took it: nothing in
    // this run gives the name up again.
    if (exists && !job.options.overwrite) {
      result.outcome = Extracted::Outcome::Exists;
      return result;
    }
    if (ownName) {
      if (!job.folder.WriteNewFile(name, job.options.overwrite, writeContent)) {
        result.outcome = Extracted::Outcome::Exists;
        return result;
      }
    } else {
      // Whether a file will be there depends on the earlier entries of the name: the
      // consumer decides, when they are done.
      WriteTemporary(job.folder, name, result.tempName, writeContent);
    }
  } catch (const Error& e) {
    result.outcome = Extracted::Outcome::Failed;
    result.tempName.clear();
    result.reason = WriteFailure(job, result.target, e);
    return result;
  } catch (const std::bad_alloc&) {
    result.outcome = Extracted::Outcome::Failed;
    result.tempName.clear();
    result.reason = "out of memory";
    return result;
  }
  result.outcome = ownName ? Extracted::Outcome::InPlace : Extracted::Outcome::Temporary;
  return result;
}

// Per chosen entry: whether no other chosen entry writes a name that a case-blind file
// system takes for the same.
std::vector<bool> OwnNames(const std::vector<Entry>& entries,
                           const std::vector<std::size_t>& chosen, bool png) {
  std::unordered_map<std::string, std::size_t> uses;
  std::vector<std::string> folded(chosen.size());
  for (std::size_t k = 0; k < chosen.size(); ++k) {
    folded[k] = FoldedName(entries[chosen[k]].storedName);
    // NAME and NAME.png may both be written as NAME.png with --png.
    if (png && folded[k].size() > 4 && folded[k].compare(folded[k].size() - 4, 4, ".png") == 0) {
      folded[k].resize(folded[k].size() - 4);
    }
    ++uses[folded[k]];
  }
  std::vector<bool> own(chosen.size());
  for (std::size_t k = 0; k < chosen.size(); ++k)
    own[k] = uses[folded[k]] == 1;
  return own;
}

// The output folder, opened once, as every name after is looked up in it.
std::unique_ptr<Folder> OpenOutputFolder(Env& env, const std::string& path) {
  std::unique_ptr<Folder> folder;
  try {
    folder = env.OpenFolder(path);
  } catch (const Error& e) {
    throw Failure(Exit::Failed, "cannot use folder " + path + ": " + Reason(e));
  }
  folder->RemoveStaleTemporaries();
  return folder;
}

// On the consumer, in entry order: gives a file left under a temporary name its own,
// and tells what became of entry `index`.
void PlaceAndReport(Context& context, const ExtractJob& job, bool ownName, std::size_t index,
                    Extracted& result) {
  const ExtractOptions& options = job.options;
  Folder& folder = job.folder;
  const Entry& entry = job.reader.entry(index);
  if (!result.note.empty()) {
    Message(context, EntryLabel(entry, index) + ": not converted to PNG: " + result.note);
    context.Report(Exit::Failed);
  }
  auto taken = [&] {
    try {
      return folder.Look(result.name).type != NameType::None;
    } catch (const Error&) {
      return false;
    }
  };
  if (!ownName && !options.overwrite && result.outcome == Extracted::Outcome::Failed &&
      !result.name.empty() && taken()) {
    // There before this run, or an earlier entry of the same name took it: one
    // processor would never have read this entry.
    result.outcome = Extracted::Outcome::Exists;
  }
  if (result.outcome == Extracted::Outcome::Temporary) {
    try {
      if (!folder.Rename(result.tempName, result.name, options.overwrite)) {
        folder.Remove(result.tempName);
        result.outcome = Extracted::Outcome::Exists;
      }
    } catch (const Error& e) {
      folder.Remove(result.tempName);
      Message(context,
              "cannot write " + QuotedName(Utf8ToCp1252(result.target)) + ": " + Reason(e));
      context.Report(Exit::Failed);
    }
  }
  switch (result.outcome) {
    case Extracted::Outcome::InPlace:
    case Extracted::Outcome::Temporary:
      break;
    case Extracted::Outcome::Exists:
      if (!options.skipExisting) {
        Message(context, QuotedName(Utf8ToCp1252(result.target)) +
                             ": exists, not replaced (use --overwrite)");
        context.Report(Exit::Failed);
      }
      break;
    case Extracted::Outcome::Refused:
    case Extracted::Outcome::Failed:
      Message(context, EntryLabel(entry, index) + ": not extracted: " + result.reason);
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
  if (chosen.empty()) {
    if (!selection.empty() && !entries.empty()) {
      throw Failure(Exit::NoMatch, options.archive + ": no entry matches the patterns");
    }
    return;
  }
  const std::unique_ptr<Folder> folder = OpenOutputFolder(*context.env, options.folder);
  WorkBudget pngBudget(context.decodeBudget);
  ExtractJob job{reader, options, *folder, reader.file().Identity(), {}};
  job.pngBudget = &pngBudget;
  job.ownName = OwnNames(entries, chosen, options.png);

  std::uint64_t totalBytes = 0;
  for (std::size_t i : chosen)
    totalBytes += static_cast<std::uint64_t>(std::max(entries[i].size, 0));
  Progress progress(context, "extract", chosen.size(), totalBytes);
  RunInOrder<Extracted>(
      chosen.size(), Threads(context),
      [&](std::size_t k) { return WriteEntryFile(job, chosen[k], job.ownName[k]); },
      [&](std::size_t k, Extracted&& result) {
        progress.Advance(1, static_cast<std::uint64_t>(std::max(entries[chosen[k]].size, 0)));
        PlaceAndReport(context, job, job.ownName[k], chosen[k], result);
      });
}

}  // namespace

void AddExtractCommand(CLI::App& app, Context& context) {
  auto options = std::make_shared<ExtractOptions>();
  CLI::App* sub =
      app.add_subcommand("extract", "Write every entry, or those matching the patterns, as files");
  sub->add_option("ARCHIVE", options->archive, "The archive")->required();
  AddSelectionOptions(*sub, options->patterns, options->excludes);
  sub->add_option("-C,--directory", options->folder, "Write into DIR (default: .)")
      ->type_name("DIR");
  auto* overwrite = sub->add_flag("--overwrite", options->overwrite, "Replace existing files");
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
