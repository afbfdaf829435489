// Entries written into a folder, each file under its name only once complete.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "zra/extract.h"
#include "zra/in_order.h"
#include "zra/text.h"

namespace zra {
namespace {

// Content is written in pieces of up to this many bytes.
constexpr std::size_t kWriteBlock = std::size_t{1} << 20;

// What every job of one extraction shares.
struct Job {
  const Reader& reader;
  const FolderExtractOptions& options;
  Folder& folder;        // opened once: a link put in its place later changes nothing
  FileIdentity archive;  // for telling the archive under any of its names
};

// A worker's result.
struct Written {
  ExtractedEntry entry;
  // True when no other chosen entry writes a name that a case-blind file system takes
  // for the same: the worker put the file in place itself.
  bool own = true;
  std::string tempName;  // not own: the complete file, for the consumer to rename
};

void Refuse(ExtractedEntry& out, ExtractRefusal refusal, std::string reason) {
  out.outcome = ExtractOutcome::Refused;
  out.refusal = refusal;
  out.reason = std::move(reason);
}

void Fail(ExtractedEntry& out, const Error& e) {
  const bool file = e.code() == Errc::File || e.code() == Errc::OutOfMemory;
  out.outcome = file ? ExtractOutcome::Failed : ExtractOutcome::Damaged;
  out.reason = e.what();
  out.error = e;
}

void FailForMemory(ExtractedEntry& out) {
  out.outcome = ExtractOutcome::Failed;
  out.reason = "out of memory";
  out.error.reset();
}

// Writes entry `index`'s content, or what the conversion made of it, to `file`.
// Inflated pieces are gathered into large writes: most files take one.
void WriteContent(const Reader& reader, std::size_t index, const ConvertedEntry& converted,
                  WritableFile& file) {
  if (converted.converted) {
    file.Append(converted.content.data(), converted.content.size());
    return;
  }
  Bytes pending;
  reader.ReadContent(index, [&](const std::uint8_t* data, std::size_t length) {
    if (pending.size() + length > kWriteBlock && !pending.empty()) {
      file.Append(pending.data(), pending.size());
      pending.clear();
    }
    if (length >= kWriteBlock) {
      file.Append(data, length);
    } else {
      pending.insert(pending.end(), data, data + length);
    }
  });
  if (!pending.empty()) file.Append(pending.data(), pending.size());
}

// Writes a complete file under a temporary name of `folder`, kept in `tempName`;
// nothing is left behind when it fails.
void WriteTemporary(Folder& folder, const std::string& name, std::string& tempName,
                    const std::function<void(WritableFile&)>& write) {
  std::unique_ptr<WritableFile> file = folder.CreateTemporary(name, tempName);
  try {
    write(*file);
    file->Close();
  } catch (...) {
    file.reset();
    folder.Remove(tempName);
    tempName.clear();
    throw;
  }
}

// Writes entry `index` so that it takes its name only complete. A job whose name is its
// own puts the file in place; the others leave it under a temporary name for the
// consumer, which renames in the order chosen.
Written WriteEntry(const Job& job, std::size_t index, bool own) {
  Written result;
  result.own = own;
  ExtractedEntry& out = result.entry;
  out.index = index;
  const Entry& entry = job.reader.entry(index);
  out.name = FileNameOf(entry.storedName, job.options.lowercase);
  // Refused before anything is read. One payload behind many entries is a crafted
  // archive: its copies are refused before any is inflated.
  std::string refusal = NameRefusal(entry.storedName, job.options.names);
  if (!refusal.empty()) {
    Refuse(out, ExtractRefusal::Name, std::move(refusal));
    return result;
  }
  if (entry.overlaps && !job.options.allowOverlap) {
    Refuse(out, ExtractRefusal::Overlap,
           "payload overlaps entry " + std::to_string(*entry.overlaps));
    return result;
  }
  // Extracted files are not synced one by one, as no extractor does: a power cut costs
  // a rerun, never a partial file under an entry's name.
  try {
    ConvertedEntry converted;
    if (job.options.conversion.convert) converted = job.options.conversion.convert(index);
    out.note = std::move(converted.note);
    if (converted.converted) {
      out.name += job.options.conversion.suffix;
      out.converted = true;
    }
    const NameFacts facts = job.folder.Look(out.name);
    // The archive under another name, through a hard link, a link, or a linked folder.
    if (facts.Names(job.archive)) {
      Refuse(out, ExtractRefusal::Archive, "would replace the archive itself");
      return result;
    }
    if (facts.type == NameType::Folder && job.options.overwrite) {
      Refuse(out, ExtractRefusal::Folder, "a folder has that name");
      return result;
    }
    // There before this run, or an earlier entry of the same name took it: nothing in
    // this run gives the name up again.
    if (facts.type != NameType::None && !job.options.overwrite) {
      out.outcome = ExtractOutcome::Exists;
      return result;
    }
    const auto write = [&](WritableFile& file) {
      WriteContent(job.reader, index, converted, file);
    };
    if (own) {
      const bool written = job.folder.WriteNewFile(out.name, job.options.overwrite, write);
      out.outcome = written ? ExtractOutcome::Written : ExtractOutcome::Exists;
    } else {
      // Whether a file will be there depends on the earlier entries of the name: the
      // consumer decides, when they are done.
      WriteTemporary(job.folder, out.name, result.tempName, write);
      out.outcome = ExtractOutcome::Written;
    }
  } catch (const Error& e) {
    Fail(out, e);
  } catch (const std::bad_alloc&) {
    FailForMemory(out);
  }
  return result;
}

// On the consumer, in the order chosen: gives a file left under a temporary name its
// own, and settles what became of the entry.
void Place(const Job& job, Written& result) {
  ExtractedEntry& out = result.entry;
  Folder& folder = job.folder;
  const bool overwrite = job.options.overwrite;
  const bool failed =
      out.outcome == ExtractOutcome::Failed || out.outcome == ExtractOutcome::Damaged;
  if (!result.own && !overwrite && failed) {
    bool taken = false;
    try {
      taken = folder.Look(out.name).type != NameType::None;
    } catch (const Error&) {
    }
    // There before this run, or an earlier entry of the same name took it: one thread
    // would never have read this entry.
    if (taken) {
      out.outcome = ExtractOutcome::Exists;
      out.reason.clear();
      out.error.reset();
    }
  }
  if (result.tempName.empty()) return;
  try {
    if (!folder.Rename(result.tempName, out.name, overwrite)) {
      folder.Remove(result.tempName);
      out.outcome = ExtractOutcome::Exists;
    }
  } catch (const Error& e) {
    folder.Remove(result.tempName);
    Fail(out, e);
    out.placing = true;
  } catch (const std::bad_alloc&) {
    folder.Remove(result.tempName);
    FailForMemory(out);
    out.placing = true;
  }
  result.tempName.clear();
}

// Per chosen entry: whether no other chosen entry writes a name that a case-blind file
// system takes for the same.
std::vector<bool> OwnNames(const Reader& reader, const std::vector<std::size_t>& chosen,
                           const EntryConversion& conversion) {
  // NAME and NAME + suffix may both be written as NAME + suffix.
  const std::string suffix =
      conversion.convert ? FoldedName(Utf8ToCp1252(conversion.suffix)) : std::string();
  std::unordered_map<std::string, std::size_t> uses;
  std::vector<std::string> folded(chosen.size());
  for (std::size_t k = 0; k < chosen.size(); ++k) {
    folded[k] = FoldedName(reader.entry(chosen[k]).storedName);
    if (!suffix.empty() && folded[k].size() > suffix.size() &&
        folded[k].compare(folded[k].size() - suffix.size(), suffix.size(), suffix) == 0) {
      folded[k].resize(folded[k].size() - suffix.size());
    }
    ++uses[folded[k]];
  }
  std::vector<bool> own(chosen.size());
  for (std::size_t k = 0; k < chosen.size(); ++k)
    own[k] = uses[folded[k]] == 1;
  return own;
}

}  // namespace

FolderExtraction ExtractToFolder(Env& env, const Reader& reader, const std::string& folderPath,
                                 const std::vector<std::size_t>& chosen,
                                 const FolderExtractOptions& options) {
  FolderExtraction result;
  for (std::size_t index : chosen) {
    if (index >= reader.entries().size()) {
      throw Error(Errc::Argument, "no entry " + std::to_string(index));
    }
  }
  if (chosen.empty()) return result;
  const std::unique_ptr<Folder> folder = env.OpenFolder(folderPath);
  folder->RemoveStaleTemporaries();
  const Job job{reader, options, *folder, reader.file().Identity()};
  const std::vector<bool> own = OwnNames(reader, chosen, options.conversion);
  result.entries.reserve(chosen.size());
  const auto finish = [&](std::size_t, Written&& written) {
    Place(job, written);
    result.entries.push_back(std::move(written.entry));
  };
  RunInOrder<Written>(
      chosen.size(), std::max(options.threads, 1u),
      [&](std::size_t k) {
        try {
          return WriteEntry(job, chosen[k], own[k]);
        } catch (const std::bad_alloc&) {
          Written failed;
          failed.entry.index = chosen[k];
          FailForMemory(failed.entry);
          return failed;
        }
      },
      [&](std::size_t k, Written&& written) {
        finish(k, std::move(written));
        if (options.progress && !options.progress(result.entries.back())) {
          result.stopped = true;
          return false;
        }
        return true;
      },
      finish);
  return result;
}

}  // namespace zra
