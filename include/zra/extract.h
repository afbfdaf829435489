// Extraction as a program that trusts every entry's fields does it: each entry read as
// stated (Reader::ReadAsStated) ahead of its turn on every processor, and handed to one
// consumer strictly in directory order, which writes it and tells the user.
#pragma once

#include <cstddef>
#include <exception>
#include <functional>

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

}  // namespace zra
