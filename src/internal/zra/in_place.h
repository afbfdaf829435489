// Writing an archive in place, as ZraPack does: not installed, since a library user
// has WriteArchive, which never leaves a half-written archive behind.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "zra/env.h"
#include "zra/format.h"
#include "zra/writer.h"

namespace zra {

// An archive written in place over the file at a path, in steps that its caller runs
// and reports one by one, as ZraPack writes: the front with names and kinds only, each
// payload at its position, then the front again. The file is never truncated: a
// read-only one is written over, and an older, longer file's bytes past the new archive
// stay, counted in DataSize as the file's length gives it. Nothing is written through a
// link or into a special file (Env::OpenInPlace). WriteArchive is the safe way.
class InPlaceArchive {
 public:
  // `directory` holds each entry's name and kind; Append fills in the rest.
  InPlaceArchive(Env& env, std::string path, std::vector<DirEntry> directory);

  // Writes the header as it stands, the directory, then the header again once DataSize
  // is set from the file's length, into the file opened for this alone (created when
  // none may be there) and closed. A data phase still open is ended first, its file
  // closed as it stands. Raises Error (File) and std::bad_alloc.
  void WriteFront();
  // Makes the file writable and opens it for the payloads, placed at the data area's
  // start. Raises Error (File).
  void OpenData();
  // Writes `packed` as entry `index`'s payload after those written so far and completes
  // the entry. False, the entry left as it was, when the payload would carry the archive
  // past the format's range or its write fails.
  bool Append(std::size_t index, const PackedPayload& packed);
  // Sets DataSize from the file's length and closes the file. Raises Error (File).
  void CloseData();

 private:
  Env& env_;
  const std::string path_;
  std::vector<DirEntry> directory_;
  ArchiveHeader header_;
  const std::int64_t dataStart_;
  std::int64_t position_;  // where the next payload goes
  std::unique_ptr<WritableFile> data_;
};

}  // namespace zra
