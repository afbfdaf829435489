/*
 * Wraps the library's planners so that a command gets either a plan or a Failure carrying an exit
 * status. Each planner here first makes any checks of its own, then hands the library call to one
 * shared wrapper, which maps error codes to statuses by a table passed with the call. The finished
 * plan goes to the writing function, which turns the library's running byte total into steps.
 */
#include "write_plan.h"

#include <initializer_list>
#include <string>
#include <unordered_set>
#include <utility>

#include "output.h"
#include "zra/error.h"
#include "zra/names.h"
#include "zra/pattern.h"
#include "zra/text.h"
#ifdef ZRA_WITH_IMAGES
#include "zra/edit_pictures.h"
#endif

namespace zra::cli {
namespace {

// Runs `plan`, turning the library's refusals of what was asked into Failure with the
// status each stands for; the message is the library's.
template <class Plan>
WritePlan Refusing(std::initializer_list<std::pair<Errc, Exit>> statuses, Plan&& plan) {
  try {
    return plan();
  } catch (const Error& error) {
    // The first pair with the error's code decides the status, and a code with no pair falls
    // through to the bare throw, which passes on the original exception object.
    for (const auto& [code, status] : statuses) {
      if (error.code() == code) throw Failure(status, error.what());
    }
    throw;
  }
}

constexpr std::initializer_list<std::pair<Errc, Exit>> kFolderRefusals = {
    {Errc::NoMatch, Exit::NoMatch}, {Errc::Argument, Exit::Usage}, {Errc::Name, Exit::Failed}};

}  // namespace

WritePlan PlanPack(Env& env, const std::string& folder) {
  return Refusing(kFolderRefusals, [&] { return zra::PlanPack(env, folder); });
}

WritePlan PlanUpdate(Env& env, std::shared_ptr<const Reader> archive, const std::string& folder,
                     bool deleteOthers, unsigned threads) {
  return Refusing(kFolderRefusals, [&] {
    return zra::PlanUpdate(env, archive, folder, UpdateOptions{deleteOthers, threads});
  });
}

WritePlan PlanAdd(Env& env, const std::shared_ptr<const Reader>& archive,
                  const std::vector<std::string>& files, const AddOptions& options) {
  // Zero files with a name given is refused too, as "0 given".
  if (!options.as.empty() && files.size() != 1) {
    throw Failure(Exit::Usage,
                  "--as names the entry of one file; " + std::to_string(files.size()) + " given");
  }
  // The qualified name is needed because this namespace has its own AddOptions; a field added
  // there reaches the library only if copied here.
  zra::AddOptions add;
  add.as = options.as;
  add.keepFormat = options.keepFormat;
  add.dryRun = options.dryRun;
  add.threads = options.threads;
#ifdef ZRA_WITH_IMAGES
  add.pictures = ImagePictures();
#endif
  return Refusing(
      {{Errc::Argument, Exit::Usage}, {Errc::NotFound, Exit::Failed}, {Errc::Image, Exit::Failed}},
      [&] { return zra::PlanAdd(env, archive, files, add); });
}

WritePlan PlanRemove(const std::shared_ptr<const Reader>& archive,
                     const std::vector<std::string>& patterns,
                     const std::vector<std::string>& excludes) {
  std::vector<std::string> unmatched;
  const std::vector<std::size_t> gone =
      SelectByNames(archive->entries(), patterns, excludes, unmatched);
  // Unmatched "a" and "b" give "no entry matches a, b; nothing removed".
  std::string missing;
  for (const std::string& p : unmatched)
    missing += (missing.empty() ? "" : ", ") + p;
  if (!missing.empty())
    throw Failure(Exit::NoMatch, "no entry matches " + missing + "; nothing removed");
  if (gone.empty()) {
    throw Failure(Exit::NoMatch, "every entry matched is excluded; nothing removed");
  }
  return Refusing({{Errc::Name, Exit::Unreadable}}, [&] { return zra::PlanRemove(archive, gone); });
}

WriteResult WritePlanned(Env& env, const std::string& path, const WritePlan& plan, unsigned threads,
                         const std::function<void(std::uint64_t)>& progress) {
  EditWriteOptions options;
  options.threads = threads;
  if (progress) {
    std::uint64_t before = 0;
    // The closure keeps its own copy of `before`, which outlives this block and must be mutable to
    // advance. Totals of 100 then 250 report 100 then 150; the subtraction is unsigned, so it
    // relies on totals that never fall.
    options.progress = [&progress, before](const EditProgress& done) mutable {
      progress(done.bytes - before);
      before = done.bytes;
      return true;
    };
  }
  return WriteEdit(env, path, plan, options);
}

}  // namespace zra::cli
