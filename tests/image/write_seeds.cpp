// Writes the seed corpus of the image fuzz target: small files of every variant the
// decoders take, each after the byte that names its hint (0 none, 1 BMP, 2 TGA, 3 JPEG,
// 4 DDS; a PNG after 0). The seeds are committed; run this again only to change them. Beside them,
// jpeg_bad_entropy is a damaged file kept from fuzzing (its coded data made stb_image
// shift past 31 bits).
//
// Usage: image_seeds DIR
#include <cstdio>
#include <fstream>
#include <string>

#include "fixtures.h"

using namespace image_fixtures;

namespace {

void Write(const std::string& folder, const std::string& name, int hint, const Bytes& file) {
  std::ofstream out(folder + "/" + name, std::ios::binary);
  out.put(static_cast<char>(hint));
  out.write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: image_seeds DIR\n");
    return 2;
  }
  const std::string dir = argv[1];
  const Image picture = Colourful(9, 7, 3, true);
  const Image flat = MakeImage(12, 4, [](std::uint32_t x, std::uint32_t) {
    return Rgba{static_cast<std::uint8_t>(x < 6 ? 200 : 20), 90, 40, 255};
  });
  Write(dir, "bmp24", 1, BmpFile(picture, 24));
  Write(dir, "bmp32_top_down", 1, BmpFile(picture, 32, true));
  Write(dir, "tga24_bottom_left", 2, TgaFile(picture, {2, 24, 0x00}));
  Write(dir, "tga32_top_right", 2, TgaFile(picture, {2, 32, 0x30}));
  Write(dir, "tga16_rle", 2, TgaFile(flat, {10, 16, 0x20}));
  Write(dir, "tga32_rle_footer", 0, TgaFile(flat, {10, 32, 0x10, true}));
  Write(dir, "tga_grey8", 2, TgaFile(picture, {3, 8, 0x20}));
  Write(dir, "tga_grey16_rle", 2, TgaFile(flat, {11, 16, 0x00}));
  Write(dir, "tga_mapped_rle", 2, TgaFile(flat, {9, 8, 0x20}));
  Write(dir, "jpeg_colour", 3, JpegFile(flat, 75));
  Write(dir, "jpeg_unhinted", 0, JpegFile(picture, 40));
  Write(dir, "dds_dxt1", 4, DdsCompressed(picture, "DXT1"));
  Write(dir, "dds_dxt3", 4, DdsCompressed(picture, "DXT3"));
  Write(dir, "dds_dxt5", 0, DdsCompressed(picture, "DXT5"));
  Write(dir, "dds_rgba32", 4, DdsMasked(picture, 0x41, 32, 0xFF0000, 0xFF00, 0xFF, 0xFF000000));
  Write(dir, "dds_rgb565", 4, DdsMasked(picture, 0x40, 16, 0xF800, 0x07E0, 0x001F, 0));
  Write(dir, "dds_l8", 4, DdsMasked(picture, 0x20000, 8, 0xFF, 0, 0, 0));
  // A picture as zra add takes it, encoded like DXT originals.
  Write(dir, "png_rgba", 0, zra::image::EncodePng(picture, 1, true));
  DdsHeaderFields cube;
  cube.caps2 = 0xFE00;
  cube.mipCount = 3;
  Write(dir, "dds_cube_map", 4, DdsHeader(cube));
  return 0;
}
