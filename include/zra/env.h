// Everything the library does to files goes through an Env, so that a caller can hand
// it an in-memory file system or one that fails on purpose, and a program can run the
// library's logic in tests without touching a disk.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

namespace zra {

// Which file a name or an open file is, whatever path reached it: the same for two
// names of one file (a link, a hard link, another spelling of the path).
struct FileIdentity {
  bool numbered = false;     // volume and index are the system's own numbers
  std::uint64_t volume = 0;  // device (POSIX), volume serial (Windows)
  std::uint64_t index = 0;   // inode (POSIX), file index (Windows)
  std::string path;          // where the system has no numbers: the path as opened

  // False when either side is unknown.
  bool SameFileAs(const FileIdentity& other) const;
};

// What tells whether a file changed: its length and the system's times of its last
// write and last change. Two equal versions mean that nothing wrote it between, as far
// as the system's clock tells; where it keeps no times, they are 0.
struct FileVersion {
  std::int64_t size = 0;
  std::int64_t modified = 0;  // nanoseconds
  std::int64_t changed = 0;   // nanoseconds; a change of content or attributes
  bool operator==(const FileVersion&) const = default;
};

// A file read by position. ReadAt is safe to call from several threads at once.
class RandomAccessFile {
 public:
  virtual ~RandomAccessFile() = default;
  virtual std::int64_t Size() = 0;
  // Which file this is; unknown (equal to none) where the source can't tell.
  virtual FileIdentity Identity() { return {}; }
  // The open file's version now. This default knows the length only.
  virtual FileVersion Version() { return {Size(), 0, 0}; }
  // Reads exactly `length` bytes at `offset`; fewer raise Error (File, code 100).
  virtual void ReadAt(std::int64_t offset, void* buffer, std::size_t length) = 0;
  // Gives the file back to the system before the object goes, where an open file can't
  // be replaced (Windows); reading after it fails. Raises Error (File) where the system
  // reports the close failed. This default does nothing.
  virtual void Close() {}
};

// A file written from the start, with a way back for the directory at the front.
class WritableFile {
 public:
  virtual ~WritableFile() = default;
  // Writes all `length` bytes at the current end; a short write raises (code 101).
  virtual void Append(const void* data, std::size_t length) = 0;
  // Writes `length` bytes at `offset`, which must lie within what was appended.
  virtual void WriteAt(std::int64_t offset, const void* data, std::size_t length) = 0;
  // Appends the `length` bytes of `from` at `offset`. This default reads and appends them
  // piece by piece; a file system may copy them without passing them through memory.
  virtual void AppendFrom(RandomAccessFile& from, std::int64_t offset, std::int64_t length);
  // Makes what was written durable.
  virtual void Sync() = 0;
  virtual void Close() = 0;
  // The file's length now, which for a file opened in place (Env::OpenInPlace) may pass
  // what was written. This default raises Error (File: not supported).
  virtual std::int64_t Size();
};

// Where a whole file written for a path goes (Env::ResolveWriteTarget).
struct WriteTarget {
  // The path with every link at its end followed: the file to replace. For a special
  // file, the path as given.
  std::string path;
  // A file there that is neither a regular file nor a folder (a FIFO, a device): written
  // into from its start, in order, never replaced.
  bool special = false;
};

// One entry of a folder listing.
struct FolderItem {
  std::string name;       // as the system gives it (UTF-8 on POSIX)
  bool file = false;      // a regular file, or a link to one or one that may be (its way
                          // is closed to this user): opening it tells
  std::string shortName;  // Windows' 8.3 alias, which its wildcard search matches too;
                          // empty where the name has none (and on every other system)
};

// What a name in a folder is, the name itself and not what a link at it leads to.
enum class NameType { None, File, Folder, Link, Special };

struct NameFacts {
  NameType type = NameType::None;
  FileIdentity identity;  // of the name itself
  FileIdentity reached;   // of what it leads to after links; unknown when nothing

  // True when the name is `file`, by identity (a hard link, another spelling) or through
  // links (to it, or to a folder on the way): what must never be written over while
  // `file` is read.
  bool Names(const FileIdentity& file) const;
};

// A folder opened once: every name is looked up in it, however its path changes
// meanwhile (renamed, replaced by a link). Names are single components. Safe to use
// from several threads at once.
class Folder {
 public:
  virtual ~Folder() = default;
  // What is under `name`, any kind of entry, a dangling link too.
  virtual NameFacts Look(const std::string& name) = 0;
  // Writes a new file under `name`: `write` fills it, and it takes the name only once
  // complete, so that a failure or a kill leaves nothing under it. Nothing waits for
  // the disk. With `replace` whatever has the name is replaced, a link itself and never
  // what it leads to (a folder can't be); without, when anything has the name, nothing
  // takes it and the result is false. Raises Error (File) and whatever `write` raises.
  // This default writes a temporary file and renames it.
  virtual bool WriteNewFile(const std::string& name, bool replace,
                            const std::function<void(WritableFile&)>& write);
  // Creates the regular file `name`, or truncates the one there, for writing from its
  // start, as Env::Create does: never through a link at the name, never a special file
  // or a folder, and never a read-only file, even for an administrator, as Windows
  // refuses one (File, code 5). This default, for a folder that can't, raises Error
  // (File, code 1: the operation is not supported).
  virtual std::unique_ptr<WritableFile> Create(const std::string& name);
  // A new file beside `name` under a hidden name no other entry has, given in
  // `tempName`, to take `name` later by Rename.
  virtual std::unique_ptr<WritableFile> CreateTemporary(const std::string& name,
                                                        std::string& tempName) = 0;
  // Gives `from` the name `to` in one step, without waiting for the disk. With
  // `replace` as WriteNewFile replaces; without, false when anything has the name `to`,
  // which is then left as it was, and so is `from`. Raises Error (File).
  virtual bool Rename(const std::string& from, const std::string& to, bool replace) = 0;
  virtual bool Remove(const std::string& name) noexcept = 0;
  // Removes the temporary files that runs killed before they could (CreateTemporary's,
  // for any name) left in the folder, in one pass; never one a live run still writes.
  virtual void RemoveStaleTemporaries() noexcept {}
};

// A process's turn at changing one file (Env::TakeEditTurn), held until destroyed.
class EditTurn {
 public:
  virtual ~EditTurn() = default;
};

class Env {
 public:
  virtual ~Env() = default;

  virtual std::unique_ptr<RandomAccessFile> OpenForRead(const std::string& path) = 0;
  // Opens an existing file to read it as one opened for writing too is opened: a file
  // this user may not write (a read-only one) fails (File, code 5). For a program whose
  // rules say an archive it can't update is no archive for it. This default opens it
  // for reading.
  virtual std::unique_ptr<RandomAccessFile> OpenForUpdate(const std::string& path) {
    return OpenForRead(path);
  }
  // Creates the folder `path`. False when it can't be, for whatever reason: one is
  // there already, its parent is missing, a file has its name. This default, for an
  // Env in which every folder exists, creates none.
  virtual bool MakeFolder(const std::string& path) {
    (void)path;
    return false;
  }
  // Creates `path`, or truncates the regular file there. Never follows a link at
  // `path`, never opens a special file.
  virtual std::unique_ptr<WritableFile> Create(const std::string& path) = 0;
  // For a program that writes an archive over the file already there, as Windows
  // programs do: opens the regular file at `path` itself to write into it by position
  // (WriteAt anywhere, Append at its end), keeping what it holds; with `create`, creates
  // it, or truncates the one there. A read-only file fails (File, code 5), even for an
  // administrator, and so does whatever at `path` is not a regular file (a link, dangling
  // or not, a FIFO, a device, a folder), which is never opened or waited for. This
  // default raises Error (File: not supported).
  virtual std::unique_ptr<WritableFile> OpenInPlace(const std::string& path, bool create);
  // Removes what is at `path` as Windows deletes a file: a link itself, never what it
  // leads to, or a regular file this user may write. False for anything else (a
  // read-only file, a folder, a FIFO) and when the removal fails. This default is Remove.
  virtual bool RemoveWritable(const std::string& path) noexcept { return Remove(path); }
  // Makes the regular file at `path` itself, never one a link leads to, writable by its
  // owner (on Windows: a plain archived file). Failures are ignored. This default does
  // nothing.
  virtual void MakeWritable(const std::string& path) noexcept { (void)path; }
  // Which file `path` names, links followed; unknown when it can't be told. This
  // default knows none.
  virtual FileIdentity Identify(const std::string& path) {
    (void)path;
    return {};
  }
  // Creates a new file beside `target` under a name no other file has, and gives its
  // path in `tempPath`. Used to write whole files before they replace `target`, whose
  // permissions it takes where there are any.
  virtual std::unique_ptr<WritableFile> CreateTemporary(const std::string& target,
                                                        std::string& tempPath) = 0;
  // Where a file that replaces `path` must go: a link, or a chain of them, is followed
  // to its end, so that the file it leads to is replaced and the link kept. Raises
  // Error (File) for a link that leads nowhere or can't be followed. This default takes
  // `path` as it is.
  virtual WriteTarget ResolveWriteTarget(const std::string& path) { return {path, false}; }
  // Opens the special file at `path` (ResolveWriteTarget) to write into it from the
  // start: Append only, WriteAt raises. A FIFO waits for its reader, as a shell's `>`
  // does. This default raises Error (File).
  virtual std::unique_ptr<WritableFile> OpenSpecial(const std::string& path);
  // A file of this process only, without a name where the system allows and gone once
  // it and `contents` are closed: written through the result, read back through
  // `contents`. For a whole file that must be complete before it goes where it can
  // only be written in order. This default raises Error (File).
  virtual std::unique_ptr<WritableFile> CreateScratch(std::unique_ptr<RandomAccessFile>& contents);
  // Replaces `to` with `from` in one step; the new name is on the disk when it returns.
  virtual void Rename(const std::string& from, const std::string& to) = 0;
  // Removes the temporary files that CreateTemporary made for `target` in runs that
  // have ended without removing them (killed ones); never one a live run still writes.
  // Does nothing where the system can't tell.
  virtual void RemoveStaleTemporaries(const std::string& target) noexcept { (void)target; }
  // The same step without waiting for the disk: for writing many files at once, where a
  // power cut costs a rerun, not an archive.
  virtual void RenameUnsynced(const std::string& from, const std::string& to) { Rename(from, to); }
  // Opens the folder at `path` (following links to it) for writing files into it.
  // Raises Error (File) when there is none. This default goes through the Env's own
  // calls by path, for an Env that has no folders of its own: its checks of a name and
  // its use can't be one step.
  virtual std::unique_ptr<Folder> OpenFolder(const std::string& path);
  // Removes a file; false when there was nothing to remove or it could not be removed.
  virtual bool Remove(const std::string& path) noexcept = 0;
  // The length of the file at `path`, or -1 when there is none.
  virtual std::int64_t FileLength(const std::string& path) = 0;
  // False only when the system says no file is at `path`: nothing there, a folder or
  // another kind of entry. Any other failure to look (an I/O error) leaves a file
  // possible, for a caller whose open that follows meets and reports it. This default
  // takes FileLength's word.
  virtual bool FileMayExist(const std::string& path) { return FileLength(path) >= 0; }
  // The entries of a folder, in no particular order.
  virtual std::vector<FolderItem> ListFolder(const std::string& path) = 0;
  // False when `path`, links followed, is no folder this process may enter: nothing is
  // there, not a folder, or one it may not search; and when the system can't tell. What
  // making it the current folder would answer, without doing so. This default, for an Env
  // in which every folder exists, gives true.
  virtual bool CanEnterFolder(const std::string& path) {
    (void)path;
    return true;
  }
  // `path` made absolute against the current folder at the time of the call, with ".",
  // ".." and repeated delimiters collapsed by the text alone (links are not followed): a
  // path that keeps its meaning whatever is looked up through it. Raises Error (File)
  // when the current folder can't be told. This default gives `path` as it is.
  virtual std::string FullPath(const std::string& path) { return path; }
  // The path that names, from the current folder, what `path` names from the folder
  // `folder`: `path` joined to `folder`, unless it stands on its own. This default
  // takes "/" for the delimiter.
  virtual std::string PathFrom(const std::string& folder, const std::string& path);
  // The part of `path` after its folder: after its last delimiter, and on Windows after
  // a drive's ':' too ("C:a.zra"). What comes before it, delimiter included, is the
  // folder. This default takes "/" for the delimiter.
  virtual std::string NameInPath(const std::string& path);
  // Negative, zero or positive as `a` sorts before, with or after `b` in the user's
  // collation with case ignored; names equal that way compare by their bytes.
  virtual int CompareNames(const std::string& a, const std::string& b) = 0;
  // Sorts `names` into CompareNames' order. This default compares pairs; an Env may
  // weigh each name once instead, for folders of many thousand names.
  virtual void SortNames(std::vector<std::string>& names);
  // The processors this process may run on.
  virtual unsigned ProcessorCount() = 0;
  // Waits until no other process holds the turn at changing the regular file at `path`
  // (a link followed), calling `waiting` once first when one does, and gives this
  // process's turn: programs that change the same archive take turns, each from before
  // it reads the archive until its new one has taken the old one's place, so that none
  // writes over an edit it never saw. Readers never wait. A file that took the path's
  // place meanwhile is waited for in turn. Null where there is no regular file at
  // `path` or the system has no such locks; this default gives null.
  virtual std::unique_ptr<EditTurn> TakeEditTurn(const std::string& path,
                                                 const std::function<void()>& waiting) {
    (void)path;
    (void)waiting;
    return nullptr;
  }

  // The operating system's file system. Lives as long as the process.
  static Env& Default();
};

// Removes every temporary file that the system's Env (Env::Default) made under a name
// and has not yet renamed or removed: for a handler of SIGINT or SIGTERM, before the
// signal's default action ends the process. Async-signal-safe: it takes no lock and
// allocates nothing. On Windows, for a console control handler: the files still open are
// removed by the system as the process ends, and no temporary is kept after this.
void RemoveTemporariesInFlight() noexcept;

// A file system held in memory: paths are plain strings, "/" separates folders, and
// every folder exists. For tests, and for callers that build archives in memory.
std::unique_ptr<Env> NewMemoryEnv();

// The operating system's file system as a new object that can be told to do without
// some of the system's features, as on file systems that lack them (NFS, SMB, vfat),
// so that a test can take the ways round them on any disk.
struct SystemEnvOptions {
  bool unnamedFiles = true;     // files created without a name, linked when complete
  bool renameNoReplace = true;  // a rename that refuses to replace, in one step
};
std::unique_ptr<Env> NewSystemEnv(const SystemEnvOptions& options);

}  // namespace zra
