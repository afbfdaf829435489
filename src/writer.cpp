#include "zra/writer.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <new>
#include <optional>

#include "zra/error.h"
#include "zra/work.h"

namespace zra {
namespace {

std::int64_t ContentLength(Env& env, const NewEntry& e) {
  switch (e.source.type) {
    case EntrySource::Type::Memory:
      return static_cast<std::int64_t>(e.source.bytes.size());
    case EntrySource::Type::File:
      return env.FileLength(e.source.path);
    case EntrySource::Type::Raw:
      return e.source.archive->entry(e.source.index).packedSize;
  }
  return 0;
}

// Payloads copied unchanged that lie back to back in one file, copied in one step.
struct PendingCopy {
  RandomAccessFile* file = nullptr;
  std::int64_t from = 0;
  std::int64_t length = 0;
  std::vector<std::size_t> entries;  // their indices, for the progress calls
};

// Above this, a run of copies is written before more joins it, so that progress shows.
constexpr std::int64_t kCopyBatch = 16 << 20;

// A job's outcome: the payload to append, or none when the entry's archive payload is
// to be copied instead, and then what its check found wrong with it.
struct JobResult {
  std::optional<PackedPayload> packed;
  std::string damage;
};

// The predicted time of packing an entry whose content is long enough to be worth it.
double PredictPackTime(Env& env, const NewEntry& e) {
  if (e.source.type == EntrySource::Type::Memory) {
    const Bytes& bytes = e.source.bytes;
    return PredictCompressSeconds(static_cast<std::int64_t>(bytes.size()),
                                  [&](std::int64_t offset, std::uint8_t* out, std::size_t n) {
                                    std::memcpy(out, bytes.data() + offset, n);
                                  });
  }
  auto file = env.OpenForRead(e.source.path);
  return PredictCompressSeconds(file->Size(), [&](std::int64_t offset, std::uint8_t* out,
                                                  std::size_t n) { file->ReadAt(offset, out, n); });
}

JobResult PackOne(Env& env, const NewEntry& e, std::size_t index) {
  switch (e.source.type) {
    case EntrySource::Type::Memory:
      return {PackContent(e.source.bytes.data(), e.source.bytes.size()), {}};
    case EntrySource::Type::File: {
      if (e.source.unchanged && e.source.unchanged()) return {};
      auto file = env.OpenForRead(e.source.path);
      const FileVersion before = file->Version();
      if (before.size > kMaxLength) {
        throw Error(Errc::Range, e.source.path + ": file too large for an archive (2 GiB)");
      }
      Bytes content(static_cast<std::size_t>(before.size));
      if (!content.empty()) file->ReadAt(0, content.data(), content.size());
      // As tar says it: what was read may be half old, half new.
      if (!(file->Version() == before)) {
        throw Error(Errc::File, e.source.path + ": file changed as it was read");
      }
      return {PackContent(content.data(), content.size()), {}};
    }
    case EntrySource::Type::Raw: {
      // Only checked here; copied by the consumer, never held.
      JobResult checked;
      try {
        e.source.archive->ReadContent(e.source.index, nullptr);
      } catch (const Error& error) {
        // Failing to read the archive, or to find memory, says nothing of the payload.
        if (error.code() == Errc::File || error.code() == Errc::OutOfMemory) throw;
        checked.damage = error.what();
      }
      return checked;
    }
  }
  throw Error(Errc::Range, "unknown source").WithEntry(index);
}

}  // namespace

NewEntry NewEntry::FromBytes(std::string name, std::int32_t kind, Bytes content) {
  NewEntry e;
  e.name = std::move(name);
  e.kind = kind;
  e.source.type = EntrySource::Type::Memory;
  e.source.bytes = std::move(content);
  return e;
}

NewEntry NewEntry::FromFile(std::string name, std::int32_t kind, std::string path) {
  NewEntry e;
  e.name = std::move(name);
  e.kind = kind;
  e.source.type = EntrySource::Type::File;
  e.source.path = std::move(path);
  return e;
}

NewEntry NewEntry::FromArchive(std::shared_ptr<const Reader> archive, std::size_t index) {
  NewEntry e;
  const Entry& from = archive->entry(index);
  e.name = from.storedName;
  e.kind = from.kind;
  e.source.type = EntrySource::Type::Raw;
  e.source.index = index;
  e.source.archive = std::move(archive);
  return e;
}

std::int64_t PackingMemory(std::int64_t length) {
  if (length < 0 || length > kMaxLength) return 0;
  return 2 * length + length / 10 + 12;
}

PackedPayload PackContent(const std::uint8_t* data, std::size_t length) {
  PackedPayload p;
  p.payload = Compress(data, length);
  if (StreamReadsAsStored(length, p.payload.size())) p.payload.assign(data, data + length);
  p.size = static_cast<std::int32_t>(length);
  p.packedSize = static_cast<std::int32_t>(p.payload.size());
  return p;
}

Bytes EncodeFront(const std::vector<DirEntry>& directory, std::int32_t dataSize) {
  ArchiveHeader header = MakeHeader(static_cast<std::uint32_t>(directory.size()));
  header.DataSize = dataSize;
  Bytes front;
  front.reserve(kHeaderSize + directory.size() * kEntrySize);
  const HeaderBytes h = EncodeHeader(header);
  front.insert(front.end(), h.begin(), h.end());
  for (const DirEntry& entry : directory) {
    const EntryBytes b = EncodeEntry(entry);
    front.insert(front.end(), b.begin(), b.end());
  }
  return front;
}

namespace {

// Refuses, before any file is touched, what no policy may write.
void CheckEntries(const std::vector<NewEntry>& entries, const WriteOptions& options) {
  if (!DirectoryFits(entries.size())) throw Error(Errc::Range, "too many entries");
  // A name no file may have would leave an archive no reader takes whole.
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const std::string refusal = NameRefusal(StoredName(entries[i].name), options.nameRules);
    if (!refusal.empty()) {
      throw Error(Errc::Name, "entry " + std::to_string(i) + ": " + refusal).WithEntry(i);
    }
  }
}

}  // namespace

WriteResult WriteArchiveTo(Env& env, WritableFile& out, const std::vector<NewEntry>& entries,
                           const WriteOptions& options) {
  CheckEntries(entries, options);
  WriteResult result;
  result.directory.resize(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    result.directory[i].Kind = entries[i].kind;
    result.directory[i].Name = MakeNameField(entries[i].name);
  }
  const std::int64_t dataStart = DataStart(static_cast<std::uint32_t>(entries.size()));

  // The front is written now, its entries holding names and kinds only, and again once
  // every payload is in place.
  out.Append(EncodeFront(result.directory, 0).data(), static_cast<std::size_t>(dataStart));

  // Only what is compressed or taken from memory runs ahead on the workers; payloads
  // copied from an archive go from file to file on this thread, in runs.
  // With checkCopies, they are also checked there, ahead of their turn.
  std::vector<std::size_t> jobs;
  std::vector<JobPlan> plan;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const NewEntry& e = entries[i];
    if (e.source.type == EntrySource::Type::Raw) {
      if (!options.checkCopies) continue;
      jobs.push_back(i);
      JobPlan job;
      job.memory = std::max<std::int64_t>(0, ContentLength(env, e));
      plan.push_back(job);
      continue;
    }
    jobs.push_back(i);
    const std::int64_t length = ContentLength(env, e);
    JobPlan job;
    job.memory = PackingMemory(length);
    // A file that may turn out unchanged is likely copied, not compressed.
    job.estimate = !e.source.unchanged && length >= kPredictFrom && length <= kMaxLength;
    plan.push_back(job);
  }
  OrderedWork<JobResult>::Options workOptions;
  workOptions.workers = options.threads > 0 ? options.threads : env.ProcessorCount();
  // Once packed, only the payload is held until it is written.
  workOptions.held = [](const JobResult& p) {
    return p.packed ? static_cast<std::int64_t>(p.packed->payload.size()) : 0;
  };
  workOptions.estimate = [&](std::size_t j) { return PredictPackTime(env, entries[jobs[j]]); };
  OrderedWork<JobResult> work(std::move(plan), std::move(workOptions), [&](std::size_t j) {
    return PackOne(env, entries[jobs[j]], jobs[j]);
  });
  PendingCopy pending;
  auto copyPending = [&] {
    if (pending.length > 0) {
      try {
        out.AppendFrom(*pending.file, pending.from, pending.length);
      } catch (Error& e) {
        throw e.WithEntry(pending.entries.front());
      }
    }
    if (options.progress) {
      for (std::size_t i : pending.entries)
        options.progress(i, result.directory[i]);
    }
    pending = PendingCopy{};
  };

  std::int64_t position = dataStart;
  // Entry i takes the payload of `archive`'s entry `index` as it stands.
  auto copyEntry = [&](std::size_t i, const Reader& archive, std::size_t index) {
    const Entry& from = archive.entry(index);
    if (!from.inside) throw Error(Errc::Bounds, "payload outside the file").WithEntry(i);
    if (position + from.packedSize > kMaxLength) {
      throw Error(Errc::Range, "archive would pass 2 GiB").WithEntry(i);
    }
    RandomAccessFile* file = &archive.file();
    if (pending.file != file || pending.from + pending.length != from.position ||
        pending.length >= kCopyBatch) {
      copyPending();
      pending.file = file;
      pending.from = from.position;
    }
    pending.length += from.packedSize;
    pending.entries.push_back(i);
    DirEntry& d = result.directory[i];
    d.Offset = static_cast<std::int32_t>(position - dataStart);
    d.Size = from.size;
    d.PackedSize = from.packedSize;
    position += from.packedSize;
    result.copied[i] = true;
  };

  result.copied.assign(entries.size(), false);
  if (options.checkCopies) result.damaged.assign(entries.size(), std::string());
  std::size_t nextJob = 0;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const EntrySource& source = entries[i].source;
    if (source.type == EntrySource::Type::Raw && !options.checkCopies) {
      copyEntry(i, *source.archive, source.index);
      continue;
    }
    JobResult job;
    try {
      job = work.Take(nextJob++);
    } catch (const std::bad_alloc&) {
      throw Error::OutOfMemory().WithEntry(i);
    } catch (Error& e) {
      throw e.WithEntry(i);
    }
    if (!job.packed) {
      copyEntry(i, *source.archive, source.index);
      if (options.checkCopies) result.damaged[i] = std::move(job.damage);
      continue;
    }
    copyPending();
    const PackedPayload& packed = *job.packed;
    if (position + packed.packedSize > kMaxLength) {
      throw Error(Errc::Range, "archive would pass 2 GiB").WithEntry(i);
    }
    out.Append(packed.payload.data(), packed.payload.size());
    DirEntry& d = result.directory[i];
    d.Offset = static_cast<std::int32_t>(position - dataStart);
    d.Size = packed.size;
    d.PackedSize = packed.packedSize;
    position += packed.packedSize;
    if (options.progress) options.progress(i, d);
  }
  copyPending();
  const auto dataSize = static_cast<std::int32_t>(position - dataStart);
  const Bytes front = EncodeFront(result.directory, dataSize);
  out.WriteAt(0, front.data(), front.size());
  result.header = MakeHeader(static_cast<std::uint32_t>(entries.size()));
  result.header.DataSize = dataSize;
  result.length = position;
  return result;
}

WriteResult WriteArchive(Env& env, const std::string& path, const std::vector<NewEntry>& entries,
                         const WriteOptions& options) {
  CheckEntries(entries, options);
  // A special file at the target is written into once the archive is complete in a
  // scratch file, since its front is written last; a link is followed to what it
  // replaces.
  const WriteTarget target =
      options.replaceAtomically ? env.ResolveWriteTarget(path) : WriteTarget{path, false};
  std::string tempPath;
  std::unique_ptr<RandomAccessFile> scratch;
  std::unique_ptr<WritableFile> out;
  if (target.special) {
    out = env.CreateScratch(scratch);
  } else if (options.replaceAtomically) {
    env.RemoveStaleTemporaries(target.path);
    out = env.CreateTemporary(target.path, tempPath);
  } else {
    out = env.Create(path);
  }
  try {
    WriteResult result = WriteArchiveTo(env, *out, entries, options);
    if (target.special) {
      out->Close();
      out.reset();
      std::unique_ptr<WritableFile> into = env.OpenSpecial(target.path);
      into->AppendFrom(*scratch, 0, result.length);
      into->Sync();
      into->Close();
      return result;
    }
    if (options.replaceAtomically) out->Sync();
    out->Close();
    out.reset();
    for (const std::shared_ptr<const Reader>& archive : options.closeBeforeReplacing)
      archive->file().Close();
    if (options.replaceAtomically) env.Rename(tempPath, target.path);
    return result;
  } catch (...) {
    out.reset();
    if (!tempPath.empty()) env.Remove(tempPath);
    throw;
  }
}

}  // namespace zra
