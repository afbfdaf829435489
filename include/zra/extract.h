// Extraction two ways: as a program that trusts every entry's fields does it, each entry
// read as stated (Reader::ReadAsStated) ahead of its turn on every processor and handed
// to one consumer strictly in directory order, which writes it and tells the user; and
// into a folder, every file complete before it takes its name (ExtractToFolder).
#pragma once

#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "zra/codec.h"
#include "zra/env.h"
#include "zra/error.h"
#include "zra/names.h"
#include "zra/reader.h"

namespace zra {

// One entry as read ahead.
struct StatedEntry {
  StatedContent read;
  // What left the payload unreadable (an Error of Severity::ArchiveUnusable, or
  // OutOfMemory), kept for the consumer to raise in the entry's turn; null when none.
  std::exception_ptr failure;
};

struct StatedExtraction {
  unsigned workers = 1;
  // The entries worth reading; the others reach the consumer empty. Unset: all.
  std::function<bool(std::size_t index)> wanted;
};

// Reads every entry of `reader` as stated and calls `consume(index, entry)` for each on
// the calling thread, in directory order, exactly as one thread doing both in turn
// would. What is read ahead stays within the memory the machine can spare: an entry
// that found memory short among others is read again alone, so its result is what it
// alone meets. Whatever `consume` raises stops the reading and passes on.
void ExtractAsStated(const Reader& reader, const StatedExtraction& options,
                     const std::function<void(std::size_t index, StatedEntry&& entry)>& consume);

// --- extraction into a folder -------------------------------------------------------

// A file a caller makes in an entry's place (an image as PNG, say).
struct ConvertedEntry {
  bool converted = false;      // false: the entry is written as it is
  Bytes content;               // converted: what the file holds
  std::string note;            // why an entry the caller would convert was not; passed on
  std::shared_ptr<void> keep;  // held until the file is written (a share of a budget)
};

struct EntryConversion {
  // Added to the file name of a converted entry. An entry named NAME and one named
  // NAME + suffix are taken for two writers of one name.
  std::string suffix;
  // Called on the workers, for entries not refused; must not throw. Unset: none.
  std::function<ConvertedEntry(std::size_t index)> convert;
};

enum class ExtractOutcome {
  Written,  // the file is complete under its name
  Exists,   // something had the name (before, or from an earlier entry), and was kept
  Refused,  // nothing was read or written: `refusal` says why
  Damaged,  // the entry's content can't be read as the archive states it
  Failed,   // a file could not be read or written, or memory was short
};

enum class ExtractRefusal {
  None,
  Name,     // a name the system may not have as a file's (NameRefusal)
  Overlap,  // the payload lies over another entry's, and overlaps are not allowed
  Archive,  // the name is the archive itself, or a link to it
  Folder,   // with `overwrite`, a folder has the name
};

struct ExtractedEntry {
  std::size_t index = 0;
  ExtractOutcome outcome = ExtractOutcome::Failed;
  ExtractRefusal refusal = ExtractRefusal::None;
  std::string name;            // the file's name in the folder (UTF-8), suffix and all
  bool converted = false;      // written as the conversion made it
  std::string note;            // the conversion's note
  std::string reason;          // Refused: why; Damaged, Failed: the error's text
  std::optional<Error> error;  // Damaged, Failed: what was raised; none for short memory
  // Failed: the file was complete, and failed to take its name.
  bool placing = false;
};

struct FolderExtractOptions {
  // Replaces whatever has an entry's name: a link itself, never what it leads to, and
  // never a folder. Without, a name taken by anything (a dangling link, a FIFO) is kept.
  bool overwrite = false;
  bool lowercase = false;     // lower-case file names (FileNameOf)
  bool allowOverlap = false;  // entries whose payloads overlap another's are written too
  NameRules names = SystemNameRules();
  unsigned threads = 1;
  EntryConversion conversion;
  // Called on the calling thread after each entry, in the order chosen; false stops the
  // run: no entry starts after it, those already started are finished. Whatever it
  // raises stops the run the same way, and then passes on.
  std::function<bool(const ExtractedEntry& done)> progress;
};

struct FolderExtraction {
  std::vector<ExtractedEntry> entries;  // the chosen in order; after a stop, those started
  bool stopped = false;                 // the progress callback stopped the run
};

// Writes entries `chosen` of `reader` (indexes, in the order given) into the folder at
// `folderPath`, each file under its name only once complete, written on `threads`
// workers. Entries that one case-blind file system takes for one name are placed in
// the order chosen, so which wins is the same on any number of threads: the first, or
// with `overwrite` the last. The folder is opened once: a link put in its path's place
// meanwhile changes nothing. Temporaries left by killed runs are removed. The reader
// must be open with overlaps allowed when `allowOverlap` is set. Raises Error (File)
// when the folder can't be opened, nothing opened when `chosen` is empty, and Error
// (Argument) for an index past the entries.
FolderExtraction ExtractToFolder(Env& env, const Reader& reader, const std::string& folderPath,
                                 const std::vector<std::size_t>& chosen,
                                 const FolderExtractOptions& options);

}  // namespace zra
