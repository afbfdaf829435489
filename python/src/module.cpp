// zra._zra: libzra for Python. This layer turns the library's calls into Python ones
// (names as str, contents as bytes, failures as the zra.Error family) and lets go of
// the GIL for everything that reads, inflates, compresses, writes or decodes; the
// zipfile-like shape of the API is zra/__init__.py's.
#include <pybind11/functional.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <unordered_map>
#include <unordered_set>

#include <zlib.h>

#include "zra/buffer.h"
#include "zra/codec.h"
#include "zra/edit.h"
#include "zra/edit_pictures.h"
#include "zra/env.h"
#include "zra/error.h"
#include "zra/extract.h"
#include "zra/folder.h"
#include "zra/format.h"
#include "zra/image.h"
#include "zra/names.h"
#include "zra/pattern.h"
#include "zra/reader.h"
#include "zra/text.h"
#include "zra/writer.h"

namespace py = pybind11;

namespace {

// The exception classes, made once at import (zra.Error and its family).
struct Exceptions {
  PyObject* error = nullptr;
  PyObject* damaged = nullptr;
  PyObject* notFound = nullptr;
  PyObject* file = nullptr;
  PyObject* image = nullptr;
  PyObject* argument = nullptr;
  PyObject* noMatch = nullptr;
  PyObject* cancelled = nullptr;
};
Exceptions exceptions;

PyObject* NewException(py::module_& m, const char* name, PyObject* bases, const char* doc) {
  const std::string qualified = std::string("zra.") + name;
  PyObject* type = PyErr_NewExceptionWithDoc(qualified.c_str(), doc, bases, nullptr);
  if (type == nullptr) throw py::error_already_set();
  m.add_object(name, py::reinterpret_borrow<py::object>(type));
  return type;
}

// errno for a file failure: the system's own on POSIX, the one nearest a Windows error
// or a failure the library tells by its own code; EIO when none is near.
int ErrnoOf(const std::error_code& error) {
  const std::error_condition near = error.default_error_condition();
  return near.category() == std::generic_category() ? near.value() : EIO;
}

// Text that may hold a path's bytes, which need not be UTF-8: as Python decodes file
// names, undecodable bytes kept as surrogates.
py::str Text(const std::string& text) {
  PyObject* decoded =
      PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "surrogateescape");
  if (decoded == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::str>(decoded);
}

py::object PathText(const std::string& path) {
  PyObject* decoded =
      PyUnicode_DecodeFSDefaultAndSize(path.data(), static_cast<Py_ssize_t>(path.size()));
  if (decoded == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(decoded);
}

void SetAttribute(PyObject* object, const char* name, py::object value) {
  PyObject_SetAttrString(object, name, value.ptr());
}

void RaiseError(const zra::Error& e) {
  using zra::Errc;
  py::object instance;
  const py::object entry = e.entry() ? py::object(py::int_(*e.entry())) : py::object(py::none());
  if (e.code() == Errc::File) {
    instance = py::reinterpret_borrow<py::object>(exceptions.file)(
        ErrnoOf(e.fileError()), Text(e.what()), PathText(e.path()));
  } else {
    PyObject* type = exceptions.error;
    switch (e.code()) {
      case Errc::Directory:
      case Errc::Bounds:
      case Errc::Stream:
      case Errc::Size:
      case Errc::Name:
      case Errc::Range:
        type = exceptions.damaged;
        break;
      case Errc::NotFound:
        type = exceptions.notFound;
        break;
      case Errc::Argument:
        type = exceptions.argument;
        break;
      case Errc::NoMatch:
        type = exceptions.noMatch;
        break;
      case Errc::Image:
        type = exceptions.image;
        break;
      case Errc::Cancelled:
        type = exceptions.cancelled;
        break;
      default:
        break;
    }
    instance = py::reinterpret_borrow<py::object>(type)(Text(e.what()));
  }
  SetAttribute(instance.ptr(), "entry", entry);
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(instance.ptr())), instance.ptr());
}

// pybind11 hands translators the exception by value.
void Translate(std::exception_ptr failure) {  // NOLINT(performance-unnecessary-value-param)
  try {
    if (failure) std::rethrow_exception(failure);
  } catch (const zra::Error& e) {
    RaiseError(e);
  } catch (const zra::image::ImageError& e) {
    PyErr_SetObject(exceptions.image, Text(e.what()).ptr());
  }
}

[[noreturn]] void RaiseNotFound(const std::string& name) {
  throw zra::Error(zra::Errc::NotFound, "no entry named " + name);
}

zra::Error EntryError(zra::Errc code, const char* what, std::size_t index) {
  zra::Error e(code, what);
  e.WithEntry(index);
  return e;
}

// Entry `index`'s content, exactly its Size bytes, written to `target`: what
// Reader::ReadContent gives, with its checks and failures, but inflated in one call
// straight into the caller's buffer instead of piece by piece through a sink, which
// costs a third more. REQUIRES: the payload lies inside the file and overlaps none.
void ContentInto(const zra::Reader& reader, std::size_t index, std::uint8_t* target) {
  const zra::Entry& e = reader.entry(index);
  const auto size = static_cast<std::size_t>(e.size);
  zra::Buffer payload;
  if (!payload.Resize(static_cast<std::size_t>(e.packedSize))) {
    throw zra::Error::OutOfMemory().WithEntry(index);
  }
  try {
    if (payload.size() > 0) reader.file().ReadAt(e.position, payload.data(), payload.size());
  } catch (zra::Error& err) {
    throw err.WithEntry(index);
  }
  if (e.stored() && !zra::IsStreamOfExactSize(payload.data(), payload.size(), size)) {
    std::memcpy(target, payload.data(), size);
    return;
  }
  z_stream z{};
  int rc = inflateInit(&z);
  if (rc != Z_OK) throw zra::Error::FromZlib(rc).WithEntry(index);
  struct End {
    z_stream* z;
    ~End() { inflateEnd(z); }
  } end{&z};
  z.next_in = payload.data();
  z.avail_in = static_cast<uInt>(payload.size());
  z.next_out = target;
  z.avail_out = static_cast<uInt>(size);
  std::uint8_t spare = 0;  // once the content is all there: room to see whether more comes
  for (;;) {
    const uInt before = z.avail_out;
    rc = inflate(&z, Z_NO_FLUSH);
    if (z.next_out == &spare + 1) {
      throw EntryError(zra::Errc::Size, "content longer than its stated size", index);
    }
    if (rc == Z_STREAM_END) {
      if (z.avail_in != 0) {
        throw EntryError(zra::Errc::Stream, "bytes after the end of the stream", index);
      }
      break;
    }
    if (rc == Z_NEED_DICT || rc == Z_DATA_ERROR || rc == Z_STREAM_ERROR) {
      throw zra::Error::FromZlib(rc).WithEntry(index);
    }
    if (rc == Z_MEM_ERROR) throw zra::Error::OutOfMemory().WithEntry(index);
    if (rc == Z_BUF_ERROR || (z.avail_in == 0 && z.avail_out == before)) {
      throw EntryError(zra::Errc::Stream, "stream cut short", index);
    }
    if (z.avail_out == 0 && z.next_out != &spare + 1) {
      z.next_out = &spare;
      z.avail_out = 1;
    }
  }
  const std::size_t produced = z.next_out == &spare ? size : size - z.avail_out;
  if (produced != size) {
    throw EntryError(zra::Errc::Size, "content shorter than its stated size", index);
  }
}

// An archive open for reading. Closed, it refuses every call.
class Archive {
 public:
  Archive(const std::string& path, bool strict) {
    py::gil_scoped_release unlocked;
    reader_ = std::make_shared<zra::Reader>(
        zra::Reader::Open(zra::Env::Default(), path,
                          strict ? zra::Validation::Strict : zra::Validation::DirectoryOnly));
    path_ = path;
  }

  const zra::Reader& reader() const {
    if (!reader_) throw py::value_error("I/O operation on a closed archive");
    return *reader_;
  }
  std::shared_ptr<const zra::Reader> shared() const {
    reader();
    return reader_;
  }
  const std::string& path() const { return path_; }
  bool closed() const { return !reader_; }

  void Close() {
    if (!reader_) return;
    // Another Python thread may be reading through it: the reader lives on until it
    // has finished, and only this object lets go.
    reader_.reset();
  }

  const zra::Entry& At(std::size_t index) const {
    const zra::Reader& r = reader();
    if (index >= r.entries().size()) throw py::index_error("entry index out of range");
    return r.entries()[index];
  }

  // Answers as Reader::Find does (the first entry of the same name, case folded), from
  // an index made once, so that reading every entry of a large archive by name does
  // not cost the square of its size.
  std::optional<std::size_t> Find(const std::string& name) const {
    const zra::Reader& r = reader();
    if (!byName_) {
      byName_.emplace();
      byName_->reserve(r.entries().size());
      for (std::size_t i = 0; i < r.entries().size(); ++i)
        byName_->emplace(zra::FoldedName(r.entries()[i].storedName), i);
    }
    const auto found = byName_->find(zra::FoldedName(zra::Utf8ToCp1252(name)));
    if (found == byName_->end()) return std::nullopt;
    return found->second;
  }

  std::size_t Index(const std::string& name) const {
    const auto found = Find(name);
    if (!found) RaiseNotFound(name);
    return *found;
  }

  py::bytes Read(std::size_t index) const {
    std::shared_ptr<const zra::Reader> keep = shared();
    const zra::Entry& e = At(index);
    // The content goes straight into the bytes object, sized as the entry states where
    // the payload could hold that much; anything else is read into memory first, which
    // fails as the reader's checks say.
    const bool direct =
        e.size > 0 && e.inside && (!e.overlaps) &&
        static_cast<std::int64_t>(e.size) <= static_cast<std::int64_t>(e.packedSize) * 1032 + 64;
    if (!direct) {
      zra::Bytes content;
      {
        py::gil_scoped_release unlocked;
        content = keep->ReadContent(index);
      }
      return py::bytes(reinterpret_cast<const char*>(content.data()), content.size());
    }
    PyObject* raw = PyBytes_FromStringAndSize(nullptr, e.size);
    if (raw == nullptr) throw py::error_already_set();
    py::bytes out = py::reinterpret_steal<py::bytes>(raw);
    {
      py::gil_scoped_release unlocked;
      ContentInto(*keep, index, reinterpret_cast<std::uint8_t*>(PyBytes_AS_STRING(raw)));
    }
    return out;
  }

  py::bytes ReadPayload(std::size_t index) const {
    std::shared_ptr<const zra::Reader> keep = shared();
    At(index);
    zra::Bytes payload;
    {
      py::gil_scoped_release unlocked;
      payload = keep->ReadPayload(index);
    }
    return py::bytes(reinterpret_cast<const char*>(payload.data()), payload.size());
  }

  // Every entry checked, on as many threads as there are processors: (ok, reason).
  std::vector<std::pair<bool, std::string>> Test() const {
    std::shared_ptr<const zra::Reader> keep = shared();
    const std::size_t count = keep->entries().size();
    std::vector<std::pair<bool, std::string>> verdicts(count);
    py::gil_scoped_release unlocked;
    RunEach(count, [&](std::size_t i) {
      zra::EntryVerdict v;
      try {
        v = keep->Check(i);
      } catch (const std::bad_alloc&) {
        v = {false, zra::Errc::OutOfMemory, "out of memory"};
      }
      verdicts[i] = {v.ok, v.reason};
    });
    return verdicts;
  }

  // Whether entry `i` here and `j` of `other` hold the same content: the same payload
  // bytes, or failing that, the same inflated bytes.
  bool SameContent(std::size_t i, const Archive& other, std::size_t j) const {
    std::shared_ptr<const zra::Reader> a = shared();
    std::shared_ptr<const zra::Reader> b = other.shared();
    At(i);
    other.At(j);
    py::gil_scoped_release unlocked;
    const zra::Entry& x = a->entry(i);
    const zra::Entry& y = b->entry(j);
    if (x.size != y.size) return false;
    if (x.packedSize == y.packedSize && a->ReadPayload(i) == b->ReadPayload(j)) return true;
    return a->ReadContent(i) == b->ReadContent(j);
  }

  // Runs `job` for 0..count-1 on the processors; the first failure is raised after all
  // have stopped.
  static void RunEach(std::size_t count, const std::function<void(std::size_t)>& job) {
    const unsigned threads =
        std::max(1u, std::min<unsigned>(zra::Env::Default().ProcessorCount(),
                                        static_cast<unsigned>(std::min<std::size_t>(count, 64))));
    std::atomic<std::size_t> next{0};
    std::exception_ptr failure;
    std::mutex lock;
    auto work = [&] {
      for (std::size_t i = next++; i < count; i = next++) {
        try {
          job(i);
        } catch (...) {
          std::lock_guard<std::mutex> hold(lock);
          if (!failure) failure = std::current_exception();
          next = count;
        }
      }
    };
    std::vector<std::thread> pool;
    for (unsigned t = 1; t < threads; ++t)
      pool.emplace_back(work);
    work();
    for (std::thread& t : pool)
      t.join();
    if (failure) std::rethrow_exception(failure);
  }

 private:
  std::shared_ptr<zra::Reader> reader_;
  std::string path_;
  // Made and read with the GIL held.
  mutable std::optional<std::unordered_map<std::string, std::size_t>>
      byName_;  // first entry per key
};

py::dict EntryFacts(const zra::Entry& e) {
  py::dict d;
  d["name"] = e.name();
  d["kind"] = e.kind;
  d["label"] = std::string(zra::KindLabel(e.kind));
  d["size"] = e.size;
  d["packed_size"] = e.packedSize;
  d["stored"] = e.stored();
  d["offset"] = e.offset;
  d["position"] = e.position;
  d["overlaps"] = e.overlaps ? py::object(py::int_(*e.overlaps)) : py::object(py::none());
  return d;
}

// --- extract ---------------------------------------------------------------------

struct Extracted {
  std::size_t index = 0;
  std::string name;    // the file's name in the folder (UTF-8)
  std::string status;  // "written", "exists", "refused", "failed"
  std::string reason;
};

const char* StatusText(zra::ExtractOutcome outcome) {
  switch (outcome) {
    case zra::ExtractOutcome::Written:
      return "written";
    case zra::ExtractOutcome::Exists:
      return "exists";
    case zra::ExtractOutcome::Refused:
      return "refused";
    case zra::ExtractOutcome::Damaged:
    case zra::ExtractOutcome::Failed:
      break;
  }
  return "failed";
}

// Writes the chosen entries into `folder` (zra::ExtractToFolder), on every processor.
std::vector<Extracted> Extract(const Archive& archive, const std::vector<std::size_t>& chosen,
                               const std::string& folderPath, bool overwrite, bool lowercase,
                               bool allowOverlap, const py::object& progress) {
  std::shared_ptr<const zra::Reader> reader = archive.shared();
  for (std::size_t i : chosen)
    archive.At(i);
  zra::FolderExtractOptions options;
  options.overwrite = overwrite;
  options.lowercase = lowercase;
  options.allowOverlap = allowOverlap;
  options.threads = std::max(
      1u, std::min<unsigned>(zra::Env::Default().ProcessorCount(),
                             static_cast<unsigned>(std::min<std::size_t>(chosen.size(), 64))));
  std::exception_ptr callbackFailure;
  std::size_t done = 0;
  if (!progress.is_none()) {
    options.progress = [&](const zra::ExtractedEntry& entry) {
      py::gil_scoped_acquire locked;
      try {
        const py::object keepOn = progress(++done, chosen.size(), entry.name);
        return keepOn.is_none() || keepOn.cast<bool>();
      } catch (...) {
        callbackFailure = std::current_exception();
        return false;
      }
    };
  }
  zra::FolderExtraction extraction;
  {
    py::gil_scoped_release unlocked;
    extraction = zra::ExtractToFolder(zra::Env::Default(), *reader, folderPath, chosen, options);
  }
  if (callbackFailure) std::rethrow_exception(callbackFailure);
  if (extraction.stopped) throw zra::Error(zra::Errc::Cancelled, "cancelled");
  std::vector<Extracted> results;
  results.reserve(extraction.entries.size());
  for (const zra::ExtractedEntry& entry : extraction.entries) {
    Extracted& out = results.emplace_back();
    out.index = entry.index;
    out.name = entry.name;
    out.status = StatusText(entry.outcome);
    out.reason = entry.reason;
    if (entry.error && entry.error->code() == zra::Errc::File && !entry.error->path().empty())
      out.reason = entry.error->path() + ": " + out.reason;
  }
  return results;
}

// --- editing -----------------------------------------------------------------------

const char* ChangeText(zra::Change change) {
  switch (change) {
    case zra::Change::Added:
      return "added";
    case zra::Change::Kept:
      return "kept";
    case zra::Change::Replaced:
      return "replaced";
    case zra::Change::Compared:
      return "compared";
  }
  return "";
}

// This program's turn at changing the archive at `path` (waited for, the GIL let go).
std::unique_ptr<zra::EditTurn> TakeTurn(const std::string& path) {
  return zra::Env::Default().TakeEditTurn(path, {});
}

std::shared_ptr<const zra::Reader> OpenForEdit(const std::string& path) {
  // Names no file may have are let in, so that remove can take such entries out; the
  // other plans refuse them.
  return std::make_shared<zra::Reader>(
      zra::Reader::Open(zra::Env::Default(), path, zra::Validation::AnyNames));
}

// A planned edit, written at most once. One of an archive in place holds the turn at
// changing it from before it was read until it is written, as zra's commands do, so
// that no other program's edit made meanwhile is written over.
class Plan {
 public:
  explicit Plan(zra::EditPlan plan, std::unique_ptr<zra::EditTurn> turn = nullptr)
      : plan_(std::move(plan)), turn_(std::move(turn)) {}

  // What the plan does, comparisons settled first so that kept and replaced are
  // what a write would do.
  py::dict Report() {
    {
      py::gil_scoped_release unlocked;
      if (!settled_) zra::SettleComparisons(zra::Env::Default(), plan_);
      settled_ = true;
    }
    return Describe(zra::TallyOf(plan_), nullptr);
  }

  py::dict Write(const std::string& path, unsigned threads, const py::object& progress) {
    if (written_) throw py::value_error("this plan has been written");
    written_ = true;
    zra::EditWriteOptions options;
    options.threads = threads;
    std::exception_ptr callbackFailure;
    const std::size_t total = plan_.entries.size();
    if (!progress.is_none()) {
      options.progress = [&](const zra::EditProgress& done) {
        py::gil_scoped_acquire locked;
        try {
          const py::object keepOn =
              progress(done.entries, total, zra::Cp1252ToUtf8(plan_.entries[done.entry].name));
          return keepOn.is_none() || keepOn.cast<bool>();
        } catch (...) {
          callbackFailure = std::current_exception();
          return false;
        }
      };
    }
    zra::WriteResult result;
    try {
      py::gil_scoped_release unlocked;
      result = zra::WriteEdit(zra::Env::Default(), path, plan_, options);
      turn_.reset();
    } catch (const zra::Error& e) {
      turn_.reset();
      // The caller's own exception stopped the write: it is the one to see.
      if (e.code() == zra::Errc::Cancelled && callbackFailure)
        std::rethrow_exception(callbackFailure);
      throw;
    }
    py::dict d = Describe(zra::TallyOf(plan_, result.copied), &result);
    d["length"] = result.length;
    return d;
  }

 private:
  py::dict Describe(const zra::Tally& tally, const zra::WriteResult* result) const {
    py::dict d;
    d["replaced"] = tally.replaced;
    d["added"] = tally.added;
    d["removed"] = tally.removed;
    d["kept"] = tally.kept;
    py::list entries;
    if (result != nullptr) {
      for (const zra::EntryAccount& a : zra::AccountOf(plan_, *result)) {
        entries.append(
            py::make_tuple(zra::Cp1252ToUtf8(a.name), ChangeText(a.change), a.copied, a.damage));
      }
    } else {
      for (std::size_t i = 0; i < plan_.entries.size(); ++i) {
        entries.append(py::make_tuple(zra::Cp1252ToUtf8(plan_.entries[i].name),
                                      ChangeText(plan_.fates[i].change),
                                      plan_.fates[i].change == zra::Change::Kept, ""));
      }
    }
    d["entries"] = entries;
    py::list gone;
    if (!plan_.archives.empty()) {
      for (std::size_t index : plan_.gone)
        gone.append(zra::Cp1252ToUtf8(plan_.archives.front()->entry(index).storedName));
    }
    d["removed_names"] = gone;
    d["notes"] = plan_.notes;
    py::list conflicts;
    for (const zra::MergeConflict& c : plan_.conflicts)
      conflicts.append(py::make_tuple(zra::Cp1252ToUtf8(c.name), c.archives));
    d["conflicts"] = conflicts;
    return d;
  }

  zra::EditPlan plan_;
  std::unique_ptr<zra::EditTurn> turn_;
  bool settled_ = false;
  bool written_ = false;
};

Plan PlanPack(const std::string& folder) {
  py::gil_scoped_release unlocked;
  return Plan(zra::PlanPack(zra::Env::Default(), folder));
}

Plan PlanAdd(const std::string& path, const std::vector<std::string>& files, const std::string& as,
             bool keepFormat, unsigned threads) {
  py::gil_scoped_release unlocked;
  zra::AddOptions options;
  options.as = as;
  options.keepFormat = keepFormat;
  options.threads = threads;
  options.pictures = zra::ImagePictures();
  auto turn = TakeTurn(path);
  return Plan(zra::PlanAdd(zra::Env::Default(), OpenForEdit(path), files, options),
              std::move(turn));
}

// An argument that is an entry's own name stands for that name alone, even where it
// reads as a pattern; any other is a shell pattern. Each must match some entry.
Plan PlanRemove(const std::string& path, const std::vector<std::string>& patterns,
                const std::vector<std::string>& excludes) {
  py::gil_scoped_release unlocked;
  auto turn = TakeTurn(path);
  std::shared_ptr<const zra::Reader> archive = OpenForEdit(path);
  std::vector<std::string> unmatched;
  const std::vector<std::size_t> gone =
      zra::SelectByNames(archive->entries(), patterns, excludes, unmatched);
  std::string missing;
  for (const std::string& p : unmatched)
    missing += (missing.empty() ? "" : ", ") + p;
  if (!missing.empty()) throw zra::Error(zra::Errc::NotFound, "no entry matches " + missing);
  if (gone.empty()) throw zra::Error(zra::Errc::NoMatch, "every entry matched is excluded");
  return Plan(zra::PlanRemove(archive, gone), std::move(turn));
}

Plan PlanUpdate(const std::string& path, const std::string& folder, bool deleteOthers,
                unsigned threads) {
  py::gil_scoped_release unlocked;
  zra::UpdateOptions options;
  options.deleteOthers = deleteOthers;
  options.threads = threads;
  auto turn = TakeTurn(path);
  return Plan(zra::PlanUpdate(zra::Env::Default(), OpenForEdit(path), folder, options),
              std::move(turn));
}

Plan PlanMerge(const std::vector<std::string>& paths) {
  py::gil_scoped_release unlocked;
  std::vector<std::shared_ptr<const zra::Reader>> archives;
  archives.reserve(paths.size());
  for (const std::string& p : paths) {
    archives.push_back(std::make_shared<zra::Reader>(zra::Reader::Open(zra::Env::Default(), p)));
  }
  return Plan(zra::PlanMerge(zra::Env::Default(), archives));
}

// --- images ------------------------------------------------------------------------

// Decoded pixels: 8-bit RGBA, rows top to bottom, shared with Python through the buffer
// protocol as height × width × 4 bytes.
struct Pixels {
  zra::image::Image image;
};

zra::image::Container HintOf(int kind, const std::string& name) {
  zra::image::Container c = zra::image::ContainerFromKind(kind);
  if (c == zra::image::Container::Unknown) c = zra::image::ContainerFromName(name);
  return c;
}

std::span<const std::uint8_t> Span(const py::buffer_info& info) {
  return {static_cast<const std::uint8_t*>(info.ptr),
          static_cast<std::size_t>(info.size) * static_cast<std::size_t>(info.itemsize)};
}

py::dict Probe(const py::buffer& data, int kind, const std::string& name) {
  const py::buffer_info info = data.request();
  zra::image::Facts facts;
  bool alpha = false;
  {
    py::gil_scoped_release unlocked;
    const auto bytes = Span(info);
    facts = zra::image::Probe(bytes, HintOf(kind, name));
    alpha = zra::image::StoresAlpha(bytes, HintOf(kind, name));
  }
  py::dict d;
  d["format"] = facts.format;
  d["width"] = facts.width;
  d["height"] = facts.height;
  d["mips"] = facts.mipCount;
  d["alpha"] = alpha;
  d["cube_map"] = facts.cubeMap;
  d["volume"] = facts.volume;
  return d;
}

Pixels Decode(const py::buffer& data, int kind, const std::string& name) {
  const py::buffer_info info = data.request();
  Pixels p;
  py::gil_scoped_release unlocked;
  p.image = zra::image::Decode(Span(info), HintOf(kind, name));
  return p;
}

Pixels DecodePng(const py::buffer& data) {
  const py::buffer_info info = data.request();
  Pixels p;
  py::gil_scoped_release unlocked;
  p.image = zra::image::DecodePng(Span(info));
  return p;
}

// A picture from any buffer of width × height × 4 bytes (RGBA).
zra::image::Image PictureOf(const py::buffer& data, std::uint32_t width, std::uint32_t height) {
  const py::buffer_info info = data.request();
  const std::size_t length =
      static_cast<std::size_t>(info.size) * static_cast<std::size_t>(info.itemsize);
  if (width == 0 || height == 0 ||
      length != static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4) {
    throw py::value_error("a picture is width x height x 4 bytes of RGBA");
  }
  if (info.ndim > 1) {
    // Strides other than a plain C-ordered array would read the wrong bytes.
    py::ssize_t expected = info.itemsize;
    for (py::ssize_t d = info.ndim - 1; d >= 0; --d) {
      if (info.strides[d] != expected) throw py::value_error("a picture must be C-contiguous");
      expected *= info.shape[d];
    }
  }
  zra::image::Image image;
  image.width = width;
  image.height = height;
  const auto* bytes = static_cast<const std::uint8_t*>(info.ptr);
  image.rgba.assign(bytes, bytes + length);
  return image;
}

py::bytes EncodePng(const Pixels& p, unsigned threads) {
  std::vector<std::uint8_t> png;
  {
    py::gil_scoped_release unlocked;
    png = zra::image::EncodePng(p.image, threads == 0 ? 1 : threads);
  }
  return py::bytes(reinterpret_cast<const char*>(png.data()), png.size());
}

py::dict EncodeLike(const py::buffer& picture, std::uint32_t width, std::uint32_t height,
                    const py::buffer& original, int kind, const std::string& name,
                    unsigned threads) {
  zra::image::Image image = PictureOf(picture, width, height);
  const py::buffer_info info = original.request();
  zra::image::Encoded encoded;
  {
    py::gil_scoped_release unlocked;
    zra::image::EncodeOptions options;
    options.threads = threads;
    encoded = zra::image::EncodeLike(image, Span(info), HintOf(kind, name), options);
  }
  py::dict d;
  d["bytes"] = py::bytes(reinterpret_cast<const char*>(encoded.bytes.data()), encoded.bytes.size());
  d["format"] = encoded.format;
  d["width"] = encoded.width;
  d["height"] = encoded.height;
  d["mips"] = encoded.mipCount;
  d["summary"] = encoded.Summary();
  d["notes"] = encoded.notes;
  return d;
}

// The exceptions, each a zra.Error, some also the built-in error a caller may catch.
void AddExceptions(py::module_& m) {
  PyObject* base = PyExc_Exception;
  exceptions.error =
      NewException(m, "Error", base,
                   "Any failure of zra: .entry holds the entry's index where one is at fault.");
  exceptions.damaged =
      NewException(m, "DamagedArchiveError", exceptions.error,
                   "The archive's header, directory or an entry's payload is damaged or hostile.");
  {
    py::tuple bases = py::make_tuple(py::handle(exceptions.error), py::handle(PyExc_KeyError));
    exceptions.notFound = NewException(m, "EntryNotFoundError", bases.ptr(),
                                       "No entry of that name (also a KeyError).");
  }
  {
    py::tuple bases = py::make_tuple(py::handle(exceptions.error), py::handle(PyExc_OSError));
    exceptions.file = NewException(
        m, "FileError", bases.ptr(),
        "A file could not be opened, read or written (also an OSError: errno, filename).");
  }
  {
    py::tuple bases = py::make_tuple(py::handle(exceptions.error), py::handle(PyExc_ValueError));
    exceptions.image =
        NewException(m, "ImageError", bases.ptr(),
                     "A picture that can't be decoded or encoded (also a ValueError).");
  }
  {
    py::tuple bases = py::make_tuple(py::handle(exceptions.error), py::handle(PyExc_ValueError));
    exceptions.argument = NewException(m, "ArgumentError", bases.ptr(),
                                       "What was asked can't be done as asked: a file name of no "
                                       "pattern, say (also a ValueError).");
  }
  exceptions.noMatch = NewException(m, "NoMatchError", exceptions.error,
                                    "Nothing was selected: a folder with no file to pack, say.");
  exceptions.cancelled = NewException(
      m, "CancelledError", exceptions.error,
      "The progress callback returned False: the write stopped, the target unchanged.");
  py::register_exception_translator(Translate);
}

// Reading: the Reader, selection by patterns and extraction.
void AddReading(py::module_& m) {
  py::class_<Archive>(m, "Reader")
      .def(py::init<const std::string&, bool>(), py::arg("path"), py::arg("strict") = true)
      .def_property_readonly("path", &Archive::path)
      .def_property_readonly("closed", &Archive::closed)
      .def("close", &Archive::Close)
      .def("count", [](const Archive& a) { return a.reader().entries().size(); })
      .def("entry", [](const Archive& a, std::size_t i) { return EntryFacts(a.At(i)); })
      .def("entries",
           [](const Archive& a) {
             py::list list;
             for (const zra::Entry& e : a.reader().entries())
               list.append(EntryFacts(e));
             return list;
           })
      .def("header",
           [](const Archive& a) {
             const zra::Reader& r = a.reader();
             py::dict d;
             d["entry_count"] = r.header().EntryCount;
             d["data_start"] = r.dataStart();
             d["file_length"] = r.fileLength();
             d["overlapping"] = r.overlapping();
             return d;
           })
      .def("find", &Archive::Find)
      // Reader::Find itself, entry after entry: what find answers as.
      .def("find_scan",
           [](const Archive& a, const std::string& name) {
             return a.reader().Find(zra::Utf8ToCp1252(name));
           })
      .def("index", &Archive::Index)
      .def("read", &Archive::Read)
      .def("read_payload", &Archive::ReadPayload)
      .def("test", &Archive::Test)
      .def("same_content", &Archive::SameContent);

  m.def("select", [](const Archive& a, const std::vector<std::string>& include,
                     const std::vector<std::string>& exclude) {
    const zra::Selection selection(include, exclude);
    std::vector<std::size_t> chosen;
    const auto& entries = a.reader().entries();
    for (std::size_t i = 0; i < entries.size(); ++i) {
      if (selection.Selects(entries[i].storedName)) chosen.push_back(i);
    }
    return chosen;
  });
  m.def(
      "extract",
      [](const Archive& a, const std::vector<std::size_t>& chosen, const std::string& folder,
         bool overwrite, bool lowercase, bool allowOverlap, const py::object& progress) {
        py::list out;
        for (const Extracted& e :
             Extract(a, chosen, folder, overwrite, lowercase, allowOverlap, progress)) {
          out.append(py::make_tuple(e.index, e.name, e.status, Text(e.reason)));
        }
        return out;
      },
      py::arg("archive"), py::arg("chosen"), py::arg("folder"), py::arg("overwrite"),
      py::arg("lowercase"), py::arg("allow_overlap"), py::arg("progress"));
}

// Editing: the plans of pack, add, remove, update and merge, and their writing.
void AddEditing(py::module_& m) {
  py::class_<Plan>(m, "Plan")
      .def("report", &Plan::Report)
      .def("write", &Plan::Write, py::arg("path"), py::arg("threads"), py::arg("progress"));
  m.def("plan_pack", &PlanPack, py::arg("folder"));
  m.def("plan_add", &PlanAdd, py::arg("path"), py::arg("files"), py::arg("as_name"),
        py::arg("keep_format"), py::arg("threads"));
  m.def("plan_remove", &PlanRemove, py::arg("path"), py::arg("patterns"), py::arg("exclude"));
  m.def("plan_update", &PlanUpdate, py::arg("path"), py::arg("folder"), py::arg("delete_others"),
        py::arg("threads"));
  m.def("plan_merge", &PlanMerge, py::arg("paths"));
}

// Pictures: decoded pixels, their facts, decoding and encoding.
void AddPictures(py::module_& m) {
  py::class_<Pixels>(m, "Pixels", py::buffer_protocol(),
                     "Decoded RGBA pixels: height x width x 4 bytes, rows top to bottom.")
      .def_property_readonly("width", [](const Pixels& p) { return p.image.width; })
      .def_property_readonly("height", [](const Pixels& p) { return p.image.height; })
      .def_property_readonly(
          "size", [](const Pixels& p) { return py::make_tuple(p.image.width, p.image.height); })
      .def("__len__", [](const Pixels& p) { return p.image.rgba.size(); })
      .def("tobytes",
           [](const Pixels& p) {
             return py::bytes(reinterpret_cast<const char*>(p.image.rgba.data()),
                              p.image.rgba.size());
           })
      .def("png", &EncodePng, py::arg("threads") = 1)
      .def_buffer([](Pixels& p) {
        const auto w = static_cast<py::ssize_t>(p.image.width);
        const auto h = static_cast<py::ssize_t>(p.image.height);
        return py::buffer_info(
            p.image.rgba.data(), 1, py::format_descriptor<std::uint8_t>::format(), 3,
            {h, w, py::ssize_t{4}}, {w * 4, py::ssize_t{4}, py::ssize_t{1}}, false);
      });
  m.def("pixels_from", [](const py::buffer& data, std::uint32_t width, std::uint32_t height) {
    Pixels p;
    p.image = PictureOf(data, width, height);
    return p;
  });
  m.def("probe", &Probe);
  m.def("decode", &Decode);
  m.def("decode_png", &DecodePng);
  m.def("encode_like", &EncodeLike);
}

}  // namespace

PYBIND11_MODULE(_zra, m) {
  m.doc() = "The compiled core of zra; use the zra package.";
  AddExceptions(m);
  AddReading(m);
  AddEditing(m);
  AddPictures(m);
}
