// Planning edits: the new archive's entries in ZraPack's order, each a payload copied
// from an archive or content to compress, decided before anything is written.
#include "zra/edit.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <exception>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "zra/error.h"
#include "zra/folder.h"
#include "zra/format.h"
#include "zra/names.h"
#include "zra/text.h"

namespace zra {
namespace {

constexpr const char* kPatterns = "*.bmp, *.zmd, *.tga, *.anm, *.mag, *.jpg, *.dds";
// Files are compared with entries in pieces of this size, so memory stays small.
constexpr std::size_t kCompareChunk = std::size_t{256} * 1024;

// One entry of the archive being planned, with what places it in ZraPack's order.
struct Slot {
  NewEntry entry;
  std::size_t group = 0;  // index into kScanGroups; kScanGroups.size() for none
  std::string key;        // the stored name upper-cased: what "the same name" means
  Fate fate;              // to the archive changed
};

std::string KeyOf(std::string_view cp1252Name) {
  return FoldedName(StoredName(cp1252Name));
}

// An entry's group by its name as ZraPack would find it, else by its kind; entries of
// neither stand after every group.
std::size_t GroupOfEntry(const Entry& e) {
  if (auto g = GroupOfName(e.storedName)) return *g;
  for (std::size_t g = 0; g < kScanGroups.size(); ++g) {
    if (static_cast<std::int32_t>(kScanGroups[g].kind) == e.kind) return g;
  }
  return kScanGroups.size();
}

// Entry `index` of `archive`, kept: an entry of the archive changed, unless `added`.
Slot SlotOfArchive(const std::shared_ptr<const Reader>& archive, std::size_t index,
                   bool added = false) {
  Slot s;
  s.entry = NewEntry::FromArchive(archive, index);
  s.group = GroupOfEntry(archive->entry(index));
  s.key = KeyOf(archive->entry(index).storedName);
  s.fate = added ? Fate{} : Fate{Change::Kept, index};
  return s;
}

std::vector<Slot> SlotsOfArchive(const std::shared_ptr<const Reader>& archive) {
  std::vector<Slot> slots;
  slots.reserve(archive->entries().size());
  for (std::size_t i = 0; i < archive->entries().size(); ++i)
    slots.push_back(SlotOfArchive(archive, i));
  return slots;
}

// True when `a` stands before `b` in ZraPack's order.
bool SortsBefore(Env& env, const Slot& a, const Slot& b) {
  if (a.group != b.group) return a.group < b.group;
  return ComparePackerOrder(env, a.group, a.entry.name, b.group, b.entry.name) < 0;
}

bool InOrder(Env& env, const std::vector<Slot>& slots) {
  for (std::size_t i = 1; i < slots.size(); ++i) {
    if (SortsBefore(env, slots[i], slots[i - 1])) return false;
  }
  return true;
}

// Whether slots[at], changed, still stands in order with its neighbours.
bool InOrderAt(Env& env, const std::vector<Slot>& slots, std::size_t at) {
  return (at == 0 || !SortsBefore(env, slots[at], slots[at - 1])) &&
         (at + 1 >= slots.size() || !SortsBefore(env, slots[at + 1], slots[at]));
}

// Puts `slot` where ZraPack would: before the first entry that sorts after it, so that
// entries of equal names keep their order and an archive out of order is left so.
// `sorted` says the slots are in order, where that first entry is found by halving.
void InsertInOrder(Env& env, std::vector<Slot>& slots, Slot slot, bool sorted = false) {
  auto after = [&env](const Slot& value, const Slot& other) {
    return SortsBefore(env, value, other);
  };
  auto at = sorted ? std::upper_bound(slots.begin(), slots.end(), slot, after)
                   : std::find_if(slots.begin(), slots.end(),
                                  [&](const Slot& other) { return after(slot, other); });
  slots.insert(at, std::move(slot));
}

// Puts each of `added`, in turn, where InsertInOrder puts it. Where both sequences are
// in order already, as ZraPack writes them, that is one merge of the two: a folder of
// thousands of new files costs as many comparisons, not their square.
void InsertAllInOrder(Env& env, std::vector<Slot>& slots, std::vector<Slot> added) {
  auto before = [&env](const Slot& a, const Slot& b) { return SortsBefore(env, a, b); };
  if (!InOrder(env, slots) || !InOrder(env, added)) {
    for (Slot& s : added)
      InsertInOrder(env, slots, std::move(s));
    return;
  }
  // Each added slot goes before the first slot that sorts after it, after those equal.
  std::vector<Slot> merged;
  merged.reserve(slots.size() + added.size());
  std::merge(std::make_move_iterator(slots.begin()), std::make_move_iterator(slots.end()),
             std::make_move_iterator(added.begin()), std::make_move_iterator(added.end()),
             std::back_inserter(merged), before);
  slots = std::move(merged);
}

// An entry of the archive changed that a slot no longer holds is gone; one an earlier
// change added is simply not added.
void Dropped(const Slot& slot, std::vector<std::size_t>& gone) {
  if (slot.fate.change != Change::Added) gone.push_back(slot.fate.old);
}

// Puts `slot` in place of the first entry of its name and drops the others of that
// name, noting in `gone` the old entries dropped. `slot` takes the fate of the entry it
// replaces: Replaced where that one stood for an old entry, else Added. Gives the slot
// replaced, or nothing when there is none of the name.
std::optional<Slot> ReplaceSameName(std::vector<Slot>& slots, Slot& slot,
                                    std::vector<std::size_t>& gone,
                                    std::size_t* position = nullptr) {
  auto first = std::find_if(slots.begin(), slots.end(),
                            [&](const Slot& other) { return other.key == slot.key; });
  if (first == slots.end()) return std::nullopt;
  const std::size_t at = static_cast<std::size_t>(first - slots.begin());
  if (position != nullptr) *position = at;
  Slot replaced = std::move(slots[at]);
  slot.fate =
      replaced.fate.change == Change::Added ? Fate{} : Fate{Change::Replaced, replaced.fate.old};
  slots[at] = std::move(slot);
  std::size_t kept = at + 1;
  for (std::size_t i = at + 1; i < slots.size(); ++i) {
    if (slots[i].key == slots[at].key) {
      Dropped(slots[i], gone);
      continue;
    }
    if (kept != i) slots[kept] = std::move(slots[i]);
    ++kept;
  }
  slots.resize(kept);
  return replaced;
}

EditPlan PlanOfSlots(std::vector<Slot>& slots, std::vector<std::size_t> gone) {
  EditPlan plan;
  plan.entries.reserve(slots.size());
  plan.fates.reserve(slots.size());
  for (Slot& s : slots) {
    if (s.entry.source.unchanged) {
      ++plan.compared;
    } else if (s.entry.source.type == EntrySource::Type::Raw) {
      ++plan.copied;
    } else {
      ++plan.compressed;
    }
    plan.entries.push_back(std::move(s.entry));
    plan.fates.push_back(s.fate);
  }
  std::sort(gone.begin(), gone.end());
  plan.gone = std::move(gone);
  return plan;
}

std::vector<FolderFile> ScanForPacking(Env& env, const std::string& folder) {
  std::vector<FolderFile> files = ScanFolder(env, folder);
  if (files.empty()) {
    throw Error(Errc::NoMatch, folder + ": no file matches " + kPatterns);
  }
  for (const FolderFile& f : files) {
    const std::string refusal = NameRefusal(f.storedName);
    if (!refusal.empty()) {
      throw Error(Errc::Argument, f.path + ": " + refusal + "; nothing written");
    }
    // ZraPack stores the name cut, and then can't find its file again.
    if (f.nameCut) {
      throw Error(Errc::Name, f.path + ": name longer than the " + std::to_string(kMaxNameLength) +
                                  " bytes an archive holds");
    }
  }
  return files;
}

bool EndsWithPng(const std::string& name) {
  return name.size() > 4 && SameStoredName(name.substr(name.size() - 4), ".png");
}

// The first entry of the archive stored as `key`.
std::optional<std::size_t> EntryOfKey(const Reader& archive, const std::string& key) {
  for (std::size_t i = 0; i < archive.entries().size(); ++i) {
    if (KeyOf(archive.entry(i).storedName) == key) return i;
  }
  return std::nullopt;
}

// Raised from inside an inflation to stop it at the first difference.
struct ContentDiffers {};

// What one comparing thread reuses from file to file: allocating and clearing buffers
// for thousands of small files costs more than comparing them.
struct CompareBuffers {
  Bytes payload;
  Bytes mine = Bytes(kCompareChunk);
  Bytes theirs;

  std::uint8_t* Payload(std::size_t length) {
    if (payload.size() < length) payload.resize(length);
    return payload.data();
  }
};

// Sets of CompareBuffers that the writer's threads take for one comparison and give
// back, so that each thread reuses one without thread_local storage: the destructors of
// thread_local objects run unreliably as threads end on Windows' runtime.
class CompareBufferPool {
 public:
  std::unique_ptr<CompareBuffers> Take() {
    {
      const std::lock_guard lock(mutex_);
      if (!free_.empty()) {
        std::unique_ptr<CompareBuffers> buffers = std::move(free_.back());
        free_.pop_back();
        return buffers;
      }
    }
    return std::make_unique<CompareBuffers>();
  }
  void Give(std::unique_ptr<CompareBuffers> buffers) {
    const std::lock_guard lock(mutex_);
    free_.push_back(std::move(buffers));
  }

 private:
  std::mutex mutex_;
  std::vector<std::unique_ptr<CompareBuffers>> free_;
};

// True when entry `index` of `archive` holds exactly the bytes of the file at `path`,
// which is `length` bytes long. A stored entry is compared as its payload stands, so an
// entry whose payload a fresh pack would write otherwise never counts as unchanged.
bool SameContent(Env& env, const Reader& archive, std::size_t index, const std::string& path,
                 std::int64_t length, CompareBuffers& buffers) {
  const Entry& e = archive.entry(index);
  if (e.size != length || !e.inside) return false;
  auto file = env.OpenForRead(path);
  const FileVersion before = file->Version();
  if (before.size != length) return false;
  // Equal bytes count only if the file held them all the while: a file that changed as
  // it was compared is neither kept nor taken half old, half new.
  auto unchangedSince = [&] {
    if (!(file->Version() == before))
      throw Error::FromFile(FileErrc::Changed, path, "file changed as it was read");
    return true;
  };
  std::uint8_t* mine = buffers.mine.data();
  std::int64_t done = 0;
  if (e.stored()) {
    if (buffers.theirs.empty()) buffers.theirs.resize(kCompareChunk);
    while (done < length) {
      const auto n = static_cast<std::size_t>(
          std::min<std::int64_t>(length - done, static_cast<std::int64_t>(kCompareChunk)));
      file->ReadAt(done, mine, n);
      archive.file().ReadAt(e.position + done, buffers.theirs.data(), n);
      if (std::memcmp(mine, buffers.theirs.data(), n) != 0) return false;
      done += static_cast<std::int64_t>(n);
    }
    return unchangedSince();
  }
  const auto packed = static_cast<std::size_t>(e.packedSize);
  std::uint8_t* payload = buffers.Payload(packed);
  archive.file().ReadAt(e.position, payload, packed);
  InflateResult inflated;
  try {
    inflated = Inflate(payload, packed, static_cast<std::uint64_t>(length),
                       [&](const std::uint8_t* data, std::size_t n) {
                         while (n > 0) {
                           if (done >= length) throw ContentDiffers{};
                           const auto piece = static_cast<std::size_t>(
                               std::min<std::int64_t>({length - done, static_cast<std::int64_t>(n),
                                                       static_cast<std::int64_t>(kCompareChunk)}));
                           file->ReadAt(done, mine, piece);
                           if (std::memcmp(mine, data, piece) != 0) throw ContentDiffers{};
                           done += static_cast<std::int64_t>(piece);
                           data += piece;
                           n -= piece;
                         }
                       });
  } catch (const ContentDiffers&) {
    return false;
  } catch (const Error& error) {
    // Failing to read either file, or to find memory, is real; anything else the
    // stream does only says it is not the file.
    if (error.code() == Errc::File || error.code() == Errc::OutOfMemory) throw;
    return false;
  }
  // A damaged or cut stream is not the file, however much of it matched.
  return inflated.verdict == StreamVerdict::Complete && !inflated.overLimit &&
         inflated.size == static_cast<std::uint64_t>(length) && done == length && unchangedSince();
}

// The files of an update, and the entries of the archive by stored name.
struct UpdateMatch {
  std::vector<FolderFile> files;
  std::map<std::string, std::vector<std::size_t>> byKey;
  // Per file: compared with its entry while the archive is written, not before.
  std::vector<bool> comparedLater;
  std::size_t early = 0;  // files compared before writing
};

UpdateMatch MatchFolder(Env& env, const Reader& archive, const std::string& folder) {
  UpdateMatch m;
  m.files = ScanForPacking(env, folder);
  for (std::size_t i = 0; i < archive.entries().size(); ++i)
    m.byKey[KeyOf(archive.entry(i).storedName)].push_back(i);
  std::map<std::string, std::size_t> filesOfKey;
  for (const FolderFile& f : m.files)
    ++filesOfKey[KeyOf(f.storedName)];
  // A file whose name one entry and no other file has is compared with that entry
  // while the archive is written, on the writer's workers, so that reading every file
  // and writing the archive overlap. Only where a name stands for several entries or
  // files must the comparing come first, since which entry a file keeps depends on the
  // files before it.
  // Decided once, before the workers start, which read it at the same time.
  m.comparedLater.assign(m.files.size(), false);
  for (std::size_t i = 0; i < m.files.size(); ++i) {
    auto it = m.byKey.find(KeyOf(m.files[i].storedName));
    if (it == m.byKey.end()) continue;
    m.comparedLater[i] = it->second.size() == 1 && filesOfKey.at(KeyOf(m.files[i].storedName)) == 1;
    if (!m.comparedLater[i]) ++m.early;
  }
  return m;
}

// For each file compared before writing, the entries of its name that hold its
// content, compared on up to `threads` threads.
std::vector<std::vector<std::size_t>> CompareBeforeWriting(Env& env, const Reader& archive,
                                                           const UpdateMatch& m, unsigned threads) {
  const std::vector<FolderFile>& files = m.files;
  const std::size_t early = m.early;
  std::vector<std::vector<std::size_t>> equal(files.size());
  std::vector<std::exception_ptr> failures(files.size());
  std::atomic<std::size_t> next{0};
  auto work = [&] {
    CompareBuffers buffers;
    for (std::size_t i; (i = next.fetch_add(1)) < files.size();) {
      auto it = m.byKey.find(KeyOf(files[i].storedName));
      if (it == m.byKey.end() || m.comparedLater[i]) continue;
      try {
        const std::int64_t length = env.FileLength(files[i].path);
        for (std::size_t index : it->second) {
          if (SameContent(env, archive, index, files[i].path, length, buffers)) {
            equal[i].push_back(index);
          }
        }
      } catch (...) {
        failures[i] = std::current_exception();
      }
    }
  };
  const unsigned count =
      std::max(1u, std::min<unsigned>(threads > 0 ? threads : env.ProcessorCount(),
                                      static_cast<unsigned>(std::min<std::size_t>(early, 1024))));
  std::vector<std::thread> workers;
  for (unsigned t = 1; t < count && early > 0; ++t)
    workers.emplace_back(work);
  if (early > 0) work();
  for (std::thread& t : workers)
    t.join();
  for (const std::exception_ptr& failure : failures) {
    if (failure) std::rethrow_exception(failure);
  }
  return equal;
}

// Each file's slot: the entry it equals, copied; else compared as it is written, or
// compressed in the place of an entry of its name that no file keeps, or added.
// `used` tells, per entry, whether a file stands for it.
std::vector<Slot> SlotsOfFiles(Env& env, const std::shared_ptr<const Reader>& archive,
                               UpdateMatch& m, const std::vector<std::vector<std::size_t>>& equal,
                               std::vector<bool>& used) {
  std::vector<FolderFile>& files = m.files;
  const auto& byKey = m.byKey;
  std::vector<Slot> fileSlots(files.size());
  const auto pool = std::make_shared<CompareBufferPool>();
  for (std::size_t i = 0; i < files.size(); ++i) {
    FolderFile& f = files[i];
    Slot& s = fileSlots[i];
    s.key = KeyOf(f.storedName);
    s.group = f.group;
    if (m.comparedLater[i]) {
      const std::size_t index = byKey.at(s.key).front();
      NewEntry e = NewEntry::FromFile(f.storedName, f.kind, f.path);
      e.source.archive = archive;
      e.source.index = index;
      e.source.unchanged = [&env, reader = archive.get(), index, path = f.path, pool] {
        std::unique_ptr<CompareBuffers> buffers = pool->Take();
        const bool same = SameContent(env, *reader, index, path, env.FileLength(path), *buffers);
        pool->Give(std::move(buffers));
        return same;
      };
      s.entry = std::move(e);
      s.fate = {Change::Compared, index};
      used[index] = true;
      continue;
    }
    auto same = std::find_if(equal[i].begin(), equal[i].end(),
                             [&](std::size_t index) { return !used[index]; });
    if (same == equal[i].end()) {
      s.entry = NewEntry::FromFile(f.storedName, f.kind, f.path);
      continue;  // placed below, once every copy has taken its entry
    }
    used[*same] = true;
    s.entry = NewEntry::FromArchive(archive, *same);
    s.entry.name = f.storedName;
    s.entry.kind = f.kind;
    s.fate = {Change::Kept, *same};
  }
  // A changed file takes the place of the first entry of its name that none keeps.
  for (Slot& s : fileSlots) {
    if (s.fate.change != Change::Added || s.entry.source.type == EntrySource::Type::Raw) continue;
    auto it = byKey.find(s.key);
    if (it == byKey.end()) continue;
    for (std::size_t index : it->second) {
      if (used[index]) continue;
      used[index] = true;
      s.fate = {Change::Replaced, index};
      break;
    }
  }
  return fileSlots;
}

}  // namespace

EditPlan PlanPack(Env& env, const std::string& folder) {
  EditPlan plan;
  for (FolderFile& f : ScanForPacking(env, folder)) {
    plan.entries.push_back(NewEntry::FromFile(f.storedName, f.kind, std::move(f.path)));
    plan.fates.emplace_back();
    ++plan.compressed;
  }
  return plan;
}

namespace {

// A file to add: the slot it takes, and whether it is a picture (a PNG) to encode as the
// image entry of its name.
struct Addition {
  Slot slot;
  bool picture = false;
};

// A file to add, checked (its stored name, its group, and a picture's entry), as the
// slot it will take; `pathOfKey` holds the files checked before it, whose stored names
// it must not take again. Raises the refusal, so that nothing is written.
Addition CheckedAddition(Env& env, const Reader& archive, const std::string& path,
                         const AddOptions& options, std::map<std::string, std::string>& pathOfKey) {
  const Pictures* pictures = options.pictures.get();
  // Split by the Env: on Windows "textures\\road.bmp" and "C:road.bmp" name ROAD.BMP too.
  const std::string base = env.NameInPath(path);
  const bool isPicture = pictures != nullptr && EndsWithPng(base);
  const std::string name = !options.as.empty() ? options.as
                           : isPicture         ? base.substr(0, base.size() - 4)
                                               : base;
  const std::optional<std::size_t> group = GroupOfName(name);
  if (name.empty() || !group) {
    throw Error(Errc::Argument,
                path + ": " +
                    (isPicture ? "a picture replaces the image entry it is named for, and " + name +
                                     " matches none of "
                               : std::string("name matches none of ")) +
                    std::string(kPatterns) + "; nothing added");
  }
  const std::string cp1252 = Utf8ToCp1252(name);
  if (std::string refusal = NameRefusal(StoredName(cp1252), SystemNameRules()); !refusal.empty()) {
    throw Error(Errc::Argument, path + ": " + std::move(refusal) + "; nothing added");
  }
  if (cp1252.size() > kMaxNameLength) {
    throw Error(Errc::Argument, path + ": name longer than the " + std::to_string(kMaxNameLength) +
                                    " bytes an archive holds");
  }
  Slot s;
  s.key = KeyOf(cp1252);
  s.group = *group;
  auto [it, fresh] = pathOfKey.emplace(s.key, path);
  if (!fresh) {
    throw Error(Errc::Argument, it->second + " and " + path + " are both stored as " +
                                    QuotedName(StoredName(cp1252)));
  }
  if (isPicture) {
    const std::optional<std::size_t> index = EntryOfKey(archive, s.key);
    if (!index) {
      throw Error(Errc::Argument, path +
                                      ": a picture replaces the image entry it is named for, "
                                      "and the archive has no entry " +
                                      QuotedName(StoredName(cp1252)) + "; nothing added");
    }
    if (!pictures->IsImageEntry(archive.entry(*index))) {
      throw Error(Errc::Argument, path + ": a picture replaces an image entry, and " +
                                      QuotedName(archive.entry(*index).storedName) +
                                      " is not one; nothing added");
    }
  }
  s.entry = NewEntry::FromFile(StoredName(cp1252),
                               static_cast<std::int32_t>(kScanGroups[*group].kind), path);
  return {std::move(s), isPicture};
}

// Pictures are encoded before the write, one at a time, each on every processor, so
// that what they hold at once is one picture and its encoding beside the results.
void EncodePictures(Env& env, const Reader& archive, const AddOptions& options,
                    std::vector<Addition>& added, std::vector<std::string>& notes) {
  const Pictures* pictures = options.pictures.get();
  for (std::size_t i = 0; i < added.size() && pictures != nullptr; ++i) {
    Slot& s = added[i].slot;
    const std::optional<std::size_t> index = EntryOfKey(archive, s.key);
    const std::string path = s.entry.source.path;
    if (added[i].picture) {
      Bytes encoded = pictures->EncodeLike(env, archive, *index, path, true, options.dryRun,
                                           options.threads, notes);
      s.entry.kind = archive.entry(*index).kind;
      if (!options.dryRun) {
        s.entry = NewEntry::FromBytes(std::string(s.entry.name), s.entry.kind, std::move(encoded));
      }
      continue;
    }
    if (!index || !pictures->IsImageName(s.entry.name) ||
        !pictures->IsImageEntry(archive.entry(*index))) {
      continue;
    }
    if (!options.keepFormat) {
      pictures->NoteFormatChange(env, archive, *index, path, notes);
      continue;
    }
    Bytes encoded = pictures->EncodeLike(env, archive, *index, path, false, options.dryRun,
                                         options.threads, notes);
    if (!options.dryRun) {
      s.entry = NewEntry::FromBytes(std::string(s.entry.name), s.entry.kind, std::move(encoded));
    }
  }
}

}  // namespace

EditPlan PlanAdd(Env& env, const std::shared_ptr<const Reader>& archive,
                 const std::vector<std::string>& files, const AddOptions& options) {
  if (!options.as.empty() && files.size() != 1) {
    throw Error(Errc::Argument, "a stored name given names the entry of one file; " +
                                    std::to_string(files.size()) + " given");
  }
  // Everything is checked before anything is planned, so that a refusal writes nothing.
  std::vector<Addition> added;
  added.reserve(files.size());
  std::map<std::string, std::string> pathOfKey;
  for (const std::string& path : files)
    added.push_back(CheckedAddition(env, *archive, path, options, pathOfKey));
  for (const std::string& path : files) {
    if (env.FileLength(path) < 0) throw Error(Errc::NotFound, path + ": no such file");
  }

  EditPlan plan;
  EncodePictures(env, *archive, options, added, plan.notes);

  std::vector<Slot> slots = SlotsOfArchive(archive);
  std::vector<std::size_t> gone;
  for (Addition& a : added) {
    if (!ReplaceSameName(slots, a.slot, gone)) InsertInOrder(env, slots, std::move(a.slot));
  }
  std::vector<std::string> notes = std::move(plan.notes);
  plan = PlanOfSlots(slots, std::move(gone));
  plan.notes = std::move(notes);
  plan.removed = plan.gone.size();
  plan.archives = {archive};
  return plan;
}

EditPlan PlanRemove(const std::shared_ptr<const Reader>& archive,
                    const std::vector<std::size_t>& entries) {
  const std::size_t count = archive->entries().size();
  std::vector<bool> removed(count, false);
  for (std::size_t index : entries) {
    if (index >= count) {
      throw Error(Errc::NotFound, "no entry " + std::to_string(index) + " in an archive of " +
                                      std::to_string(count));
    }
    removed[index] = true;
  }
  std::vector<Slot> slots;
  std::vector<std::size_t> gone;
  for (std::size_t i = 0; i < count; ++i) {
    if (removed[i]) {
      gone.push_back(i);
      continue;
    }
    // The archive may hold names no file may have, which only their removal mends.
    const Entry& entry = archive->entry(i);
    const std::string refusal = NameRefusal(entry.storedName, SystemNameRules());
    if (!refusal.empty()) {
      std::string message = entry.storedName.empty() ? std::string() : QuotedName(entry.storedName);
      message += message.empty() ? "entry " : " (entry ";
      message += std::to_string(i);
      message += entry.storedName.empty() ? ": " : "): ";
      message += refusal;
      message += "; remove it too, or nothing can be written";
      throw Error(Errc::Name, message).WithEntry(i);
    }
    slots.push_back(SlotOfArchive(archive, i));
  }
  EditPlan plan = PlanOfSlots(slots, std::move(gone));
  plan.removed = plan.gone.size();
  plan.archives = {archive};
  return plan;
}

EditPlan PlanUpdate(Env& env, const std::shared_ptr<const Reader>& archive,
                    const std::string& folder, const UpdateOptions& options) {
  UpdateMatch m = MatchFolder(env, *archive, folder);
  const std::vector<std::vector<std::size_t>> equal =
      CompareBeforeWriting(env, *archive, m, options.threads);
  std::vector<bool> used(archive->entries().size(), false);
  std::vector<Slot> fileSlots = SlotsOfFiles(env, archive, m, equal, used);

  std::vector<std::size_t> gone;
  std::vector<Slot> slots;
  if (options.deleteOthers) {
    // The folder's order, as ZraPack writes it.
    slots = std::move(fileSlots);
    for (std::size_t i = 0; i < used.size(); ++i) {
      if (!used[i]) gone.push_back(i);
    }
  } else {
    // The archive's order, each file in the place of its entry, new ones where ZraPack
    // would put them among the rest.
    std::vector<std::optional<std::size_t>> fileOf(archive->entries().size());
    for (std::size_t i = 0; i < fileSlots.size(); ++i) {
      if (fileSlots[i].fate.change != Change::Added) fileOf[fileSlots[i].fate.old] = i;
    }
    for (std::size_t index = 0; index < fileOf.size(); ++index) {
      slots.push_back(fileOf[index] ? std::move(fileSlots[*fileOf[index]])
                                    : SlotOfArchive(archive, index));
    }
    std::vector<Slot> added;
    for (Slot& s : fileSlots) {
      if (s.fate.change == Change::Added) added.push_back(std::move(s));
    }
    InsertAllInOrder(env, slots, std::move(added));
  }
  EditPlan plan = PlanOfSlots(slots, std::move(gone));
  plan.removed = plan.gone.size();
  plan.archives = {archive};
  return plan;
}

EditPlan PlanMerge(Env& env, const std::vector<std::shared_ptr<const Reader>>& archives) {
  std::vector<Slot> slots;
  if (!archives.empty()) slots = SlotsOfArchive(archives.front());
  std::vector<std::size_t> gone;
  std::vector<OverlayReport> overlays(archives.empty() ? 0 : archives.size() - 1);
  // Per name, the overlays that supply it, in order; names in the order first met.
  std::vector<MergeConflict> suppliers;
  std::map<std::string, std::size_t> supplierOf;
  std::size_t dropped = 0;
  // While the slots stay in order, as ZraPack's archives are, an entry's place is found
  // by halving, not by a scan: what merging thousands of new entries costs.
  bool sorted = InOrder(env, slots);
  for (std::size_t a = 1; a < archives.size(); ++a) {
    // Names this overlay has placed already: a second entry of such a name is its
    // own, kept beside the first rather than replacing it.
    std::map<std::string, bool> placed;
    for (std::size_t i = 0; i < archives[a]->entries().size(); ++i) {
      Slot s = SlotOfArchive(archives[a], i, true);
      const std::string key = s.key;
      const std::string& name = archives[a]->entry(i).storedName;
      if (placed.count(key) != 0) {
        overlays[a - 1].added.push_back(name);
        InsertInOrder(env, slots, std::move(s), sorted);
        continue;
      }
      auto [at, fresh] = supplierOf.emplace(key, suppliers.size());
      if (fresh) suppliers.push_back({name, {}});
      suppliers[at->second].archives.push_back(a);
      const std::size_t size = slots.size();
      std::size_t position = 0;
      if (ReplaceSameName(slots, s, gone, &position)) {
        dropped += size - slots.size() + 1;
        overlays[a - 1].replaced.push_back(name);
        sorted = sorted && InOrderAt(env, slots, position);
      } else {
        overlays[a - 1].added.push_back(name);
        InsertInOrder(env, slots, std::move(s), sorted);
      }
      placed[key] = true;
    }
  }
  EditPlan plan = PlanOfSlots(slots, std::move(gone));
  plan.removed = dropped;
  plan.archives = archives;
  plan.overlays = std::move(overlays);
  for (MergeConflict& supplier : suppliers) {
    if (supplier.archives.size() > 1) plan.conflicts.push_back(std::move(supplier));
  }
  return plan;
}

std::vector<SkippedFile> SkippedFiles(Env& env, const std::string& folder) {
  std::vector<SkippedFile> skipped;
  const std::string prefix = folder.empty() || folder.back() == '/' ? folder : folder + "/";
  for (FolderItem& item : env.ListFolder(folder)) {
    if (item.file) {
      if (!GroupOfName(item.name, item.shortName)) skipped.push_back({std::move(item.name)});
      continue;
    }
    // Neither a regular file nor a link to one: a folder (through a link too), or a
    // FIFO, a device, a socket, a link that leads nowhere. Opening a folder never
    // opens what is not one.
    SkippedFile s{std::move(item.name), SkippedFile::Why::NotRegular};
    try {
      env.OpenFolder(prefix + s.name);
      s.why = SkippedFile::Why::SubFolder;
    } catch (const Error&) {
    }
    skipped.push_back(std::move(s));
  }
  std::sort(skipped.begin(), skipped.end(),
            [](const SkippedFile& a, const SkippedFile& b) { return a.name < b.name; });
  return skipped;
}

}  // namespace zra
