// The commands that read archives: list, info, extract, cat, test and diff.
#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include <CLI/CLI.hpp>

#include "commands.h"
#include "image_commands.h"
#include "in_order.h"
#include "output.h"
#include "zra/pattern.h"
#include "system_names.h"
#include "work_budget.h"
#include "write_plan.h"
#include "zra/error.h"
#include "zra/folder.h"
#include "zra/format.h"
#include "zra/names.h"
#include "zra/reader.h"
#include "zra/text.h"

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#endif

namespace zra::cli {
namespace {

using Json = nlohmann::ordered_json;

std::string KindText(std::int32_t kind) {
  const std::string_view label = KindLabel(kind);
  return label.empty() ? std::to_string(kind) : std::string(label);
}

std::string JoinPath(const std::string& folder, const std::string& name) {
  if (folder.empty()) return name;
  const char last = folder.back();
  if (last == '/' || (RunsOnWindows() && last == '\\')) return folder + name;
  return folder + "/" + name;
}

// --- list -----------------------------------------------------------------------

struct ListOptions {
  std::string archive;
  std::vector<std::string> patterns;
  std::vector<std::string> excludes;
  bool longFormat = false;
  bool json = false;
  bool images = false;  // --images: every image entry's facts in the JSON
  bool nul = false;
};

std::string Ratio(const Entry& e) {
  if (e.size <= 0) return "-";
  char text[32];
  std::snprintf(text, sizeof text, "%.1f%%",
                100.0 * static_cast<double>(e.packedSize) / static_cast<double>(e.size));
  return text;
}

// The facts every command's JSON gives of an entry: its place, name, kind and label.
Json EntryJson(const Entry& e, std::size_t index) {
  return Json{{"index", index}, {"name", e.name()}, {"kind", e.kind}, {"label", KindLabel(e.kind)}};
}

// Appends `item` to `text` as one element of an array indented by `indent` spaces, as
// one indented document would print it.
void AppendElement(std::string& text, const Json& item, bool& first, const char* indent) {
  text += first ? "\n" : ",\n";
  text += indent;
  first = false;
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

void ListJson(Context& context, const Reader& reader, const std::vector<std::size_t>& chosen,
              bool images) {
  // Printed entry by entry, as one indented object would print, so that memory stays
  // that of the directory however many entries there are.
  std::string text = "{\n  \"entry_count\": " + std::to_string(chosen.size()) +
                     ",\n  \"data_start\": " + std::to_string(reader.dataStart()) +
                     ",\n  \"entries\": [";
  bool first = true;
  WorkBudget budget(context.decodeBudget);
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
        const std::size_t i = chosen[k];
        const Entry& e = reader.entry(i);
        Json item = EntryJson(e, i);
        item["offset"] = e.offset;
        item["size"] = e.size;
        item["packed_size"] = e.packedSize;
        item["stored"] = e.stored();
        if (images) {
          item["image"] = listed.facts ? std::move(*listed.facts) : Json(nullptr);
          if (!listed.failure.empty()) item["image_error"] = listed.failure;
        }
        AppendElement(text, item, first, "    ");
        if (text.size() > (1 << 16)) {
          WriteOut(context, text);
          text.clear();
        }
      });
  text += first ? "]\n}\n" : "\n  ]\n}\n";
  WriteOut(context, text);
}

void List(Context& context, const ListOptions& options) {
  const Reader reader = OpenArchive(context, options.archive);
  const std::vector<Entry>& entries = reader.entries();
  const Selection selection(options.patterns, options.excludes);
  std::vector<std::size_t> chosen;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (selection.Selects(entries[i].storedName)) chosen.push_back(i);
  }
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
    std::snprintf(line, sizeof line, "%-7s %10s %10s %6s %-6s  %s\n", "kind", "size", "packed",
                  "ratio", "", "name");
    text += line;
  }
  const char end = options.nul ? '\0' : '\n';
  for (const std::size_t i : chosen) {
    const Entry& e = entries[i];
    if (options.longFormat) {
      char line[128];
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

// --- info -----------------------------------------------------------------------

struct InfoOptions {
  std::string archive;
  std::string name;  // one entry's facts instead of the archive's
  bool json = false;
};

// The magic text and the zeros after it, as every archive's header holds them.
bool MagicIntact(const ArchiveHeader& header) {
  return HasMagic(header) && std::all_of(header.Magic.begin() + kMagicText.size(),
                                         header.Magic.end(), [](std::uint8_t b) { return b == 0; });
}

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

// --- test -----------------------------------------------------------------------

struct TestOptions {
  std::string archive;
  bool json = false;
};

// What the header says that the file contradicts, one text per finding.
std::vector<std::string> HeaderProblems(const Reader& reader) {
  std::vector<std::string> problems;
  if (!MagicIntact(reader.header())) problems.push_back("no TAVRINMAS10 magic");
  const std::int64_t held = reader.fileLength() - reader.dataStart();
  if (reader.header().DataSize != held) {
    problems.push_back("data size " + std::to_string(reader.header().DataSize) +
                       ", but the file holds " + std::to_string(held) +
                       " bytes after the directory");
  }
  return problems;
}

EntryVerdict CheckEntry(const Reader& reader, std::size_t index) {
  EntryVerdict verdict;
  const Entry& entry = reader.entry(index);
  try {
    // The reader's verdict on the payload's place and the name, then the content read
    // here, so that a failing read is told in the system's words.
    if (!entry.inside || entry.overlaps || !NameRefusal(entry.storedName).empty()) {
      verdict = reader.Check(index);
    } else {
      reader.ReadContent(index, nullptr);
    }
  } catch (const Error& e) {
    verdict = {false, e.code(), Reason(e)};
  } catch (const std::bad_alloc& e) {
    verdict = {false, Errc::OutOfMemory, Reason(e)};
  }
  if (verdict.ok) {
    const std::string refusal = NameRefusal(reader.entry(index).storedName, SystemNameRules());
    if (!refusal.empty()) verdict = {false, Errc::Name, refusal};
  }
  return verdict;
}

void Test(Context& context, const TestOptions& options) {
  const Reader reader = OpenArchive(context, options.archive, Magic::Reported);
  const std::vector<std::string> headerProblems = HeaderProblems(reader);
  const std::vector<Entry>& entries = reader.entries();
  std::uint64_t totalBytes = 0;
  for (const Entry& e : entries) {
    if (e.inside) totalBytes += static_cast<std::uint64_t>(e.packedSize);
  }

  std::string text;
  for (const std::string& problem : headerProblems)
    text += "header: " + problem + "\n";
  Json verdicts = Json::array();
  std::size_t damaged = 0;
  {
    Progress progress(context, "test", entries.size(), totalBytes);
    RunInOrder<EntryVerdict>(
        entries.size(), Threads(context), [&](std::size_t i) { return CheckEntry(reader, i); },
        [&](std::size_t i, EntryVerdict&& verdict) {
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
    PrintJson(context, Json{{"header_ok", headerProblems.empty()},
                            {"header_problems", headerProblems},
                            {"entry_count", entries.size()},
                            {"damaged_count", damaged},
                            {"entries", std::move(verdicts)}});
  } else if (!context.quiet || damaged > 0 || !headerProblems.empty()) {
    // -q: silence, as for any quiet check, unless something is wrong.
    text += std::to_string(entries.size()) + (entries.size() == 1 ? " entry" : " entries") +
            " tested, ";
    text += damaged == 0 ? std::string("none damaged") : std::to_string(damaged) + " damaged";
    if (!headerProblems.empty()) text += ", header damaged";
    text += "\n";
    WriteOut(context, text);
  }
  if (damaged > 0 || !headerProblems.empty()) context.Report(Exit::Differences);
}

// --- extract --------------------------------------------------------------------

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
  enum class Outcome { Written, Renamed, Refused, Exists, Failed };
  Outcome outcome = Outcome::Failed;
  std::string name;      // the file's name in the output folder
  std::string target;    // the same with the folder, for messages
  std::string tempName;  // Written: the complete file, to be renamed to name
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

// Writes entry `index` so that it takes its name only complete. A job whose name is its
// own puts the file in place; the others leave it under a temporary name for the
// consumer, which renames in entry order, so that which entry wins a name is the same
// on any number of processors.
Extracted ExtractToTemporary(const ExtractJob& job, std::size_t index, bool ownName) {
  Extracted result;
  const Entry& entry = job.reader.entry(index);
  result.reason = NameRefusal(entry.storedName, SystemNameRules());
  // One payload behind many entries is a crafted archive: its copies are refused before
  // any is inflated.
  if (result.reason.empty() && entry.overlaps && !job.options.allowOverlap) {
    result.reason = "payload overlaps entry " + std::to_string(*entry.overlaps) +
                    " (--allow-overlap writes it)";
  }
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
  Folder& folder = job.folder;
  // Inflated pieces are gathered into large writes: most files take one.
  auto writeContent = [&](WritableFile& file) {
    if (!png.png.empty()) {
      file.Append(png.png.data(), png.png.size());
      return;
    }
    Bytes pending;
    job.reader.ReadContent(index, [&](const std::uint8_t* data, std::size_t length) {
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
  };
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
      if (!folder.WriteNewFile(name, job.options.overwrite, writeContent)) {
        result.outcome = Extracted::Outcome::Exists;
        return result;
      }
    } else {
      // Whether a file will be there depends on the earlier entries of the name: the
      // consumer decides, when they are done.
      std::unique_ptr<WritableFile> file = folder.CreateTemporary(name, result.tempName);
      try {
        writeContent(*file);
        file->Close();
      } catch (...) {
        file.reset();
        folder.Remove(result.tempName);
        throw;
      }
    }
  } catch (const Error& e) {
    result.outcome = Extracted::Outcome::Failed;
    result.tempName.clear();
    // A failure to read names the archive; any other file failure is the target's,
    // whatever temporary name it had.
    result.reason = e.code() != Errc::File            ? Reason(e)
                    : e.path() == job.options.archive ? e.path() + ": " + Reason(e)
                                                      : result.target + ": " + Reason(e);
    return result;
  } catch (const std::bad_alloc&) {
    result.outcome = Extracted::Outcome::Failed;
    result.tempName.clear();
    result.reason = "out of memory";
    return result;
  }
  result.outcome = ownName ? Extracted::Outcome::Renamed : Extracted::Outcome::Written;
  return result;
}

void Extract(Context& context, const ExtractOptions& options) {
  Env& env = *context.env;
  Reader reader = OpenArchive(context, options.archive);
  reader.AllowOverlapping(options.allowOverlap);
  const std::vector<Entry>& entries = reader.entries();
  const Selection selection(options.patterns, options.excludes);
  std::vector<std::size_t> chosen;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (selection.Selects(entries[i].storedName)) chosen.push_back(i);
  }
  if (chosen.empty()) {
    if (!selection.empty() && !entries.empty()) {
      throw Failure(Exit::NoMatch, options.archive + ": no entry matches the patterns");
    }
    return;
  }
  // Looked up once, as every name after is looked up in it.
  std::unique_ptr<Folder> folder;
  try {
    folder = env.OpenFolder(options.folder);
  } catch (const Error& e) {
    throw Failure(Exit::Differences, "cannot use folder " + options.folder + ": " + Reason(e));
  }
  folder->RemoveStaleTemporaries();
  WorkBudget pngBudget(context.decodeBudget);
  ExtractJob job{reader, options, *folder, reader.file().Identity(), {}};
  job.pngBudget = &pngBudget;
  {
    std::unordered_map<std::string, std::size_t> uses;
    std::vector<std::string> folded(chosen.size());
    for (std::size_t k = 0; k < chosen.size(); ++k) {
      folded[k] = FoldedName(entries[chosen[k]].storedName);
      // NAME and NAME.png may both be written as NAME.png with --png.
      if (options.png && folded[k].size() > 4 &&
          folded[k].compare(folded[k].size() - 4, 4, ".png") == 0) {
        folded[k].resize(folded[k].size() - 4);
      }
      ++uses[folded[k]];
    }
    job.ownName.resize(chosen.size());
    for (std::size_t k = 0; k < chosen.size(); ++k)
      job.ownName[k] = uses[folded[k]] == 1;
  }

  std::uint64_t totalBytes = 0;
  for (std::size_t i : chosen)
    totalBytes += static_cast<std::uint64_t>(std::max(entries[i].size, 0));
  Progress progress(context, "extract", chosen.size(), totalBytes);
  RunInOrder<Extracted>(
      chosen.size(), Threads(context),
      [&](std::size_t k) { return ExtractToTemporary(job, chosen[k], job.ownName[k]); },
      [&](std::size_t k, Extracted&& result) {
        const std::size_t index = chosen[k];
        const Entry& entry = entries[index];
        progress.Advance(1, static_cast<std::uint64_t>(std::max(entry.size, 0)));
        if (!result.note.empty()) {
          Message(context, EntryLabel(entry, index) + ": not converted to PNG: " + result.note);
          context.Report(Exit::Differences);
        }
        auto taken = [&] {
          try {
            return folder->Look(result.name).type != NameType::None;
          } catch (const Error&) {
            return false;
          }
        };
        if (!job.ownName[k] && !options.overwrite && result.outcome == Extracted::Outcome::Failed &&
            !result.name.empty() && taken()) {
          // There before this run, or an earlier entry of the same name took it: one
          // processor would never have read this entry.
          result.outcome = Extracted::Outcome::Exists;
        }
        if (result.outcome == Extracted::Outcome::Written) {
          try {
            if (!folder->Rename(result.tempName, result.name, options.overwrite)) {
              folder->Remove(result.tempName);
              result.outcome = Extracted::Outcome::Exists;
            }
          } catch (const Error& e) {
            folder->Remove(result.tempName);
            Message(context,
                    "cannot write " + QuotedName(Utf8ToCp1252(result.target)) + ": " + Reason(e));
            context.Report(Exit::Differences);
          }
        }
        switch (result.outcome) {
          case Extracted::Outcome::Renamed:
          case Extracted::Outcome::Written:
            break;
          case Extracted::Outcome::Exists:
            if (!options.skipExisting) {
              Message(context, QuotedName(Utf8ToCp1252(result.target)) +
                                   ": exists, not replaced (use --overwrite)");
              context.Report(Exit::Differences);
            }
            break;
          case Extracted::Outcome::Refused:
          case Extracted::Outcome::Failed:
            Message(context, EntryLabel(entry, index) + ": not extracted: " + result.reason);
            context.Report(Exit::Differences);
            break;
        }
      });
}

// --- cat ------------------------------------------------------------------------

struct CatOptions {
  std::string archive;
  std::string name;
};

void Cat(Context& context, const CatOptions& options) {
  const Reader reader = OpenArchive(context, options.archive);
  const std::string wanted = Utf8ToCp1252(options.name);
  const std::optional<std::size_t> found = reader.Find(wanted);
  if (!found) {
    throw Failure(Exit::NoMatch, options.archive + ": no entry named " + QuotedName(wanted));
  }
#ifdef _WIN32
  _setmode(_fileno(context.out), _O_BINARY);
#endif
  try {
    reader.ReadContent(*found, [&context](const std::uint8_t* data, std::size_t length) {
      WriteOut(context, data, length);
    });
  } catch (const Error& e) {
    throw Failure(
        Exit::Differences,
        options.archive + ": " + EntryLabel(reader.entry(*found), *found) + ": " + Reason(e));
  }
}

// --- diff -----------------------------------------------------------------------

struct DiffOptions {
  std::string first;
  std::string second;
  bool json = false;
};

// One side of a comparison: an archive's entries, or a folder as the packer takes it.
struct Side {
  std::string path;
  std::optional<Reader> archive;
  std::vector<FolderFile> files;

  std::size_t size() const { return archive ? archive->entries().size() : files.size(); }
  const std::string& name(std::size_t i) const {
    return archive ? archive->entry(i).storedName : files[i].storedName;
  }
  std::int32_t kind(std::size_t i) const {
    return archive ? archive->entry(i).kind : files[i].kind;
  }
  // The stated length of item i, or -1 when it states none worth trusting.
  std::int64_t StatedSize(Env& env, std::size_t i) const {
    if (archive) return archive->entry(i).size;
    return env.FileLength(files[i].path);
  }
};

Side OpenSide(Context& context, const std::string& path, bool mayBeFolder) {
  Side side;
  side.path = path;
  if (!mayBeFolder || context.env->FileLength(path) >= 0) {
    side.archive = OpenArchive(context, path);
    return side;
  }
  // "No difference" speaks of what the packer takes: say what it leaves out.
  ReportSkippedFiles(context, path);
  try {
    side.files = ScanFolder(*context.env, path);
  } catch (const Error& e) {
    throw Failure(Exit::Unreadable, "cannot read " + path + ": " + Reason(e));
  }
  return side;
}

// Contents up to this size are compared whole in memory; longer ones as streams, piece
// by piece, so that what a comparison holds does not grow with what an entry claims.
constexpr std::int64_t kWholeCompare = std::int64_t{1} << 20;
constexpr std::size_t kCompareBlock = std::size_t{1} << 20;

// Thrown by a comparing sink at the first difference, to stop inflating.
struct Mismatch {};
// A folder's file that could not be read: a failure of the command, not a difference.
struct UnreadableFile {
  std::string message;
};

// Whether two payloads of `length` bytes hold the same bytes, read in blocks.
bool SamePayloads(const Reader& a, const Entry& x, const Reader& b, const Entry& y) {
  Bytes blockA;
  Bytes blockB;
  for (std::int64_t at = 0; at < x.packedSize;) {
    const auto piece = static_cast<std::size_t>(
        std::min<std::int64_t>(x.packedSize - at, static_cast<std::int64_t>(kCompareBlock)));
    blockA.resize(piece);
    blockB.resize(piece);
    a.file().ReadAt(x.position + at, blockA.data(), piece);
    b.file().ReadAt(y.position + at, blockB.data(), piece);
    if (blockA != blockB) return false;
    at += static_cast<std::int64_t>(piece);
  }
  return true;
}

// Whether entry i's content equals the file at `path`, read block by block as the
// content is inflated. Raises Error for the entry, UnreadableFile for the file.
bool SameAsFile(Env& env, const Reader& reader, std::size_t i, const std::string& path) {
  const auto unreadable = [&](const Error& e) {
    return UnreadableFile{"cannot read " + QuotedName(Utf8ToCp1252(path)) + ": " + Reason(e)};
  };
  std::unique_ptr<RandomAccessFile> file;
  std::int64_t length = 0;
  try {
    file = env.OpenForRead(path);
    length = file->Size();
  } catch (const Error& e) {
    throw unreadable(e);
  }
  std::int64_t at = 0;
  Bytes block;
  try {
    reader.ReadContent(i, [&](const std::uint8_t* data, std::size_t count) {
      while (count > 0) {
        const std::size_t piece = std::min(count, kCompareBlock);
        if (static_cast<std::int64_t>(piece) > length - at) throw Mismatch{};
        block.resize(piece);
        try {
          file->ReadAt(at, block.data(), piece);
        } catch (const Error& e) {
          throw unreadable(e);
        }
        if (!std::equal(block.begin(), block.end(), data)) throw Mismatch{};
        at += static_cast<std::int64_t>(piece);
        data += piece;
        count -= piece;
      }
    });
  } catch (const Mismatch&) {
    return false;
  }
  return at == length;
}

// Thrown on the producing thread of a Rendezvous once the consumer has stopped.
struct Stopped {};

// One content handed from the thread that inflates it to the one that compares it,
// piece by piece and without a copy: the producer waits until its piece is taken.
class Rendezvous {
 public:
  // Producer: waits until all of [data, data + count) is taken. Raises Stopped when the
  // consumer has stopped.
  void Put(const std::uint8_t* data, std::size_t count) {
    std::unique_lock lock(mutex_);
    data_ = data;
    left_ = count;
    changed_.notify_all();
    changed_.wait(lock, [&] { return left_ == 0 || stopped_; });
    if (stopped_) throw Stopped{};
  }
  // Producer: the content is complete, or failed with `failure`.
  void End(std::exception_ptr failure) {
    const std::lock_guard lock(mutex_);
    ended_ = true;
    failure_ = std::move(failure);
    changed_.notify_all();
  }
  // Consumer: whether the next `count` bytes equal those at `data`; false also when the
  // content ends first. Rethrows the producer's failure.
  bool Match(const std::uint8_t* data, std::size_t count) {
    std::unique_lock lock(mutex_);
    while (count > 0) {
      if (!Next(lock)) return false;
      const std::size_t piece = std::min(count, left_);
      if (!std::equal(data, data + piece, data_)) return false;
      data += piece;
      count -= piece;
      data_ += piece;
      left_ -= piece;
      if (left_ == 0) changed_.notify_all();
    }
    return true;
  }
  // Consumer: whether the content ends here. Rethrows the producer's failure.
  bool AtEnd() {
    std::unique_lock lock(mutex_);
    return !Next(lock);
  }
  // Consumer: takes no more; the producer's next Put raises Stopped.
  void Stop() {
    const std::lock_guard lock(mutex_);
    stopped_ = true;
    changed_.notify_all();
  }

 private:
  // Waits for bytes or the end; false at the end.
  bool Next(std::unique_lock<std::mutex>& lock) {
    changed_.wait(lock, [&] { return left_ > 0 || ended_; });
    if (left_ > 0) return true;
    if (failure_) std::rethrow_exception(failure_);
    return false;
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  const std::uint8_t* data_ = nullptr;
  std::size_t left_ = 0;
  bool ended_ = false;
  bool stopped_ = false;
  std::exception_ptr failure_;
};

// Whether two entries' contents are equal, each inflated as a stream: the second on a
// thread of its own, compared piece by piece with the first. Raises Error.
bool SameStreams(const Reader& a, std::size_t i, const Reader& b, std::size_t j) {
  Rendezvous second;
  std::thread producer([&] {
    std::exception_ptr failure;
    try {
      b.ReadContent(j,
                    [&](const std::uint8_t* data, std::size_t count) { second.Put(data, count); });
    } catch (const Stopped&) {
    } catch (...) {
      failure = std::current_exception();
    }
    second.End(std::move(failure));
  });
  struct Join {
    Rendezvous& second;
    std::thread& producer;
    ~Join() {
      second.Stop();
      producer.join();
    }
  } join{second, producer};
  try {
    a.ReadContent(i, [&](const std::uint8_t* data, std::size_t count) {
      if (!second.Match(data, count)) throw Mismatch{};
    });
  } catch (const Mismatch&) {
    return false;
  }
  return second.AtEnd();
}

struct Compared {
  bool differs = false;
  std::string error;       // an entry that could not be read: counted as different
  std::string unreadable;  // a folder's file that could not be read
};

Compared ComparePair(Context& context, const Side& a, std::size_t i, const Side& b, std::size_t j) {
  Env& env = *context.env;
  Compared result;
  try {
    const Reader& first = *a.archive;  // the first side is always an archive
    if (b.archive) {
      const Entry& x = first.entry(i);
      const Entry& y = b.archive->entry(j);
      // The same payload under the same sizes is the same content, read or not.
      if (x.size == y.size && x.packedSize == y.packedSize && x.inside && y.inside &&
          SamePayloads(first, x, *b.archive, y)) {
        return result;
      }
    }
    const std::int64_t sizeA = a.StatedSize(env, i);
    const std::int64_t sizeB = b.StatedSize(env, j);
    if (sizeA >= 0 && sizeB >= 0 && sizeA != sizeB) {
      result.differs = true;
      return result;
    }
    if (!b.archive) {
      result.differs = !SameAsFile(env, first, i, b.files[j].path);
    } else if (sizeA <= kWholeCompare) {
      result.differs = first.ReadContent(i) != b.archive->ReadContent(j);
    } else {
      result.differs = !SameStreams(first, i, *b.archive, j);
    }
  } catch (const UnreadableFile& e) {
    result.unreadable = e.message;
  } catch (const Error& e) {
    result.differs = true;
    result.error = Reason(e);
  } catch (const std::bad_alloc&) {
    result.differs = true;
    result.error = "out of memory";
  } catch (const std::system_error& e) {
    // No thread for the second stream.
    result.differs = true;
    result.error = e.what();
  }
  return result;
}

void Diff(Context& context, const DiffOptions& options) {
  const Side first = OpenSide(context, options.first, false);
  const Side second = OpenSide(context, options.second, true);

  // The k-th entry of a name on one side pairs with the k-th of that name on the other,
  // so that names a packer stored twice compare one by one. Names that differ only in
  // case are the same name, and pair as a change.
  std::unordered_map<std::string, std::vector<std::size_t>> inSecond;
  for (std::size_t j = 0; j < second.size(); ++j)
    inSecond[FoldedName(second.name(j))].push_back(j);
  std::unordered_map<std::string, std::size_t> seen;
  std::vector<std::pair<std::size_t, std::size_t>> pairs;  // (first, second), or npos
  constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  std::vector<bool> paired(second.size(), false);
  for (std::size_t i = 0; i < first.size(); ++i) {
    const std::string key = FoldedName(first.name(i));
    const std::size_t k = seen[key]++;
    auto it = inSecond.find(key);
    if (it != inSecond.end() && k < it->second.size()) {
      pairs.emplace_back(i, it->second[k]);
      paired[it->second[k]] = true;
    } else {
      pairs.emplace_back(i, kNone);
    }
  }

  // In the order the text lines come: the first side's entries, then the second's own.
  Json changes = Json::array();
  std::size_t counts[3] = {};  // removed, added, changed
  auto change = [&](const char* what, const Side& side, std::size_t i) -> Json& {
    changes.push_back({{"change", what},
                       {"name", DisplayName(side.name(i))},
                       {"kind", side.kind(i)},
                       {"label", KindLabel(side.kind(i))}});
    return changes.back();
  };
  std::string text;
  // The bytes compared: the first side's contents of the pairs.
  const auto compared = [&](std::size_t p) -> std::uint64_t {
    const auto [i, j] = pairs[p];
    return j == kNone ? 0
                      : static_cast<std::uint64_t>(
                            std::max<std::int64_t>(first.StatedSize(*context.env, i), 0));
  };
  std::uint64_t totalBytes = 0;
  for (std::size_t p = 0; p < pairs.size(); ++p)
    totalBytes += compared(p);
  Progress progress(context, "diff", pairs.size(), totalBytes);
  RunInOrder<Compared>(
      pairs.size(), Threads(context),
      [&](std::size_t p) {
        const auto [i, j] = pairs[p];
        if (j == kNone) return Compared{};
        return ComparePair(context, first, i, second, j);
      },
      [&](std::size_t p, Compared&& result) {
        const auto [i, j] = pairs[p];
        progress.Advance(1, compared(p));
        if (j == kNone) {
          ++counts[0];
          if (options.json) change("removed", first, i);
          text += "- " + ShownName(context, first.name(i)) + "\n";
          return;
        }
        if (!result.unreadable.empty()) {
          Message(context, result.unreadable);
          context.Report(Exit::Unreadable);
          return;
        }
        if (!result.error.empty()) {
          Message(context, "cannot compare " + QuotedName(first.name(i)) + ": " + result.error);
        }
        if (result.differs || first.name(i) != second.name(j)) {
          ++counts[2];
          if (options.json) {
            Json& item = change("changed", first, i);
            if (!result.error.empty()) item["error"] = result.error;
          }
          text += "M " + ShownName(context, first.name(i)) + "\n";
        }
      });
  for (std::size_t j = 0; j < second.size(); ++j) {
    if (paired[j]) continue;
    ++counts[1];
    if (options.json) change("added", second, j);
    text += "+ " + ShownName(context, second.name(j)) + "\n";
  }
  progress.Clear();
  const bool same = counts[0] == 0 && counts[1] == 0 && counts[2] == 0;
  if (options.json) {
    PrintJson(context, Json{{"entry_count", changes.size()},
                            {"removed_count", counts[0]},
                            {"added_count", counts[1]},
                            {"changed_count", counts[2]},
                            {"entries", std::move(changes)}});
  } else {
    WriteOut(context, text);
  }
  if (!same) context.Report(Exit::Differences);
}

}  // namespace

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
  {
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
    longFormat->excludes(json);
    sub->callback([&context, options] { List(context, *options); });
  }
  {
    auto options = std::make_shared<InfoOptions>();
    CLI::App* sub = app.add_subcommand(
        "info", "Entries per kind, sizes, the data area and what lies beyond it");
    sub->add_option("ARCHIVE", options->archive, "The archive")->required();
    sub->add_option("NAME", options->name,
                    "One entry's facts instead, case ignored; an image's format, size, mip "
                    "levels and alpha");
    sub->add_flag("--json", options->json, "One JSON object");
    sub->callback([&context, options] { Info(context, *options); });
  }
  {
    auto options = std::make_shared<ExtractOptions>();
    CLI::App* sub = app.add_subcommand(
        "extract", "Write every entry, or those matching the patterns, as files");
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
  {
    auto options = std::make_shared<CatOptions>();
    CLI::App* sub =
        app.add_subcommand("cat", "Write one entry's content to standard output, case ignored");
    sub->add_option("ARCHIVE", options->archive, "The archive")->required();
    sub->add_option("NAME", options->name, "The entry's name")->required();
    sub->callback([&context, options] { Cat(context, *options); });
  }
  {
    auto options = std::make_shared<TestOptions>();
    CLI::App* sub =
        app.add_subcommand("test", "Check the directory, every payload, stream, checksum and size");
    sub->add_option("ARCHIVE", options->archive, "The archive")->required();
    sub->add_flag("--json", options->json, "Every entry's verdict as JSON");
    sub->callback([&context, options] { Test(context, *options); });
  }
  {
    auto options = std::make_shared<DiffOptions>();
    CLI::App* sub = app.add_subcommand(
        "diff", "Compare an archive with another, or with a folder as the packer takes it");
    sub->add_option("ARCHIVE", options->first, "The archive")->required();
    sub->add_option("OTHER", options->second, "An archive, or a folder")->required();
    sub->add_flag("--json", options->json, "Every difference as JSON");
    sub->add_flag("-v,--verbose", context.verbose, "Name each file of a folder that is skipped");
    sub->callback([&context, options] { Diff(context, *options); });
  }
}

}  // namespace zra::cli
