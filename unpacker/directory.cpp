#include <cinttypes>
#include <cstdio>
#include <string>
#include <utility>

#include "platform/console.h"
#include "unpacker.h"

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

// The position column is the data area's start plus Offset in 64 bits, whatever
// position extraction reads the payload at.
std::string ListingLine(const zra::Entry& entry, std::int64_t dataStart) {
  std::string name = entry.storedName;
  if (platform::OutputIsTerminal()) name = ShownOnTerminal(std::move(name));
  char numbers[96];
  std::snprintf(numbers, sizeof numbers, " %8" PRId64 " %8d %8d %-2d",
                dataStart + static_cast<std::int64_t>(entry.offset), entry.size, entry.packedSize,
                entry.kind);
  return platform::StoredTextForOutput(name, kNameColumns) + numbers;
}

}  // namespace

zra::Reader OpenArchive(const UnpackRun& run) {
  zra::OpenOptions options;
  options.validation = zra::Validation::DirectoryOnly;
  options.positions = zra::Positions::Wrapped32;
  options.forUpdate = true;
  return zra::Reader::Open(*run.env, run.archivePath, options);
}

void ListArchive(const UnpackRun& run) {
  const zra::Reader reader = OpenArchive(run);
  if (reader.entries().empty()) return;
  platform::WriteLine("Start = " + std::to_string(reader.dataStart()));
  platform::WriteLine();
  for (const zra::Entry& entry : reader.entries()) {
    platform::WriteLine(ListingLine(entry, reader.dataStart()));
  }
}

}  // namespace unpacker
