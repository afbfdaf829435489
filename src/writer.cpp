#include "zra/writer.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <new>
#include <optional>
#include <utility>

#include "zra/error.h"
#include "zra/pack_ahead.h"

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
        throw Error::FromFile(FileErrc::Changed, e.source.path, "file changed as it was read");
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

// One archive laid out and written into a file it is handed: the front with names and
// kinds only, each payload in turn, then the front again with every entry complete.
class ArchiveWriting {
 public:
  ArchiveWriting(Env& env, WritableFile& out, const std::vector<NewEntry>& entries,
                 const WriteOptions& options)
      : env_(env),
        out_(out),
        entries_(entries),
        options_(options),
        dataStart_(DataStart(static_cast<std::uint32_t>(entries.size()))),
        position_(dataStart_) {}

  WriteResult Run(unsigned threads) {
    WriteFront();
    std::vector<std::size_t> jobs;  // the entries that run ahead, in order
    std::vector<PackSource> sources;
    for (std::size_t i = 0; i < entries_.size(); ++i) {
      if (!RunsAhead(entries_[i])) continue;
      jobs.push_back(i);
      sources.push_back(SourceOf(entries_[i]));
    }
    PackAhead<JobResult> work(
        env_, std::move(sources), threads,
        [](const JobResult& p) {
          return p.packed ? static_cast<std::int64_t>(p.packed->payload.size()) : 0;
        },
        [&](std::size_t j) { return PackOne(env_, entries_[jobs[j]], jobs[j]); });
    result_.copied.assign(entries_.size(), false);
    if (options_.checkCopies) result_.damaged.assign(entries_.size(), std::string());
    std::size_t nextJob = 0;
    for (std::size_t i = 0; i < entries_.size(); ++i) {
      if (RunsAhead(entries_[i])) {
        Place(i, Take(work, nextJob++, i));
      } else {
        Copy(i);
      }
    }
    FlushCopies();
    return Finish();
  }

 private:
  // Only what is compressed or taken from memory runs ahead on the workers; payloads
  // copied from an archive go from file to file on this thread, in runs. With
  // checkCopies, they are also checked ahead, on the workers.
  bool RunsAhead(const NewEntry& e) const {
    return e.source.type != EntrySource::Type::Raw || options_.checkCopies;
  }

  PackSource SourceOf(const NewEntry& e) const {
    PackSource source;
    source.length = ContentLength(env_, e);
    switch (e.source.type) {
      case EntrySource::Type::Memory:
        source.bytes = &e.source.bytes;
        break;
      case EntrySource::Type::File:
        // A file that may turn out unchanged is likely copied, not compressed.
        if (!e.source.unchanged) source.path = e.source.path;
        break;
      case EntrySource::Type::Raw:
        source.checkOnly = true;
        break;
    }
    return source;
  }

  void WriteFront() {
    result_.directory.resize(entries_.size());
    for (std::size_t i = 0; i < entries_.size(); ++i) {
      result_.directory[i].Kind = entries_[i].kind;
      result_.directory[i].Name = MakeNameField(entries_[i].name);
    }
    out_.Append(EncodeFront(result_.directory, 0).data(), static_cast<std::size_t>(dataStart_));
  }

  static JobResult Take(PackAhead<JobResult>& work, std::size_t job, std::size_t entry) {
    try {
      return work.Take(job);
    } catch (const std::bad_alloc&) {
      throw Error::OutOfMemory().WithEntry(entry);
    } catch (Error& e) {
      throw e.WithEntry(entry);
    }
  }

  // Entry i from what ran ahead for it: its payload appended, or its archive's copied.
  void Place(std::size_t i, JobResult job) {
    if (!job.packed) {
      Copy(i);
      if (options_.checkCopies) result_.damaged[i] = std::move(job.damage);
      return;
    }
    FlushCopies();
    const PackedPayload& packed = *job.packed;
    MustFit(i, packed.packedSize);
    out_.Append(packed.payload.data(), packed.payload.size());
    Complete(i, packed.size, packed.packedSize);
    if (options_.progress) options_.progress(i, result_.directory[i]);
  }

  // Entry i takes the payload of its archive's entry as it stands, in the run of copies
  // pending when it follows the last one in the same file.
  void Copy(std::size_t i) {
    const EntrySource& source = entries_[i].source;
    const Entry& from = source.archive->entry(source.index);
    if (!from.inside) throw Error(Errc::Bounds, "payload outside the file").WithEntry(i);
    MustFit(i, from.packedSize);
    RandomAccessFile* file = &source.archive->file();
    if (pending_.file != file || pending_.from + pending_.length != from.position ||
        pending_.length >= kCopyBatch) {
      FlushCopies();
      pending_.file = file;
      pending_.from = from.position;
    }
    pending_.length += from.packedSize;
    pending_.entries.push_back(i);
    Complete(i, from.size, from.packedSize);
    result_.copied[i] = true;
  }

  void FlushCopies() {
    if (pending_.length > 0) {
      try {
        out_.AppendFrom(*pending_.file, pending_.from, pending_.length);
      } catch (Error& e) {
        throw e.WithEntry(pending_.entries.front());
      }
    }
    if (options_.progress) {
      for (std::size_t i : pending_.entries)
        options_.progress(i, result_.directory[i]);
    }
    pending_ = PendingCopy{};
  }

  void MustFit(std::size_t i, std::int32_t packedSize) const {
    if (position_ + packedSize > kMaxLength) {
      throw Error(Errc::Range, "archive would pass 2 GiB").WithEntry(i);
    }
  }

  // Entry i's payload stands at the end of the data written so far.
  void Complete(std::size_t i, std::int32_t size, std::int32_t packedSize) {
    DirEntry& d = result_.directory[i];
    d.Offset = static_cast<std::int32_t>(position_ - dataStart_);
    d.Size = size;
    d.PackedSize = packedSize;
    position_ += packedSize;
  }

  WriteResult Finish() {
    const auto dataSize = static_cast<std::int32_t>(position_ - dataStart_);
    const Bytes front = EncodeFront(result_.directory, dataSize);
    out_.WriteAt(0, front.data(), front.size());
    result_.header = MakeHeader(static_cast<std::uint32_t>(entries_.size()));
    result_.header.DataSize = dataSize;
    result_.length = position_;
    return std::move(result_);
  }

  Env& env_;
  WritableFile& out_;
  const std::vector<NewEntry>& entries_;
  const WriteOptions& options_;
  const std::int64_t dataStart_;
  std::int64_t position_;  // where the next payload goes
  PendingCopy pending_;
  WriteResult result_;
};

}  // namespace

WriteResult WriteArchiveTo(Env& env, WritableFile& out, const std::vector<NewEntry>& entries,
                           const WriteOptions& options, unsigned threads) {
  CheckEntries(entries, options);
  return ArchiveWriting(env, out, entries, options).Run(threads);
}

WriteResult WriteArchiveTo(Env& env, WritableFile& out, const std::vector<NewEntry>& entries,
                           const WriteOptions& options) {
  return WriteArchiveTo(env, out, entries, options, 0);
}

WriteResult WriteArchive(Env& env, const std::string& path, const std::vector<NewEntry>& entries,
                         const WriteOptions& options, unsigned threads) {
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
    WriteResult result = WriteArchiveTo(env, *out, entries, options, threads);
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

WriteResult WriteArchive(Env& env, const std::string& path, const std::vector<NewEntry>& entries,
                         const WriteOptions& options) {
  return WriteArchive(env, path, entries, options, 0);
}

}  // namespace zra
