// zra diff: an archive compared with another, or with a folder as the packer takes it.
#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include <CLI/CLI.hpp>

#include "output.h"
#include "read_commands.h"
#include "write_plan.h"
#include "zra/env.h"
#include "zra/error.h"
#include "zra/folder.h"
#include "zra/format.h"
#include "zra/in_order.h"
#include "zra/names.h"
#include "zra/reader.h"
#include "zra/text.h"

namespace zra::cli {
namespace {

using Json = nlohmann::ordered_json;

struct DiffOptions {
  std::string first;
  std::string second;
  bool json = false;
};

// One side of a comparison: an archive's entries, or a folder as the packer takes it.
struct Side {
  std::string path;
  std::optional<Reader> archive;
  std::vector<FolderFile> files;

  std::size_t size() const { return archive ? archive->entries().size() : files.size(); }
  const std::string& name(std::size_t i) const {
    return archive ? archive->entry(i).storedName : files[i].storedName;
  }
  std::int32_t kind(std::size_t i) const {
    return archive ? archive->entry(i).kind : files[i].kind;
  }
  // The stated length of item i, or -1 when it states none worth trusting.
  std::int64_t StatedSize(Env& env, std::size_t i) const {
    if (archive) return archive->entry(i).size;
    return env.FileLength(files[i].path);
  }
};

Side OpenSide(Context& context, const std::string& path, bool mayBeFolder) {
  Side side;
  side.path = path;
  if (!mayBeFolder || context.env->FileLength(path) >= 0) {
    side.archive = OpenArchive(context, path);
    return side;
  }
  // "No difference" speaks of what the packer takes: say what it leaves out.
  ReportSkippedFiles(context, path);
  try {
    side.files = ScanFolder(*context.env, path);
  } catch (const Error& e) {
    throw Failure(Exit::Unreadable, "cannot read " + path + ": " + Reason(e));
  }
  return side;
}

// Contents up to this size are compared whole in memory; longer ones as streams, piece
// by piece, so that what a comparison holds does not grow with what an entry claims.
constexpr std::int64_t kWholeCompare = std::int64_t{1} << 20;
constexpr std::size_t kCompareBlock = std::size_t{1} << 20;

// Thrown by a comparing sink at the first difference, to stop inflating.
struct Mismatch {};
// A folder's file that could not be read: a failure of the command, not a difference.
struct UnreadableFile {
  std::string message;
};

// Whether two payloads of `length` bytes hold the same bytes, read in blocks.
bool SamePayloads(const Reader& a, const Entry& x, const Reader& b, const Entry& y) {
  Bytes blockA;
  Bytes blockB;
  for (std::int64_t at = 0; at < x.packedSize;) {
    const auto piece = static_cast<std::size_t>(
        std::min<std::int64_t>(x.packedSize - at, static_cast<std::int64_t>(kCompareBlock)));
    blockA.resize(piece);
    blockB.resize(piece);
    a.file().ReadAt(x.position + at, blockA.data(), piece);
    b.file().ReadAt(y.position + at, blockB.data(), piece);
    if (blockA != blockB) return false;
    at += static_cast<std::int64_t>(piece);
  }
  return true;
}

// Whether entry i's content equals the file at `path`, read block by block as the
// content is inflated. Raises Error for the entry, UnreadableFile for the file.
bool SameAsFile(Env& env, const Reader& reader, std::size_t i, const std::string& path) {
  const auto unreadable = [&](const Error& e) {
    return UnreadableFile{"cannot read " + QuotedName(Utf8ToCp1252(path)) + ": " + Reason(e)};
  };
  std::unique_ptr<RandomAccessFile> file;
  std::int64_t length = 0;
  try {
    file = env.OpenForRead(path);
    length = file->Size();
  } catch (const Error& e) {
    throw unreadable(e);
  }
  std::int64_t at = 0;
  Bytes block;
  try {
    reader.ReadContent(i, [&](const std::uint8_t* data, std::size_t count) {
      while (count > 0) {
        const std::size_t piece = std::min(count, kCompareBlock);
        if (static_cast<std::int64_t>(piece) > length - at) throw Mismatch{};
        block.resize(piece);
        try {
          file->ReadAt(at, block.data(), piece);
        } catch (const Error& e) {
          throw unreadable(e);
        }
        if (!std::equal(block.begin(), block.end(), data)) throw Mismatch{};
        at += static_cast<std::int64_t>(piece);
        data += piece;
        count -= piece;
      }
    });
  } catch (const Mismatch&) {
    return false;
  }
  return at == length;
}

// Thrown on the producing thread of a Rendezvous once the consumer has stopped.
struct Stopped {};

// One content handed from the thread that inflates it to the one that compares it,
// piece by piece and without a copy: the producer waits until its piece is taken.
class Rendezvous {
 public:
  // Producer: waits until all of [data, data + count) is taken. Raises Stopped when the
  // consumer has stopped.
  void Put(const std::uint8_t* data, std::size_t count) {
    std::unique_lock lock(mutex_);
    data_ = data;
    left_ = count;
    changed_.notify_all();
    changed_.wait(lock, [&] { return left_ == 0 || stopped_; });
    if (stopped_) throw Stopped{};
  }
  // Producer: the content is complete, or failed with `failure`.
  void End(std::exception_ptr failure) {
    const std::lock_guard lock(mutex_);
    ended_ = true;
    failure_ = std::move(failure);
    changed_.notify_all();
  }
  // Consumer: whether the next `count` bytes equal those at `data`; false also when the
  // content ends first. Rethrows the producer's failure.
  bool Match(const std::uint8_t* data, std::size_t count) {
    std::unique_lock lock(mutex_);
    while (count > 0) {
      if (!Next(lock)) return false;
      const std::size_t piece = std::min(count, left_);
      if (!std::equal(data, data + piece, data_)) return false;
      data += piece;
      count -= piece;
      data_ += piece;
      left_ -= piece;
      if (left_ == 0) changed_.notify_all();
    }
    return true;
  }
  // Consumer: whether the content ends here. Rethrows the producer's failure.
  bool AtEnd() {
    std::unique_lock lock(mutex_);
    return !Next(lock);
  }
  // Consumer: takes no more; the producer's next Put raises Stopped.
  void Stop() {
    const std::lock_guard lock(mutex_);
    stopped_ = true;
    changed_.notify_all();
  }

 private:
  // Waits for bytes or the end; false at the end.
  bool Next(std::unique_lock<std::mutex>& lock) {
    changed_.wait(lock, [&] { return left_ > 0 || ended_; });
    if (left_ > 0) return true;
    if (failure_) std::rethrow_exception(failure_);
    return false;
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  const std::uint8_t* data_ = nullptr;
  std::size_t left_ = 0;
  bool ended_ = false;
  bool stopped_ = false;
  std::exception_ptr failure_;
};

// Whether two entries' contents are equal, each inflated as a stream: the second on a
// thread of its own, compared piece by piece with the first. Raises Error.
bool SameStreams(const Reader& a, std::size_t i, const Reader& b, std::size_t j) {
  Rendezvous second;
  std::thread producer([&] {
    std::exception_ptr failure;
    try {
      b.ReadContent(j,
                    [&](const std::uint8_t* data, std::size_t count) { second.Put(data, count); });
    } catch (const Stopped&) {
    } catch (...) {
      failure = std::current_exception();
    }
    second.End(std::move(failure));
  });
  struct Join {
    Rendezvous& second;
    std::thread& producer;
    ~Join() {
      second.Stop();
      producer.join();
    }
  } join{second, producer};
  try {
    a.ReadContent(i, [&](const std::uint8_t* data, std::size_t count) {
      if (!second.Match(data, count)) throw Mismatch{};
    });
  } catch (const Mismatch&) {
    return false;
  }
  return second.AtEnd();
}

struct Compared {
  bool differs = false;
  std::string error;       // an entry that could not be read: counted as different
  std::string unreadable;  // a folder's file that could not be read
};

Compared ComparePair(Context& context, const Side& a, std::size_t i, const Side& b, std::size_t j) {
  Env& env = *context.env;
  Compared result;
  try {
    const Reader& first = *a.archive;  // the first side is always an archive
    if (b.archive) {
      const Entry& x = first.entry(i);
      const Entry& y = b.archive->entry(j);
      // The same payload under the same sizes is the same content, read or not.
      if (x.size == y.size && x.packedSize == y.packedSize && x.inside && y.inside &&
          SamePayloads(first, x, *b.archive, y)) {
        return result;
      }
    }
    const std::int64_t sizeA = a.StatedSize(env, i);
    const std::int64_t sizeB = b.StatedSize(env, j);
    if (sizeA >= 0 && sizeB >= 0 && sizeA != sizeB) {
      result.differs = true;
      return result;
    }
    if (!b.archive) {
      result.differs = !SameAsFile(env, first, i, b.files[j].path);
    } else if (sizeA <= kWholeCompare) {
      result.differs = first.ReadContent(i) != b.archive->ReadContent(j);
    } else {
      result.differs = !SameStreams(first, i, *b.archive, j);
    }
  } catch (const UnreadableFile& e) {
    result.unreadable = e.message;
  } catch (const Error& e) {
    result.differs = true;
    result.error = Reason(e);
  } catch (const std::bad_alloc&) {
    result.differs = true;
    result.error = "out of memory";
  } catch (const std::system_error& e) {
    // No thread for the second stream.
    result.differs = true;
    result.error = e.what();
  }
  return result;
}

// Which entry of the second side each entry of the first compares with.
struct Pairing {
  static constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  std::vector<std::pair<std::size_t, std::size_t>> pairs;  // (first, second), or kNone
  std::vector<bool> paired;                                // per second-side entry
};

// The k-th entry of a name on one side pairs with the k-th of that name on the other,
// so that names a packer stored twice compare one by one. Names that differ only in
// case are the same name, and pair as a change.
Pairing PairByName(const Side& first, const Side& second) {
  Pairing result;
  std::unordered_map<std::string, std::vector<std::size_t>> inSecond;
  for (std::size_t j = 0; j < second.size(); ++j)
    inSecond[FoldedName(second.name(j))].push_back(j);
  std::unordered_map<std::string, std::size_t> seen;
  result.paired.assign(second.size(), false);
  for (std::size_t i = 0; i < first.size(); ++i) {
    const std::string key = FoldedName(first.name(i));
    const std::size_t k = seen[key]++;
    auto it = inSecond.find(key);
    if (it != inSecond.end() && k < it->second.size()) {
      result.pairs.emplace_back(i, it->second[k]);
      result.paired[it->second[k]] = true;
    } else {
      result.pairs.emplace_back(i, Pairing::kNone);
    }
  }
  return result;
}

// The differences found, as JSON or as text; the status says whether there are any.
void PrintChanges(Context& context, bool json, Json&& changes, const std::size_t (&counts)[3],
                  const std::string& text) {
  const bool same = counts[0] == 0 && counts[1] == 0 && counts[2] == 0;
  if (json) {
    PrintJson(context, Json{{"entry_count", changes.size()},
                            {"removed_count", counts[0]},
                            {"added_count", counts[1]},
                            {"changed_count", counts[2]},
                            {"entries", std::move(changes)}});
  } else {
    WriteOut(context, text);
  }
  if (!same) context.Report(Exit::Differences);
}

void Diff(Context& context, const DiffOptions& options) {
  const Side first = OpenSide(context, options.first, false);
  const Side second = OpenSide(context, options.second, true);

  const Pairing pairing = PairByName(first, second);
  const auto& pairs = pairing.pairs;
  const std::vector<bool>& paired = pairing.paired;
  constexpr std::size_t kNone = Pairing::kNone;

  // In the order the text lines come: the first side's entries, then the second's own.
  Json changes = Json::array();
  std::size_t counts[3] = {};  // removed, added, changed
  auto change = [&](const char* what, const Side& side, std::size_t i) -> Json& {
    changes.push_back({{"change", what},
                       {"name", DisplayName(side.name(i))},
                       {"kind", side.kind(i)},
                       {"label", KindLabel(side.kind(i))}});
    return changes.back();
  };
  std::string text;
  // The bytes compared: the first side's contents of the pairs.
  const auto compared = [&](std::size_t p) -> std::uint64_t {
    const auto [i, j] = pairs[p];
    return j == kNone ? 0
                      : static_cast<std::uint64_t>(
                            std::max<std::int64_t>(first.StatedSize(*context.env, i), 0));
  };
  std::uint64_t totalBytes = 0;
  for (std::size_t p = 0; p < pairs.size(); ++p)
    totalBytes += compared(p);
  Progress progress(context, "diff", pairs.size(), totalBytes);
  RunInOrder<Compared>(
      pairs.size(), Threads(context),
      [&](std::size_t p) {
        const auto [i, j] = pairs[p];
        if (j == kNone) return Compared{};
        return ComparePair(context, first, i, second, j);
      },
      [&](std::size_t p, Compared&& result) {
        const auto [i, j] = pairs[p];
        progress.Advance(1, compared(p));
        if (j == kNone) {
          ++counts[0];
          if (options.json) change("removed", first, i);
          text += "- " + ShownName(context, first.name(i)) + "\n";
          return;
        }
        if (!result.unreadable.empty()) {
          Message(context, result.unreadable);
          context.Report(Exit::Unreadable);
          return;
        }
        if (!result.error.empty()) {
          Message(context, "cannot compare " + QuotedName(first.name(i)) + ": " + result.error);
        }
        if (result.differs || first.name(i) != second.name(j)) {
          ++counts[2];
          if (options.json) {
            Json& item = change("changed", first, i);
            if (!result.error.empty()) item["error"] = result.error;
          }
          text += "M " + ShownName(context, first.name(i)) + "\n";
        }
      });
  for (std::size_t j = 0; j < second.size(); ++j) {
    if (paired[j]) continue;
    ++counts[1];
    if (options.json) change("added", second, j);
    text += "+ " + ShownName(context, second.name(j)) + "\n";
  }
  progress.Clear();
  PrintChanges(context, options.json, std::move(changes), counts, text);
}

}  // namespace

void AddDiffCommand(CLI::App& app, Context& context) {
  auto options = std::make_shared<DiffOptions>();
  CLI::App* sub = app.add_subcommand(
      "diff", "Compare an archive with another, or with a folder as the packer takes it");
  sub->add_option("ARCHIVE", options->first, "The archive")->required();
  sub->add_option("OTHER", options->second, "An archive, or a folder")->required();
  sub->add_flag("--json", options->json, "Every difference as JSON");
  sub->add_flag("-v,--verbose", context.verbose, "Name each file of a folder that is skipped");
  sub->callback([&context, options] { Diff(context, *options); });
}

}  // namespace zra::cli
