#include <cinttypes>
#include <cstdio>
#include <string>
#include <utility>

#include "platform/console.h"
#include "platform/failure.h"
#include "platform/files.h"
#include "unpacker.h"
#include "zra/format.h"

namespace unpacker {
namespace {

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

std::string ListingLine(const zra::DirEntry& entry, std::int64_t dataStart) {
  std::string name = zra::NameText(entry);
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
  zra::HeaderBytes header;
  file.Read(header.data(), static_cast<std::int64_t>(header.size()));
  run.header = zra::DecodeHeader(header.data());
  if (!zra::DirectoryFits(run.header.EntryCount)) throw platform::RangeFailure();
  run.DataStart = zra::DataStart(run.header.EntryCount);
  // A count the file can't hold fails as its read would, before memory is reserved.
  if (!zra::FileHoldsDirectory(run.header.EntryCount, file.Size())) {
    throw platform::FileFailure(100);
  }
  run.directory.clear();
  run.directory.reserve(run.header.EntryCount);
  zra::ReadDirectoryBlocks(
      run.header.EntryCount,
      [&file](std::uint8_t* buffer, std::size_t length) {
        file.Read(buffer, static_cast<std::int64_t>(length));
      },
      [&run](const zra::DirEntry& entry) { run.directory.push_back(entry); });
  file.Close();
}

void ListArchive(UnpackRun& run) {
  ReadDirectory(run);
  if (run.directory.empty()) return;
  platform::WriteLine("Start = " + std::to_string(run.DataStart));
  platform::WriteLine();
  for (const zra::DirEntry& entry : run.directory) {
    platform::WriteLine(ListingLine(entry, run.DataStart));
  }
}

}  // namespace unpacker
