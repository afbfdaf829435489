// What the writing commands write: the entries of the new archive in ZraPack's order,
// each either a payload copied unchanged from an archive or a file to compress. Planning
// reads but never writes; WritePlanned writes the plan beside the target and renames it
// into place, so the old archive stays as it was until the new one is complete.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "zra/env.h"
#include "zra/reader.h"
#include "zra/writer.h"

namespace zra::cli {

struct WritePlan {
  std::vector<NewEntry> entries;  // in the order they are written
  std::size_t copied = 0;         // payloads taken unchanged from an archive
  std::size_t compressed = 0;     // files to compress
  std::size_t compared = 0;       // files compared with an entry as they are written: the
                                  // entry's payload is copied, or the file compressed
  std::size_t removed = 0;        // entries of the old archive that no entry can keep
  std::vector<std::shared_ptr<const Reader>> archives;  // what it was planned from
};

// Every file of `folder` as ZraPack takes it, to compress. Raises Failure: NoMatch when
// the folder holds no file of the seven patterns, Usage for a name NameRefusal refuses
// (a "\" in a name, say), Differences (nothing can be written) for a name longer than
// an archive holds.
WritePlan PlanPack(Env& env, const std::string& folder);

// `archive`'s entries with `files` added, each replacing the entries of its stored name
// where there are any, else standing where ZraPack would put it. Raises Failure: Usage
// for a file name that matches none of the seven patterns, that NameRefusal refuses,
// that is too long, or that two of the files share; Differences for a file that is missing or not a
// regular file.
WritePlan PlanAdd(Env& env, const std::shared_ptr<const Reader>& archive,
                  const std::vector<std::string>& files);

// `archive`'s entries less those named (UTF-8, ASCII case ignored). `archive` may hold
// names NameRefusal refuses (opened with Validation::AnyNames), so that they can be
// removed. Raises Failure: NoMatch, naming every name that matches no entry; Unreadable
// for the first entry kept whose name NameRefusal refuses.
WritePlan PlanRemove(const std::shared_ptr<const Reader>& archive,
                     const std::vector<std::string>& names);

// What `zra pack folder` writes, copying the payload of every entry whose content equals
// its file (same size, then same bytes) and compressing only the others. Where a name
// stands for one entry and one file, the two are compared while the plan is written;
// otherwise here, on up to `threads` threads (0: every processor). Raises Failure as
// PlanPack does.
WritePlan PlanUpdate(Env& env, std::shared_ptr<const Reader> archive, const std::string& folder,
                     unsigned threads = 0);

// The first archive's entries, each later archive's entries replacing those of the same
// stored name (ASCII case ignored) or standing where ZraPack would put them.
WritePlan PlanMerge(Env& env, const std::vector<std::shared_ptr<const Reader>>& archives);

// Writes `plan` as the archive at `path` through a temporary file beside it, renamed
// over `path` once complete and synced; the plan's archives are closed before that, so
// `path` may be one of them. A link at `path` is followed and kept, a special file
// written into (WriteOptions::replaceAtomically). On any failure `path` is unchanged,
// the temporary file is gone and the library's Error is raised. Every payload copied
// from an archive is checked; the result's `damaged` tells which are damaged.
// `progress` is called after each entry with the entry's content size.
WriteResult WritePlanned(Env& env, const std::string& path, const WritePlan& plan,
                         unsigned threads = 0,
                         const std::function<void(std::uint64_t bytes)>& progress = {});

// The content bytes the plan's entries stand for (their Size), for a progress bar.
std::uint64_t PlannedBytes(Env& env, const WritePlan& plan);

}  // namespace zra::cli
