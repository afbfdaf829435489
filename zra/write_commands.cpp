// pack, add, remove, update and merge: every one plans the new archive first, then
// writes it beside the target and renames it into place, so that a failure or a kill
// at any moment leaves the old archive as it was. With --dry-run the plan is shown and
// nothing written; either way one line on standard error says what was done.
#include <cstdio>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "commands.h"
#include "output.h"
#include "write_plan.h"
#include "zra/error.h"
#include "zra/in_order.h"
#include "zra/names.h"

namespace zra::cli {
namespace {

using Json = nlohmann::ordered_json;

// The error's file, when it names one, and why it failed.
std::string PathAndReason(const Error& error) {
  return error.path().empty() ? Reason(error) : error.path() + ": " + Reason(error);
}

// A path as the system gives it (UTF-8), for a message: control characters shown as
// \xNN and \uNNNN, as QuotedName shows them in entry names.
std::string QuotedPath(std::string_view path) {
  std::string shown;
  for (std::size_t i = 0; i < path.size(); ++i) {
    const auto byte = static_cast<unsigned char>(path[i]);
    const auto follow = i + 1 < path.size() ? static_cast<unsigned char>(path[i + 1]) : 0;
    char escaped[8];
    if (byte < 0x20 || byte == 0x7F) {
      std::snprintf(escaped, sizeof escaped, "\\x%02X", byte);
      shown += escaped;
    } else if (byte == 0xC2 && follow >= 0x80 && follow <= 0x9F) {
      std::snprintf(escaped, sizeof escaped, "\\u%04X", follow);
      shown += escaped;
      ++i;
    } else {
      shown.push_back(path[i]);
    }
  }
  return shown;
}

// "1 sub-folder", "2 sub-folders".
std::string Counted(std::size_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

// The turn of this run to change the archive at `path`, taken before any archive is
// read and held until the command is done; none for a dry run, which changes nothing.
std::unique_ptr<EditTurn> TakeTurn(Context& context, const std::string& path, bool dryRun) {
  if (dryRun) return nullptr;
  return context.env->TakeEditTurn(path, [&] {
    if (!context.quiet) Message(context, path + ": waiting for another zra changing it");
  });
}

// An archive a writing command takes entries from: checked whole before anything is
// written, and shared by the plan's entries.
std::shared_ptr<const Reader> OpenWholeArchive(Context& context, const std::string& path,
                                               Validation validation = Validation::Strict) {
  try {
    return std::make_shared<const Reader>(Reader::Open(*context.env, path, validation));
  } catch (const Error& error) {
    // Only remove takes such an archive, so that the entry can be taken out.
    const char* hint = error.code() == Errc::Name ? "; zra remove can remove the entry" : "";
    throw Failure(Exit::Unreadable, "cannot read archive " + path + ": " + Reason(error) + hint);
  } catch (const std::bad_alloc&) {
    throw Failure(Exit::Unreadable, "cannot read archive " + path + ": out of memory");
  }
}

// The plan as diff prints a comparison: "- NAME" for an entry removed and "M NAME" for
// one replaced, in the old archive's order, then "+ NAME" for each entry added, in the
// new archive's.
std::string PlanLines(const Context& context, const WritePlan& plan) {
  std::string text;
  if (!plan.archives.empty()) {
    const Reader& old = *plan.archives.front();
    std::vector<char> mark(old.entries().size(), 0);
    for (std::size_t index : plan.gone)
      mark[index] = '-';
    for (const Fate& fate : plan.fates) {
      if (fate.change == Change::Replaced) mark[fate.old] = 'M';
    }
    for (std::size_t index = 0; index < mark.size(); ++index) {
      if (mark[index] == 0) continue;
      text += std::string(1, mark[index]) + " " + ShownName(context, old.entry(index).storedName) +
              "\n";
    }
  }
  for (std::size_t i = 0; i < plan.entries.size(); ++i) {
    if (plan.fates[i].change == Change::Added) {
      text += "+ " + ShownName(context, plan.entries[i].name) + "\n";
    }
  }
  return text;
}

// A damaged payload that the plan copies: named, and the run ends with status 1. The
// archive is written all the same, as it would be without the check.
void ReportDamaged(Context& context, const WritePlan& plan, const std::vector<std::string>& sources,
                   std::size_t i, const std::string& damage) {
  const EntrySource& source = plan.entries[i].source;
  std::string from;
  for (std::size_t a = 0; a < plan.archives.size() && a < sources.size(); ++a) {
    if (plan.archives[a] == source.archive) from = sources[a] + ": ";
  }
  Message(context, from + EntryLabel(source.archive->entry(source.index), source.index) +
                       ": damaged payload copied as it is: " + damage);
  context.Report(Exit::Failed);
}

// What the write would find of the payloads it copies, checked as it checks them.
void CheckCopies(Context& context, const WritePlan& plan, const std::vector<std::string>& sources) {
  RunInOrder<std::string>(
      plan.entries.size(), Threads(context),
      [&](std::size_t i) -> std::string {
        const EntrySource& source = plan.entries[i].source;
        if (source.type != EntrySource::Type::Raw) return {};
        try {
          EntryVerdict verdict = source.archive->Check(source.index);
          return verdict.ok ? std::string() : std::move(verdict.reason);
        } catch (const Error& error) {
          return error.what();
        } catch (const std::bad_alloc&) {
          return "out of memory";
        }
      },
      [&](std::size_t i, std::string&& damage) {
        if (!damage.empty()) ReportDamaged(context, plan, sources, i, damage);
      });
}

// What a write would find at the target before writing a byte, found without writing:
// a link that leads nowhere, a folder in its place, no folder to hold it. Raises the
// library's Error as the write would fail.
void ForeseeTarget(Env& env, const std::string& target) {
  const WriteTarget where = env.ResolveWriteTarget(target);
  if (where.special) return;
#ifdef _WIN32
  const std::size_t slash = where.path.find_last_of("/\\");
#else
  const std::size_t slash = where.path.find_last_of('/');
#endif
  const std::string parent = slash == std::string::npos ? "."
                             : slash == 0               ? "/"
                                                        : where.path.substr(0, slash);
  const std::string name = slash == std::string::npos ? where.path : where.path.substr(slash + 1);
  if (env.OpenFolder(parent)->Look(name).type == NameType::Folder) {
    throw Error::FromFile(std::make_error_code(std::errc::is_a_directory), where.path,
                          "Is a directory");
  }
}

// What one writing command is to do besides planning.
struct Run {
  const char* label;                 // for the progress bar
  std::string target;                // the archive written
  std::vector<std::string> sources;  // the paths of the plan's archives, in its order
  bool dryRun = false;
  // Says what the plan does beyond the counts (merge's overlays); may print on
  // standard output. Called once the plan is settled, before the summary line.
  std::function<void(const WritePlan&, const Tally&)> account;
};

// Runs `makePlan` (which reads sources and archives) and writes its result as the
// target, or with a dry run shows it on standard output and writes nothing. Library
// failures while planning or writing end the command with status 1 and the target
// unchanged. Ends with the summary line on standard error, unless quiet.
template <class MakePlan>
void PlanAndWrite(Context& context, const Run& run, MakePlan&& makePlan) {
  Env& env = *context.env;
  WritePlan plan;
  WriteResult result;
  try {
    plan = makePlan();
    // As the writer will refuse them, so that a dry run says the same.
    for (const NewEntry& entry : plan.entries) {
      const std::string stored = StoredName(entry.name);
      if (std::string refusal = NameRefusal(stored, SystemNameRules()); !refusal.empty()) {
        throw Failure(Exit::Failed,
                      run.target + " left unchanged: " + QuotedName(stored) + ": " + refusal);
      }
    }
    if (run.dryRun) {
      ForeseeTarget(env, run.target);
      SettleComparisons(env, plan, context.threads);
    } else {
      Progress progress(context, run.label, plan.entries.size(), PlannedBytes(env, plan));
      result = WritePlanned(env, run.target, plan, context.threads,
                            [&progress](std::uint64_t bytes) { progress.Advance(1, bytes); });
    }
  } catch (const Error& error) {
    throw Failure(Exit::Failed, run.target + " left unchanged: " + PathAndReason(error));
  } catch (const std::bad_alloc&) {
    throw Failure(Exit::Failed, run.target + " left unchanged: out of memory");
  }
  if (run.dryRun) {
    CheckCopies(context, plan, run.sources);
  } else {
    for (std::size_t i = 0; i < result.damaged.size(); ++i) {
      if (!result.damaged[i].empty())
        ReportDamaged(context, plan, run.sources, i, result.damaged[i]);
    }
  }
  if (!context.quiet) {
    for (const std::string& note : plan.notes)
      Message(context, note);
  }
  const Tally tally = TallyOf(plan, result.copied);
  if (run.account) run.account(plan, tally);
  if (run.dryRun && !run.account) WriteOut(context, PlanLines(context, plan));
  if (context.quiet) return;
  Message(context, run.target + ": " + std::to_string(tally.replaced) + " replaced, " +
                       std::to_string(tally.added) + " added, " + std::to_string(tally.removed) +
                       " removed, " + std::to_string(tally.kept) + " kept" +
                       (run.dryRun ? " (dry run: nothing written)" : ""));
}

// Merge's account: which entries each overlay replaced and added, and the names two
// overlays supply, on standard error; with --json all of it, the counts too, as one
// JSON object on standard output. A dry run shows its plan so.
void AccountForMerge(Context& context, const std::vector<std::string>& paths, const Run& run,
                     bool json, const WritePlan& plan, const Tally& tally) {
  if (json) {
    Json overlays = Json::array();
    for (std::size_t a = 0; a < plan.overlays.size(); ++a) {
      Json replaced = Json::array();
      Json added = Json::array();
      for (const std::string& name : plan.overlays[a].replaced)
        replaced.push_back(DisplayName(name));
      for (const std::string& name : plan.overlays[a].added)
        added.push_back(DisplayName(name));
      overlays.push_back(Json{{"archive", paths[a + 1]}, {"replaced", replaced}, {"added", added}});
    }
    Json conflicts = Json::array();
    for (const MergeConflict& conflict : plan.conflicts) {
      Json archives = Json::array();
      for (std::size_t a : conflict.archives)
        archives.push_back(paths[a]);
      conflicts.push_back(Json{{"name", DisplayName(conflict.name)},
                               {"archives", archives},
                               {"winner", paths[conflict.archives.back()]}});
    }
    Json removed = Json::array();
    for (std::size_t index : plan.gone)
      removed.push_back(DisplayName(plan.archives.front()->entry(index).storedName));
    PrintJson(context, Json{{"output", run.target},
                            {"base", paths.front()},
                            {"dry_run", run.dryRun},
                            {"overlays", overlays},
                            {"conflicts", conflicts},
                            {"removed", removed},
                            {"entry_count", plan.entries.size()},
                            {"replaced_count", tally.replaced},
                            {"added_count", tally.added},
                            {"removed_count", tally.removed},
                            {"kept_count", tally.kept}});
    return;
  }
  if (run.dryRun) WriteOut(context, PlanLines(context, plan));
  if (context.quiet) return;
  for (std::size_t a = 0; a < plan.overlays.size(); ++a) {
    const std::string& overlay = paths[a + 1];
    for (const std::string& name : plan.overlays[a].replaced)
      Message(context, overlay + ": replaces " + QuotedName(name));
    for (const std::string& name : plan.overlays[a].added)
      Message(context, overlay + ": adds " + QuotedName(name));
  }
  for (const MergeConflict& conflict : plan.conflicts) {
    std::string in;
    for (std::size_t a : conflict.archives)
      in += (in.empty() ? "" : ", ") + paths[a];
    Message(context, "conflict: " + QuotedName(conflict.name) + " is in " + in + "; " +
                         paths[conflict.archives.back()] + " wins");
  }
}

void AddDryRun(CLI::App& sub, bool& dryRun) {
  sub.add_flag("-n,--dry-run", dryRun,
               "Print what would change (+ added, M replaced, - removed) and write nothing");
}

void AddQuiet(CLI::App& sub, Context& context) {
  sub.add_flag("-q,--quiet", context.quiet,
               "Show no progress bar and say nothing of what was done");
}

void AddVerbose(CLI::App& sub, Context& context) {
  sub.add_flag("-v,--verbose", context.verbose, "Name each file of FOLDER that is skipped");
}

}  // namespace

void ReportSkippedFiles(Context& context, const std::string& folder) {
  if (context.quiet) return;
  std::vector<SkippedFile> skipped;
  try {
    skipped = SkippedFiles(*context.env, folder);
  } catch (const Error&) {
    return;
  }
  if (skipped.empty()) return;
  std::size_t counts[3] = {0, 0, 0};
  const std::string prefix = folder.empty() || folder.back() == '/' ? folder : folder + "/";
  for (const SkippedFile& s : skipped) {
    ++counts[static_cast<int>(s.why)];
    if (!context.verbose) continue;
    const char* why = s.why == SkippedFile::Why::NoPattern   ? "matches no pattern"
                      : s.why == SkippedFile::Why::SubFolder ? "sub-folder"
                                                             : "not a regular file";
    Message(context, "skipped " + QuotedPath(prefix + s.name) + ": " + why);
  }
  std::string why;
  auto part = [&why](const std::string& text) { why += (why.empty() ? "" : ", ") + text; };
  if (counts[0] > 0) part(Counted(counts[0], "matches no pattern", "match no pattern"));
  if (counts[1] > 0) part(Counted(counts[1], "sub-folder", "sub-folders"));
  if (counts[2] > 0) part(Counted(counts[2], "not a regular file", "not regular files"));
  Message(context, QuotedPath(folder) + ": " + std::to_string(skipped.size()) + " skipped (" + why +
                       (context.verbose ? ")" : "; -v names them)"));
}

namespace {

// The arguments of every writing command, in one place that lives as long as the
// application whose callbacks read them.
struct WriteArguments {
  std::string archive, folder, output;
  std::vector<std::string> items, excludes;
  bool dryRun = false;
  bool deleteOthers = false;
  bool json = false;
  bool keepFormat = false;
  std::string as;
};

void AddPackCommand(CLI::App& app, Context& context, const std::shared_ptr<WriteArguments>& args) {
  auto* pack = app.add_subcommand(
      "pack", "Pack every file of the seven patterns in FOLDER into ARCHIVE, as ZraPack does");
  pack->add_option("FOLDER", args->folder, "The folder to pack")->required();
  pack->add_option("ARCHIVE", args->archive, "The archive to write or replace")->required();
  AddDryRun(*pack, args->dryRun);
  AddVerbose(*pack, context);
  AddQuiet(*pack, context);
  pack->callback([&context, args] {
    const std::unique_ptr<EditTurn> turn = TakeTurn(context, args->archive, args->dryRun);
    ReportSkippedFiles(context, args->folder);
    PlanAndWrite(context, {"pack", args->archive, {}, args->dryRun, {}},
                 [&] { return cli::PlanPack(*context.env, args->folder); });
  });
}

void AddAddCommand(CLI::App& app, Context& context, const std::shared_ptr<WriteArguments>& args) {
  auto* add = app.add_subcommand(
      "add", "Add FILEs to ARCHIVE, each replacing the entry of the same stored name");
  add->add_option("ARCHIVE", args->archive, "The archive to change")->required();
  AddListPositional(*add, "FILE", args->items,
                    "Files of the seven patterns, or NAME.png pictures of image entries")
      ->required();
  add->add_option("--as", args->as, "Store the one FILE given as entry NAME")->type_name("NAME");
  add->add_flag("--keep-format", args->keepFormat,
                "Encode an image file in the format of the entry it replaces");
  AddDryRun(*add, args->dryRun);
  AddQuiet(*add, context);
  add->callback([&context, args] {
    const std::unique_ptr<EditTurn> turn = TakeTurn(context, args->archive, args->dryRun);
    auto archive = OpenWholeArchive(context, args->archive);
    AddOptions options{args->as, args->keepFormat, args->dryRun, context.threads};
    PlanAndWrite(context, {"add", args->archive, {args->archive}, args->dryRun, {}},
                 [&] { return cli::PlanAdd(*context.env, archive, args->items, options); });
  });
}

void AddRemoveCommand(CLI::App& app, Context& context,
                      const std::shared_ptr<WriteArguments>& args) {
  auto* remove = app.add_subcommand(
      "remove", "Remove the entries whose names match the patterns from ARCHIVE");
  remove->add_option("ARCHIVE", args->archive, "The archive to change")->required();
  AddSelectionOptions(*remove, args->items, args->excludes);
  remove->get_option("PATTERN")
      ->description(
          "Entries to remove: names, or shell patterns (* ? [...]), case ignored; an "
          "entry's own name always stands for that name alone")
      ->required();
  remove->get_option("--exclude")->description("Keep entries matching PATTERN (repeatable)");
  AddDryRun(*remove, args->dryRun);
  AddQuiet(*remove, context);
  remove->callback([&context, args] {
    const std::unique_ptr<EditTurn> turn = TakeTurn(context, args->archive, args->dryRun);
    auto archive = OpenWholeArchive(context, args->archive, Validation::AnyNames);
    PlanAndWrite(context, {"remove", args->archive, {args->archive}, args->dryRun, {}},
                 [&] { return cli::PlanRemove(archive, args->items, args->excludes); });
  });
}

void AddUpdateCommand(CLI::App& app, Context& context,
                      const std::shared_ptr<WriteArguments>& args) {
  auto* update = app.add_subcommand(
      "update", "Put FOLDER's new and changed files into ARCHIVE, keeping its other entries");
  update->add_option("ARCHIVE", args->archive, "The archive to change")->required();
  update->add_option("FOLDER", args->folder, "The folder of new and changed files")->required();
  update->add_flag("--delete", args->deleteOthers,
                   "Also remove the entries that no file of FOLDER stands for: ARCHIVE becomes "
                   "what 'zra pack FOLDER' writes");
  AddDryRun(*update, args->dryRun);
  AddVerbose(*update, context);
  AddQuiet(*update, context);
  update->callback([&context, args] {
    const std::unique_ptr<EditTurn> turn = TakeTurn(context, args->archive, args->dryRun);
    auto archive = OpenWholeArchive(context, args->archive);
    ReportSkippedFiles(context, args->folder);
    PlanAndWrite(context, {"update", args->archive, {args->archive}, args->dryRun, {}}, [&] {
      return cli::PlanUpdate(*context.env, archive, args->folder, args->deleteOthers,
                             context.threads);
    });
  });
}

void AddMergeCommand(CLI::App& app, Context& context, const std::shared_ptr<WriteArguments>& args) {
  auto* merge = app.add_subcommand(
      "merge",
      "Write BASE with the entries of each OVERLAY replacing or added, in order, as OUTPUT");
  AddListPositional(*merge, "ARCHIVE", args->items, "BASE, then one or more OVERLAYs")->required();
  merge->add_option("-o,--output", args->output, "The archive to write or replace")->required();
  merge->add_flag("--json", args->json,
                  "Say what each overlay replaced and added, and the conflicts, as JSON on "
                  "standard output");
  AddDryRun(*merge, args->dryRun);
  AddQuiet(*merge, context);
  merge->callback([&context, args] {
    if (args->items.size() < 2) {
      throw Failure(Exit::Usage, "merge: give BASE and at least one OVERLAY");
    }
    const std::unique_ptr<EditTurn> turn = TakeTurn(context, args->output, args->dryRun);
    std::vector<std::shared_ptr<const Reader>> archives;
    for (const std::string& path : args->items)
      archives.push_back(OpenWholeArchive(context, path));
    Run run{"merge", args->output, args->items, args->dryRun, {}};
    run.account = [&context, &run, args](const WritePlan& plan, const Tally& tally) {
      AccountForMerge(context, args->items, run, args->json, plan, tally);
    };
    PlanAndWrite(context, run, [&] { return zra::PlanMerge(*context.env, archives); });
  });
}

}  // namespace

void AddWriteCommands(CLI::App& app, Context& context) {
  auto args = std::make_shared<WriteArguments>();
  AddPackCommand(app, context, args);
  AddAddCommand(app, context, args);
  AddRemoveCommand(app, context, args);
  AddUpdateCommand(app, context, args);
  AddMergeCommand(app, context, args);
}

}  // namespace zra::cli
