// Sources read and packed ahead of their turn on every processor, within a memory
// budget, and handed over one by one in order: the engine under every archive write,
// WriteArchiveTo's and ZraPack's alike, so that both schedule the same way.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "work.h"
#include "zra/codec.h"
#include "zra/env.h"
#include "zra/writer.h"

namespace zra {

// What is known of a source before it is read.
struct PackSource {
  // Its content's length as found; one the format can't hold reserves nothing, and
  // fails once the source is read.
  std::int64_t length = 0;
  // Read to be checked, never packed: it holds at most its length.
  bool checkOnly = false;
  // Where a large source's packing time is predicted from: its bytes, else its file
  // (read through the Env); neither for one that may not be packed at all.
  const Bytes* bytes = nullptr;
  std::string path;
  // Read only once every source before it has been taken: the archive being written,
  // say, which must be read as far as it has been written.
  bool afterPrevious = false;
};

// Each source's job: the memory it holds while packed, and whether its time is worth
// predicting.
std::vector<JobPlan> PlanPacking(const std::vector<PackSource>& sources);

// The predicted time of packing `source`; raises when it can't be read.
double PredictPackSeconds(Env& env, const PackSource& source);

// `Packed` is what one source's pack function gives: its payload and whatever else the
// caller keeps of it.
template <class Packed>
class PackAhead {
 public:
  // Reads and packs source i, on a worker. What it raises reaches Take(i).
  using Pack = std::function<Packed(std::size_t source)>;
  // The payload bytes a packed source holds until it is taken. Must not throw.
  using Held = std::function<std::int64_t(const Packed&)>;

  // Starts packing on `threads` workers; 0: every processor the Env reports.
  PackAhead(Env& env, std::vector<PackSource> sources, unsigned threads, Held held, Pack pack)
      : env_(env),
        sources_(std::move(sources)),
        work_(PlanPacking(sources_), Options(threads, std::move(held)), std::move(pack)) {}

  // Source `index`'s packed result, or what its pack function raised; taken for 0, 1,
  // 2, ... in turn.
  Packed Take(std::size_t index) { return work_.Take(index); }

 private:
  typename OrderedWork<Packed>::Options Options(unsigned threads, Held held) {
    typename OrderedWork<Packed>::Options options;
    // Packing is slower than appending: only the memory budget holds workers back.
    options.workers = threads > 0 ? threads : env_.ProcessorCount();
    // Once packed, only the payload is held until it is written.
    options.held = std::move(held);
    options.estimate = [this](std::size_t i) { return PredictPackSeconds(env_, sources_[i]); };
    return options;
  }

  Env& env_;
  const std::vector<PackSource> sources_;  // read by the estimates, before work_ starts
  OrderedWork<Packed> work_;
};

// WriteArchiveTo and WriteArchive packing on `threads` workers (0: every processor the
// Env reports), for the library's edits, which pass their caller's choice, and tests.
WriteResult WriteArchiveTo(Env& env, WritableFile& out, const std::vector<NewEntry>& entries,
                           const WriteOptions& options, unsigned threads);
WriteResult WriteArchive(Env& env, const std::string& path, const std::vector<NewEntry>& entries,
                         const WriteOptions& options, unsigned threads);

}  // namespace zra
