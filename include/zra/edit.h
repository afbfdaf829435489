// Editing archives: packing a folder, adding files, removing entries, updating from a
// folder and merging mods. Every edit is two steps. Planning (Plan*) reads the archives
// and files and decides the new archive's entries, in ZraPack's order, each either a
// payload copied unchanged from an archive or content to compress; it writes nothing,
// so a plan can be shown and dropped. WriteEdit writes a plan beside the target and
// renames it into place once complete and synced, so that the old archive stays as it
// was until the new one is whole.
//
// Names in plans and accounts are stored names (Windows-1252, as Entry::storedName);
// paths and arguments are UTF-8, as the Env takes them. Failures are zra::Error:
// refusals of what was asked come from planning, before anything is written, with the
// codes each function names; a file or archive that can't be read or written gives
// Errc::File and the others as everywhere in the library.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "zra/buffer.h"
#include "zra/env.h"
#include "zra/reader.h"
#include "zra/writer.h"

namespace zra {

// What an entry of the new archive is to the archive changed (for a merge, the base).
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
  std::vector<std::size_t> archives;  // indexes into EditPlan::archives, in order
};

// A name in a folder that packing and updating leave out.
struct SkippedFile {
  enum class Why { NoPattern, SubFolder, NotRegular };
  std::string name;  // as the system gives it
  Why why = Why::NoPattern;
};

struct EditPlan {
  std::vector<NewEntry> entries;  // in the order they are written
  std::vector<Fate> fates;        // per entry
  std::vector<std::size_t> gone;  // entries of archives.front() that no entry stands for
  std::size_t copied = 0;         // payloads taken unchanged from an archive
  std::size_t compressed = 0;     // contents to compress
  std::size_t compared = 0;       // files compared with an entry as they are written: the
                                  // entry's payload is copied, or the file compressed
  std::size_t removed = 0;        // entries of the old archive that no entry can keep
  std::vector<std::shared_ptr<const Reader>> archives;  // what it was planned from
  std::vector<OverlayReport> overlays;                  // merge: per archive after the first
  std::vector<MergeConflict> conflicts;                 // merge
  std::vector<std::string> notes;  // add: what was done to pictures, one line each (UTF-8)
};

// How many entries of the new archive were replaced, added and kept, and how many of
// the old one removed. Compared entries count as `copied` tells (WriteResult::copied,
// per entry), or as replaced when it is empty.
struct Tally {
  std::size_t replaced = 0, added = 0, removed = 0, kept = 0;
};
Tally TallyOf(const EditPlan& plan, const std::vector<bool>& copied = {});

// One entry of the new archive as the write left it, for a caller's account.
struct EntryAccount {
  std::string name;               // stored name
  Change change = Change::Added;  // Compared settled: Kept or Replaced
  std::size_t old = 0;            // the entry of archives.front() it stands for, unless Added
  bool copied = false;            // its payload was copied from an archive
  std::string damage;             // why its copied payload is damaged, or empty
};
// Per entry of `plan`, what `result` (WriteEdit's) says was done.
std::vector<EntryAccount> AccountOf(const EditPlan& plan, const WriteResult& result);

// Settles every Compared fate now, comparing each file with its entry on up to
// `threads` threads (0: every processor), as the write would: for a plan that is
// shown, not written.
void SettleComparisons(Env& env, EditPlan& plan, unsigned threads = 0);

// The names in `folder` that ScanFolder leaves out, and why, sorted by name. Raises
// Errc::File when the folder can't be listed.
std::vector<SkippedFile> SkippedFiles(Env& env, const std::string& folder);

// Every file of `folder` as ZraPack takes it, to compress. Raises Errc::NoMatch when
// the folder holds no file of the seven patterns, Errc::Argument for a name
// NameRefusal refuses (a "\" in a name, say), Errc::Name for a name longer than an
// archive holds.
EditPlan PlanPack(Env& env, const std::string& folder);

// How Add turns a picture into the content of the image entry it replaces. libzra
// decodes no picture itself: ImagePictures() (zra/edit_pictures.h, in the image
// library) gives the one the tools use.
class Pictures {
 public:
  virtual ~Pictures() = default;
  // Whether the entry holds an image that can be encoded anew.
  virtual bool IsImageEntry(const Entry& entry) const = 0;
  // Whether a file of this stored name is an image file (a .dds, a .bmp, ...).
  virtual bool IsImageName(const std::string& storedName) const = 0;
  // The content of entry `index` of `archive` made from the file at `path`: a PNG
  // when `png`, else an image file of its name's format; the entry's format, size
  // policy and mips kept. With `dryRun`, only headers are read and nothing encoded:
  // gives no bytes. Either way a note says what was (or would be) done. Raises
  // Errc::Image for a picture or an entry that can't be read, decoded or encoded.
  virtual Bytes EncodeLike(Env& env, const Reader& archive, std::size_t index,
                           const std::string& path, bool png, bool dryRun, unsigned threads,
                           std::vector<std::string>& notes) const = 0;
  // A note when the image file at `path` differs in format (or alpha) from entry
  // `index`, which it replaces as it is. Raises Errc::File for a file that can't be
  // read; what is no image to compare is simply not noted.
  virtual void NoteFormatChange(Env& env, const Reader& archive, std::size_t index,
                                const std::string& path, std::vector<std::string>& notes) const = 0;
};

struct AddOptions {
  std::string as;           // the stored name (UTF-8) of the one file given
  bool keepFormat = false;  // an image file is encoded in the format of the entry it replaces
  bool dryRun = false;      // pictures are probed and noted, not encoded
  unsigned threads = 0;     // for encoding; 0: every processor
  // Where set, a file named NAME.png (case ignored) is a picture of image entry NAME.
  std::shared_ptr<const Pictures> pictures;
};

// `archive`'s entries with `files` added, each replacing the entries of its stored name
// (case ignored) where there are any, else standing where ZraPack would put it. Raises
// Errc::Argument for a file name that matches none of the seven patterns, that
// NameRefusal refuses, that is too long, or that two of the files share, for `as` with
// other than one file, and for a picture named for no entry or for one that is not an
// image; Errc::NotFound for a file that is missing or not a regular file; Errc::Image
// for a picture or an entry that can't be decoded or encoded (a cube map, say).
//
// With options.pictures, a picture (NAME.png) is decoded and encoded in its entry's own
// format, replacing it; a plain image file whose format differs from the entry it
// replaces is noted, or with `keepFormat` encoded in the entry's format. Encoding is
// done one file at a time, each on `threads` threads.
EditPlan PlanAdd(Env& env, const std::shared_ptr<const Reader>& archive,
                 const std::vector<std::string>& files, const AddOptions& options = {});

// `archive`'s entries less those listed (indexes, in any order, repeats allowed).
// `archive` may hold names NameRefusal refuses (opened with Validation::AnyNames), so
// that they can be removed. Raises Errc::NotFound for an index past the last entry,
// Errc::Name (with the entry) for the first entry kept whose name NameRefusal refuses.
EditPlan PlanRemove(const std::shared_ptr<const Reader>& archive,
                    const std::vector<std::size_t>& entries);

struct UpdateOptions {
  bool deleteOthers = false;  // drop the entries that no file of the folder stands for
  unsigned threads = 0;       // for comparing; 0: every processor
};

// `archive` with every file of `folder` (as ZraPack takes it) replacing the entry of its
// name, or added where ZraPack would put it; entries that no file stands for are kept
// in place, or with `deleteOthers` dropped, which gives what packing the folder gives.
// The payload of every entry whose content equals its file (same size, then same
// bytes) is copied and only the others compressed. Where a name stands for one entry
// and one file, the two are compared while the plan is written; otherwise here, on up
// to `threads` threads. Raises as PlanPack does.
EditPlan PlanUpdate(Env& env, const std::shared_ptr<const Reader>& archive,
                    const std::string& folder, const UpdateOptions& options = {});

// The first archive's entries (the base), each later archive's (overlay's) entries
// replacing those of the same stored name (case ignored) or standing where ZraPack
// would put them.
EditPlan PlanMerge(Env& env, const std::vector<std::shared_ptr<const Reader>>& archives);

// How far a write has come, after each entry.
struct EditProgress {
  std::size_t entry = 0;    // the entry just written
  std::size_t entries = 0;  // entries done, of the plan's
  std::uint64_t bytes = 0;  // content bytes done, of PlannedBytes
};

struct EditWriteOptions {
  unsigned threads = 0;  // 0: every processor the Env reports
  // Called on the writing thread after each entry. Returning false cancels the write:
  // it raises Errc::Cancelled with the target unchanged.
  std::function<bool(const EditProgress&)> progress;
};

// Writes `plan` as the archive at `path` through a temporary file beside it, renamed
// over `path` once complete and synced; the plan's archives are closed before that, so
// `path` may be one of them (they can't read afterwards). A link at `path` is followed
// and kept, a special file written into. On any failure `path` is unchanged, the
// temporary file is gone and the Error raised. Every payload copied from an archive is
// checked; the result's `damaged` tells which are damaged, copied as they stand.
WriteResult WriteEdit(Env& env, const std::string& path, const EditPlan& plan,
                      const EditWriteOptions& options = {});

// What AddToArchive did.
struct EditOutcome {
  std::vector<EntryAccount> entries;  // per entry of the new archive
  std::vector<std::string> notes;     // EditPlan::notes
  Tally tally;
};

// Adds `files` to the archive at `path` in one call, as PlanAdd then WriteEdit do: for
// replacing a texture (a NAME.png, with options.pictures) in place. With
// options.dryRun nothing is written and the account is the plan's, comparisons
// unsettled. Raises as Reader::Open, PlanAdd and WriteEdit do.
EditOutcome AddToArchive(Env& env, const std::string& path, const std::vector<std::string>& files,
                         const AddOptions& options = {}, const EditWriteOptions& write = {});

// The content bytes the plan's entries stand for (their Size), for a progress bar.
std::uint64_t PlannedBytes(Env& env, const EditPlan& plan);

}  // namespace zra
