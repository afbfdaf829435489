/*
 * Plans the packing of a list of sources and predicts how long one of them takes. PlanPacking goes
 * by lengths and flags alone and opens no file; it gives one job per source, at the same index.
 * PredictPackSeconds reads the content itself, from memory or through the file it opens, by
 * handing the predictor a callback that fetches any range it asks for.
 */
#include "zra/pack_ahead.h"

#include <algorithm>
#include <cstring>
#include <memory>

namespace zra {

std::vector<JobPlan> PlanPacking(const std::vector<PackSource>& sources) {
  std::vector<JobPlan> plan(sources.size());
  for (std::size_t i = 0; i < sources.size(); ++i) {
    const PackSource& s = sources[i];
    // A source that is only checked needs room for its content alone; a negative length counts as
    // 0.
    if (s.checkOnly) {
      plan[i].memory = std::max<std::int64_t>(0, s.length);
      continue;
    }
    plan[i].memory = PackingMemory(s.length);
    plan[i].afterPrevious = s.afterPrevious;
    // Only a long source's time is worth reading ahead for; one that waits for the
    // sources before it starts in its turn whatever its time.
    plan[i].estimate = !s.afterPrevious && (s.bytes != nullptr || !s.path.empty()) &&
                       s.length >= kPredictFrom && s.length <= kMaxLength;
  }
  return plan;
}

double PredictPackSeconds(Env& env, const PackSource& source) {
  if (source.bytes != nullptr) {
    const Bytes& bytes = *source.bytes;
    return PredictCompressSeconds(static_cast<std::int64_t>(bytes.size()),
                                  [&](std::int64_t offset, std::uint8_t* out, std::size_t n) {
                                    std::memcpy(out, bytes.data() + offset, n);
                                  });
  }
  std::unique_ptr<RandomAccessFile> file = env.OpenForRead(source.path);
  return PredictCompressSeconds(file->Size(), [&](std::int64_t offset, std::uint8_t* out,
                                                  std::size_t n) { file->ReadAt(offset, out, n); });
}

}  // namespace zra
