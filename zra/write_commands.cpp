// pack, add, remove, update and merge: every one plans the new archive first, then
// writes it beside the target and renames it into place, so that a failure or a kill
// at any moment leaves the old archive as it was.
#include <memory>
#include <new>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "commands.h"
#include "output.h"
#include "write_plan.h"
#include "zra/error.h"

namespace zra::cli {
namespace {

std::string Described(const Error& error) {
  return error.path().empty() ? Reason(error) : error.path() + ": " + Reason(error);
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

// Runs `plan` (which reads sources and archives) and writes its result as `target`.
// Library failures while planning or writing end the command with status 1 and the
// target unchanged. `sources` are the paths of the plan's archives, in its order, for
// naming a damaged payload copied from one of them: the archive is written all the
// same, as it would be without the check, and the run ends with status 1.
template <class MakePlan>
void PlanAndWrite(Context& context, const char* label, const std::string& target,
                  const std::vector<std::string>& sources, MakePlan&& makePlan) {
  Env& env = *context.env;
  WritePlan plan;
  WriteResult result;
  try {
    plan = makePlan();
    Progress progress(context, label, plan.entries.size(), PlannedBytes(env, plan));
    result = WritePlanned(env, target, plan, context.threads,
                          [&progress](std::uint64_t bytes) { progress.Advance(1, bytes); });
  } catch (const Error& error) {
    throw Failure(Exit::Differences, target + " left unchanged: " + Described(error));
  } catch (const std::bad_alloc&) {
    throw Failure(Exit::Differences, target + " left unchanged: out of memory");
  }
  for (std::size_t i = 0; i < result.damaged.size(); ++i) {
    if (result.damaged[i].empty()) continue;
    const EntrySource& source = plan.entries[i].source;
    std::string from;
    for (std::size_t a = 0; a < plan.archives.size() && a < sources.size(); ++a) {
      if (plan.archives[a] == source.archive) from = sources[a] + ": ";
    }
    Message(context, from + EntryLabel(source.archive->entry(source.index), source.index) +
                         ": damaged payload copied as it is: " + result.damaged[i]);
    context.Report(Exit::Differences);
  }
}

}  // namespace

void AddWriteCommands(CLI::App& app, Context& context) {
  // The arguments live as long as the application whose callbacks read them.
  struct Arguments {
    std::string archive, folder, output;
    std::vector<std::string> items;
  };
  auto args = std::make_shared<Arguments>();

  auto* pack = app.add_subcommand(
      "pack", "Pack every file of the seven patterns in FOLDER into ARCHIVE, as ZraPack does");
  pack->add_option("FOLDER", args->folder, "The folder to pack")->required();
  pack->add_option("ARCHIVE", args->archive, "The archive to write or replace")->required();
  pack->callback([&context, args] {
    PlanAndWrite(context, "pack", args->archive, {},
                 [&] { return PlanPack(*context.env, args->folder); });
  });

  auto* add = app.add_subcommand(
      "add", "Add FILEs to ARCHIVE, each replacing the entry of the same stored name");
  add->add_option("ARCHIVE", args->archive, "The archive to change")->required();
  add->add_option("FILE", args->items, "Files of the seven patterns")->required();
  add->callback([&context, args] {
    auto archive = OpenWholeArchive(context, args->archive);
    PlanAndWrite(context, "add", args->archive, {args->archive},
                 [&] { return PlanAdd(*context.env, archive, args->items); });
  });

  auto* remove = app.add_subcommand("remove", "Remove the entries named NAME from ARCHIVE");
  remove->add_option("ARCHIVE", args->archive, "The archive to change")->required();
  remove->add_option("NAME", args->items, "Stored names, case ignored")->required();
  remove->callback([&context, args] {
    auto archive = OpenWholeArchive(context, args->archive, Validation::AnyNames);
    PlanAndWrite(context, "remove", args->archive, {args->archive},
                 [&] { return PlanRemove(archive, args->items); });
  });

  auto* update = app.add_subcommand(
      "update", "Make ARCHIVE what 'zra pack FOLDER' writes, compressing only changed files");
  update->add_option("ARCHIVE", args->archive, "The archive to change")->required();
  update->add_option("FOLDER", args->folder, "The folder it should hold")->required();
  update->callback([&context, args] {
    auto archive = OpenWholeArchive(context, args->archive);
    PlanAndWrite(context, "update", args->archive, {args->archive},
                 [&] { return PlanUpdate(*context.env, archive, args->folder, context.threads); });
  });

  auto* merge = app.add_subcommand(
      "merge",
      "Write BASE with the entries of each OVERLAY replacing or added, in order, as OUTPUT");
  merge->add_option("ARCHIVE", args->items, "BASE, then one or more OVERLAYs")->required();
  merge->add_option("-o,--output", args->output, "The archive to write or replace")->required();
  merge->callback([&context, args] {
    if (args->items.size() < 2) {
      throw Failure(Exit::Usage, "merge: give BASE and at least one OVERLAY");
    }
    std::vector<std::shared_ptr<const Reader>> archives;
    for (const std::string& path : args->items)
      archives.push_back(OpenWholeArchive(context, path));
    PlanAndWrite(context, "merge", args->output, args->items,
                 [&] { return PlanMerge(*context.env, archives); });
  });
}

}  // namespace zra::cli
