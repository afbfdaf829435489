// What the writing commands write, planned by the library's editing (zra/edit.h): the
// same plans, with its refusals turned into the tool's exit statuses and its messages
// kept as they are. Everything else the library raises passes as it is.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "commands.h"
#include "zra/edit.h"
#include "zra/env.h"
#include "zra/reader.h"
#include "zra/writer.h"

namespace zra::cli {

using WritePlan = EditPlan;
using zra::PlanMerge;

// Raise Failure: NoMatch when the folder holds no file of the seven patterns, Usage for
// a name NameRefusal refuses, Failed (nothing can be written) for a name longer
// than an archive holds.
WritePlan PlanPack(Env& env, const std::string& folder);
WritePlan PlanUpdate(Env& env, std::shared_ptr<const Reader> archive, const std::string& folder,
                     bool deleteOthers, unsigned threads = 0);

// As zra::PlanAdd, pictures taken where the tool has the image library. Raises Failure:
// Usage for what the library refuses as asked, Failed for a file missing or a
// picture that can't be encoded.
struct AddOptions {
  std::string as;
  bool keepFormat = false;
  bool dryRun = false;
  unsigned threads = 0;
};
WritePlan PlanAdd(Env& env, const std::shared_ptr<const Reader>& archive,
                  const std::vector<std::string>& files, const AddOptions& options = {});

// `archive`'s entries less those that `patterns` select and `excludes` don't (UTF-8,
// shell patterns, case ignored). An argument equal to an entry's name, case ignored,
// stands for that name alone, so that names holding * ? [ or \ can be removed. Raises
// Failure: NoMatch, naming every pattern that matches no entry, or when the excludes
// leave nothing to remove; Unreadable for the first entry kept whose name NameRefusal
// refuses.
WritePlan PlanRemove(const std::shared_ptr<const Reader>& archive,
                     const std::vector<std::string>& patterns,
                     const std::vector<std::string>& excludes = {});

// Says on standard error how many names of `folder` pack and update leave out, and
// why; with -v names each of them. Nothing with -q, nor when the folder can't be listed
// (the scan that follows says so).
void ReportSkippedFiles(Context& context, const std::string& folder);

// zra::WriteEdit, with `progress` called after each entry with the entry's content size.
WriteResult WritePlanned(Env& env, const std::string& path, const WritePlan& plan,
                         unsigned threads = 0,
                         const std::function<void(std::uint64_t bytes)>& progress = {});

}  // namespace zra::cli
