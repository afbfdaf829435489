#include <cinttypes>
#include <cstdio>

#include "platform/console.h"
#include "platform/failure.h"
#include "platform/files.h"
#include "platform/text.h"
#include "unpacker/unpacker.h"

namespace unpacker {
namespace {

// The directory is read in blocks of this many entries, so memory follows the bytes
// the file really holds.
constexpr std::size_t kEntriesPerRead = 4096;

std::string ListingLine(const archive::DirEntry& entry, std::int64_t dataStart) {
  std::string name = platform::Cp1252ToUtf8(archive::NameText(entry));
  // Padded to 32 characters, not bytes.
  std::size_t length = platform::Utf8Length(name);
  if (length < 32) name.append(32 - length, ' ');
  char numbers[96];
  std::snprintf(numbers, sizeof numbers, " %8" PRId64 " %8d %8d %-2d",
                dataStart + static_cast<std::int64_t>(entry.Offset), entry.Size, entry.PackedSize,
                entry.Kind);
  return name + numbers;
}

}  // namespace

void ReadDirectory(UnpackRun& run) {
  platform::File file = platform::OpenExisting(run.archivePath);
  archive::HeaderBytes header;
  file.Read(header.data(), static_cast<std::int64_t>(header.size()));
  run.header = archive::DecodeHeader(header.data());

  const std::uint64_t count = run.header.EntryCount;
  if (count * archive::kEntrySize > static_cast<std::uint64_t>(INT32_MAX)) {
    throw platform::RangeFailure();
  }
  run.DataStart = archive::DataStart(run.header.EntryCount);
  // A count the file can't hold fails as its read would, before memory is reserved.
  if (file.Size() < run.DataStart) throw platform::FileFailure(100);
  // Checked above to fit 32 bits, so it fits size_t on a 32-bit build too.
  const auto entries = static_cast<std::size_t>(count);
  run.directory.clear();
  run.directory.reserve(entries);
  std::vector<std::uint8_t> block(std::min<std::size_t>(entries, kEntriesPerRead) *
                                  archive::kEntrySize);
  for (std::size_t done = 0; done < entries;) {
    std::size_t n = std::min<std::size_t>(entries - done, kEntriesPerRead);
    file.Read(block.data(), static_cast<std::int64_t>(n * archive::kEntrySize));
    for (std::size_t i = 0; i < n; ++i) {
      run.directory.push_back(archive::DecodeEntry(block.data() + i * archive::kEntrySize));
    }
    done += n;
  }
  file.Close();
}

void ListArchive(UnpackRun& run) {
  ReadDirectory(run);
  if (run.directory.empty()) return;
  platform::WriteLine("Start = " + std::to_string(run.DataStart));
  platform::WriteLine();
  for (const archive::DirEntry& entry : run.directory) {
    platform::WriteLine(ListingLine(entry, run.DataStart));
  }
}

}  // namespace unpacker
