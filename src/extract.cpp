#include "zra/extract.h"

#include <algorithm>
#include <cstdint>
#include <vector>

#include "zra/codec.h"
#include "zra/error.h"
#include "zra/work.h"

namespace zra {
namespace {

using Work = OrderedWork<StatedEntry>;

// What reading an entry may hold: the payload and the expected output.
std::int64_t ReadingCost(const Entry& entry) {
  std::int64_t cost = std::max(entry.packedSize, 0);
  if (!entry.stored()) {
    const auto step = InflateStep(static_cast<std::size_t>(std::max(entry.packedSize, 0)));
    cost += entry.size > 0 ? entry.size : static_cast<std::int64_t>(step);
  }
  return cost;
}

bool MemoryShort(const StatedEntry& entry) {
  const std::optional<Error>& damage = entry.read.damage;
  return entry.read.noMemoryForPayload || (damage && damage->code() == Errc::OutOfMemory) ||
         (entry.failure && IsMemoryShort(entry.failure));
}

// Output beyond the entry's Size grows only as far as the work's memory grants.
StatedEntry Read(const Reader& reader, std::size_t index, Work::Job& job) {
  const auto payload = static_cast<std::int64_t>(std::max(reader.entry(index).packedSize, 0));
  const OutputRoom room = [&](std::size_t smallest, std::size_t larger) {
    return static_cast<std::size_t>(job.Hold(payload + static_cast<std::int64_t>(smallest),
                                             payload + static_cast<std::int64_t>(larger)) -
                                    payload);
  };
  StatedEntry entry;
  try {
    entry.read = reader.ReadAsStated(index, room);
  } catch (const Error&) {
    entry.failure = std::current_exception();
  }
  return entry;
}

}  // namespace

void ExtractAsStated(const Reader& reader, const StatedExtraction& options,
                     const std::function<void(std::size_t index, StatedEntry&& entry)>& consume) {
  const std::vector<Entry>& entries = reader.entries();
  std::vector<bool> wanted(entries.size(), true);
  std::vector<JobPlan> plan(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (options.wanted) wanted[i] = options.wanted(i);
    if (wanted[i]) plan[i].memory = ReadingCost(entries[i]);
  }
  Work::Options work;
  work.workers = std::max(options.workers, 1u);
  // The consumer's writing is the slow part; reading far ahead, or big entries ahead of
  // their turn, would only hold memory.
  work.window = std::size_t{8} * work.workers;
  work.bigPart = 1.0 / 4;
  work.memoryShortResult = MemoryShort;
  work.held = [](const StatedEntry& entry) {
    return static_cast<std::int64_t>(entry.read.content.size());
  };
  Work queue(std::move(plan), std::move(work), [&](std::size_t i, Work::Job& job) {
    return wanted[i] ? Read(reader, i, job) : StatedEntry{};
  });
  for (std::size_t i = 0; i < entries.size(); ++i)
    consume(i, queue.Take(i));
}

}  // namespace zra
