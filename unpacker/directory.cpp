#include <cinttypes>
#include <cstdio>
#include <string>
#include <utility>

#include "platform/console.h"
#include "platform/failure.h"
#include "platform/files.h"
#include "unpacker/unpacker.h"

namespace unpacker {
namespace {

// The directory is read in blocks of this many entries, so memory follows the bytes
// the file really holds.
constexpr std::size_t kEntriesPerRead = 4096;

// The listing's name column: names are left-aligned in this many characters.
constexpr std::size_t kNameColumns = 32;

// A person's terminal acts on control bytes: an escape sequence in a name could
// recolour or rewrite the screen, and a line feed forge listing rows. They show as '?'
// there; redirected output keeps the stored bytes for the scripts that read it.
std::string ShownOnTerminal(std::string name) {
  for (char& c : name) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) c = '?';
  }
  return name;
}

std::string ListingLine(const archive::DirEntry& entry, std::int64_t dataStart) {
  std::string name = archive::NameText(entry);
  if (platform::OutputIsTerminal()) name = ShownOnTerminal(std::move(name));
  char numbers[96];
  std::snprintf(numbers, sizeof numbers, " %8" PRId64 " %8d %8d %-2d",
                dataStart + static_cast<std::int64_t>(entry.Offset), entry.Size, entry.PackedSize,
                entry.Kind);
  return platform::StoredTextForOutput(name, kNameColumns) + numbers;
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
