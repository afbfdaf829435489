// Test support for the gallery: image files of every decoded format built byte by byte
// (BMP, TGA and JPEG by the image tests' fixtures), and the archives the gallery's tests
// serve.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace view_fixture {

struct Rgba {
  std::uint8_t r = 0, g = 0, b = 0, a = 255;
};
using Pixels = std::function<Rgba(std::uint32_t x, std::uint32_t y)>;

// BMP: BITMAPINFOHEADER, 24 bits, rows bottom-up padded to 4 bytes.
std::string Bmp24(std::uint32_t width, std::uint32_t height, const Pixels& pixel);
// TGA: uncompressed true colour, 32 bits with 8 alpha bits, origin top-left.
std::string Tga32(std::uint32_t width, std::uint32_t height, const Pixels& pixel);
// JPEG at quality 90.
std::string Jpeg(std::uint32_t width, std::uint32_t height, const Pixels& pixel);
// DDS, one mip level: uncompressed A8R8G8B8.
std::string DdsRgba32(std::uint32_t width, std::uint32_t height, const Pixels& pixel);
// DDS, one mip level: DXT1 (dxt5 false) or DXT5, every 4x4 block one solid colour, the
// pixel at the block's top-left corner (width and height multiples of 4).
std::string DdsBlocks(std::uint32_t width, std::uint32_t height, const Pixels& pixel, bool dxt5);
// A DDS cube map header with six DXT1 faces: its facts are read, it is not decoded.
std::string DdsCubeMap(std::uint32_t side);

// Pleasant patterns for the screenshots: bricks, sky, a soft orb on transparency, ...
Pixels Pattern(int which, std::uint32_t size);

// One entry of a fixture archive, in the archive's order.
struct FixtureEntry {
  std::string name;
  std::int32_t kind = 0;
  std::string content;
  bool image = false;    // a preview is expected
  bool damaged = false;  // an image the decoder must refuse
};

// The gallery's own fixture: images of each format (with and without alpha), a cube
// map, a damaged bitmap, and two entries that are not images.
std::vector<FixtureEntry> GalleryEntries();

// Writes `entries` as an archive at `path` through libzra. Throws on failure.
void WriteFixture(const std::string& path, const std::vector<FixtureEntry>& entries);

// Writes an archive of `count` entries at `path`: textures of 128 to 512 pixels in every
// format, and one in ten not an image. They share a few hundred distinct payloads, so
// the file stays small while every entry still costs its own decoding.
void WriteLargeFixture(const std::string& path, std::uint32_t count);

}  // namespace view_fixture
