// Lists an archive through the installed library: one line per entry with its size,
// packed size and name.
//
//   list ARCHIVE
#include <cstdio>
#include <exception>

#include <zra/env.h>
#include <zra/error.h>
#include <zra/reader.h>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s ARCHIVE\n", argv[0]);
    return 2;
  }
  try {
    const zra::Reader archive = zra::Reader::Open(zra::Env::Default(), argv[1]);
    for (const zra::Entry& entry : archive.entries()) {
      std::printf("%10d %10d %s%s\n", entry.size, entry.packedSize, entry.name().c_str(),
                  entry.stored() ? " (stored)" : "");
    }
    std::printf("%zu entries\n", archive.entries().size());
  } catch (const zra::Error& e) {
    std::fprintf(stderr, "%s: %s\n", argv[1], e.what());
    return 1;
  }
  return 0;
}
