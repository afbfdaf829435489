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

#include "commands.h"
#include "zra/env.h"
#include "zra/reader.h"
#include "zra/writer.h"

namespace zra::cli {

// What an entry of the new archive is to the archive changed (for merge, the base).
enum class Change {
  Added,     // no entry of the old archive stands for it
  Kept,      // an old entry's payload, copied
  Replaced,  // an old entry's place, with new content
  Compared,  // kept or replaced, as its file proves equal or not while it is written
};

struct Fate {
  Change change = Change::Added;
  std::size_t old = 0;  // the entry of archives.front() it stands for, unless Added
};

// What one overlay of a merge did to the archive as the archives before it left it.
struct OverlayReport {
  std::vector<std::string> replaced;  // stored names, in the overlay's order
  std::vector<std::string> added;
};

// A name that two or more overlays supply: the last of them wins.
struct MergeConflict {
  std::string name;                   // stored name, as the first overlay has it
  std::vector<std::size_t> archives;  // indexes into WritePlan::archives, in order
};

// A name in a folder that pack and update leave out.
struct SkippedFile {
  enum class Why { NoPattern, SubFolder, NotRegular };
  std::string name;  // as the system gives it
  Why why = Why::NoPattern;
};

struct WritePlan {
  std::vector<NewEntry> entries;  // in the order they are written
  std::vector<Fate> fates;        // per entry
  std::vector<std::size_t> gone;  // entries of archives.front() that no entry stands for
  std::size_t copied = 0;         // payloads taken unchanged from an archive
  std::size_t compressed = 0;     // files to compress
  std::size_t compared = 0;       // files compared with an entry as they are written: the
                                  // entry's payload is copied, or the file compressed
  std::size_t removed = 0;        // entries of the old archive that no entry can keep
  std::vector<std::shared_ptr<const Reader>> archives;  // what it was planned from
  std::vector<OverlayReport> overlays;                  // merge: per archive after the first
  std::vector<MergeConflict> conflicts;                 // merge
  std::vector<std::string> notes;  // add: what was done to pictures, for standard error
};

// How many entries of the new archive were replaced, added and kept, and how many of
// the old one removed. Compared entries count as `copied` tells (WriteResult::copied,
// per entry), or as replaced when it is empty.
struct Tally {
  std::size_t replaced = 0, added = 0, removed = 0, kept = 0;
};
Tally TallyOf(const WritePlan& plan, const std::vector<bool>& copied = {});

// Settles every Compared fate now, comparing each file with its entry on up to
// `threads` threads, as the write would: for a plan that is shown, not written.
// Raises the library's Error for a file that can't be read.
void SettleComparisons(Env& env, WritePlan& plan, unsigned threads);

// The names in `folder` that ScanFolder leaves out, and why, sorted by name. Raises
// the library's Error (File) when the folder can't be listed.
std::vector<SkippedFile> SkippedFiles(Env& env, const std::string& folder);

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
//
// A file named NAME.png (what extract --png writes) where NAME is an image entry of the
// archive, case ignored, is a picture: decoded and encoded in that entry's own format
// (its size and mip policy kept, another size taken), replacing it. Usage for a picture
// named for no entry, or for one that is not an image; Differences for a picture or an
// entry that can't be decoded or encoded (a cube map, say). A plain image file whose
// format differs from the entry it replaces is noted, or with `keepFormat` encoded in
// the entry's format. `as` stores the one file given under that name. A dry run probes
// and notes what would be encoded, and encodes nothing. Encoding is done one file at a
// time, each on `threads` threads (0: every processor).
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
// stands for that name alone, so that names holding * ? [ or \ can be removed.
// `archive` may hold names NameRefusal refuses (opened with Validation::AnyNames), so
// that they can be removed. Raises Failure: NoMatch, naming every pattern that matches
// no entry, or when the excludes leave nothing to remove; Unreadable for the first entry
// kept whose name NameRefusal refuses.
WritePlan PlanRemove(const std::shared_ptr<const Reader>& archive,
                     const std::vector<std::string>& patterns,
                     const std::vector<std::string>& excludes = {});

// `archive` with every file of `folder` (as ZraPack takes it) replacing the entry of its
// name, or added where ZraPack would put it; entries that no file stands for are kept
// in place, or with `deleteOthers` dropped, which gives what `zra pack folder` writes.
// The payload of every entry whose content equals its file (same size, then same
// bytes) is copied and only the others compressed. Where a name stands for one entry
// and one file, the two are compared while the plan is written; otherwise here, on up
// to `threads` threads (0: every processor). Raises Failure as PlanPack does.
WritePlan PlanUpdate(Env& env, std::shared_ptr<const Reader> archive, const std::string& folder,
                     bool deleteOthers, unsigned threads = 0);

// The first archive's entries, each later archive's entries replacing those of the same
// stored name (ASCII case ignored) or standing where ZraPack would put them.
WritePlan PlanMerge(Env& env, const std::vector<std::shared_ptr<const Reader>>& archives);

// Says on standard error how many names of `folder` pack and update leave out, and
// why; with -v names each of them. Nothing with -q, nor when the folder can't be listed
// (the scan that follows says so).
void ReportSkippedFiles(Context& context, const std::string& folder);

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
