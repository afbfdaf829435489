// Writes the gallery's fixture archive, or with a count an archive of that many
// textures for timing the gallery on a large archive.
//
// Usage: zra_view_fixture OUT.zra [COUNT]
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include "fixture_images.h"

int main(int argc, char** argv) {
  if (argc != 2 && argc != 3) {
    std::fprintf(stderr, "usage: zra_view_fixture OUT.zra [COUNT]\n");
    return 2;
  }
  try {
    if (argc == 2) {
      view_fixture::WriteFixture(argv[1], view_fixture::GalleryEntries());
    } else {
      view_fixture::WriteLargeFixture(argv[1], static_cast<std::uint32_t>(std::stoul(argv[2])));
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "zra_view_fixture: %s\n", e.what());
    return 1;
  }
  return 0;
}
