/*
 * Builds test image files as byte strings and packs them into archives. A pattern function gives
 * the colour of a pixel, an encoder samples it over the width and height it is given, and the
 * resulting string becomes the content of an archive entry. BMP, TGA and JPEG go through the image
 * tests' fixtures, while DDS headers and blocks are put together here. The small archive is
 * written by the library from a list of entries; the large one packs its payloads once, lets many
 * directory entries point at the same bytes and writes the file itself.
 */
#include "fixture_images.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "fixtures.h"
#include "zra/env.h"
#include "zra/format.h"
#include "zra/writer.h"

namespace view_fixture {
namespace {

// Appends the low 16 bits, low byte first whatever the machine's byte order; higher bits are
// dropped, so Put32 masks or shifts each half before passing it.
void Put16(std::string& out, std::uint32_t value) {
  out += static_cast<char>(value & 0xFF);
  out += static_cast<char>((value >> 8) & 0xFF);
}
void Put32(std::string& out, std::uint32_t value) {
  Put16(out, value & 0xFFFF);
  Put16(out, value >> 16);
}

// Keeps the top 5, 6 and 5 bits, with red highest: {255, 128, 0} gives 31 << 11 plus 32 << 5,
// which is 0xFC00.
std::uint32_t Rgb565(Rgba c) {
  return ((c.r >> 3u) << 11u) | ((c.g >> 2u) << 5u) | (c.b >> 3u);
}

// The 128 bytes before a DDS file's data: the magic and the 124-byte header.
std::string DdsHeader(std::uint32_t width, std::uint32_t height, std::uint32_t pfFlags,
                      const char* fourCc, std::uint32_t bits, std::uint32_t caps2) {
  // A null fourCc selects uncompressed pixels with masks; otherwise exactly four characters are
  // read from it. Both ways append the same number of bytes, so every later field keeps its offset
  // and the pixel data starts at byte 128.
  std::string h = "DDS ";
  Put32(h, 124);       // size of the header
  Put32(h, 0x1007);    // flags: caps, height, width, pixel format
  // Height comes before width in this header, the reverse of the parameter order.
  Put32(h, height);    // height
  Put32(h, width);     // width
  Put32(h, 0);         // pitch or linear size, unused
  Put32(h, 0);         // depth
  Put32(h, 0);         // mip map count (flag not set: one level)
  h.append(44, '\0');  // reserved
  Put32(h, 32);        // pixel format: its size
  Put32(h, pfFlags);   // pixel format flags
  h.append(fourCc != nullptr ? std::string(fourCc, 4) : std::string(4, '\0'));
  Put32(h, bits);                                // bits per pixel
  Put32(h, fourCc != nullptr ? 0 : 0x00FF0000);  // red mask
  Put32(h, fourCc != nullptr ? 0 : 0x0000FF00);  // green mask
  Put32(h, fourCc != nullptr ? 0 : 0x000000FF);  // blue mask
  Put32(h, fourCc != nullptr ? 0 : 0xFF000000);  // alpha mask
  Put32(h, caps2 != 0 ? 0x1008 : 0x1000);        // caps: texture (and complex)
  Put32(h, caps2);                               // caps2: cube map faces
  h.append(12, '\0');                            // caps3, caps4, reserved
  return h;
}

// The bounds are applied before the cast because converting a double outside the byte's range is
// undefined. The patterns rely on this and let their sums run below 0 or past 255. Fractions are
// cut off, not rounded.
std::uint8_t Clamp(double value) {
  return static_cast<std::uint8_t>(std::clamp(value, 0.0, 255.0));
}

// A small fixed hash for noise that is the same on every run.
double Noise(std::uint32_t x, std::uint32_t y, std::uint32_t seed) {
  // The arithmetic must stay unsigned: the products overflow, which wraps for unsigned integers
  // but is undefined for signed ones. The result runs from 0 to 1, both included.
  std::uint32_t h = x * 374761393u + y * 668265263u + seed * 2246822519u;
  h = (h ^ (h >> 13)) * 1274126177u;
  return static_cast<double>((h ^ (h >> 16)) & 0xFFFF) / 65535.0;
}

// The pixels as an image of the image tests' fixtures, which write the files.
image_fixtures::Image ImageOf(std::uint32_t width, std::uint32_t height, const Pixels& pixel) {
  return image_fixtures::MakeImage(width, height, [&](std::uint32_t x, std::uint32_t y) {
    const Rgba c = pixel(x, y);
    return image_fixtures::Rgba{c.r, c.g, c.b, c.a};
  });
}

// Copies by range, so zero bytes inside an image don't end the string.
std::string Text(const image_fixtures::Bytes& bytes) {
  return std::string(bytes.begin(), bytes.end());
}

zra::Bytes ToBytes(const std::string& text) {
  return zra::Bytes(text.begin(), text.end());
}

}  // namespace

std::string Bmp24(std::uint32_t width, std::uint32_t height, const Pixels& pixel) {
  return Text(image_fixtures::BmpFile(ImageOf(width, height, pixel), 24));
}

std::string Tga32(std::uint32_t width, std::uint32_t height, const Pixels& pixel) {
  image_fixtures::TgaOptions options;
  options.imageType = 2;
  options.bits = 32;
  options.origin = 0x20;  // top-left
  return Text(image_fixtures::TgaFile(ImageOf(width, height, pixel), options));
}

std::string Jpeg(std::uint32_t width, std::uint32_t height, const Pixels& pixel) {
  return Text(image_fixtures::JpegFile(ImageOf(width, height, pixel), 90));
}

std::string DdsRgba32(std::uint32_t width, std::uint32_t height, const Pixels& pixel) {
  // The bit count and the null fourCc must agree with the loop below, which writes four bytes a
  // pixel, top row first and without padding.
  std::string out = DdsHeader(width, height, 0x41, nullptr, 32, 0);  // RGB | alpha pixels
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      const Rgba c = pixel(x, y);
      // Alpha goes in the top byte to match the header's masks. Put32 then writes blue first: {1,
      // 2, 3, 255} becomes 0xFF010203, stored as 03 02 01 FF.
      Put32(out, (std::uint32_t{c.a} << 24) | (std::uint32_t{c.r} << 16) |
                     (std::uint32_t{c.g} << 8) | c.b);
    }
  }
  return out;
}

std::string DdsBlocks(std::uint32_t width, std::uint32_t height, const Pixels& pixel, bool dxt5) {
  std::string out = DdsHeader(width, height, 0x4, dxt5 ? "DXT5" : "DXT1", 0, 0);
  // Each step writes one block of 8 bytes for DXT1 or 16 for DXT5, so 64x64 in DXT5 gives 256
  // blocks and 4096 bytes. In DXT1 the pattern's alpha is ignored.
  for (std::uint32_t by = 0; by < height; by += 4) {
    for (std::uint32_t bx = 0; bx < width; bx += 4) {
      const Rgba c = pixel(bx, by);
      if (dxt5) {
        // The alpha half of a DXT5 block must come before its colour half. Alpha keeps all 8 bits,
        // while the colour is cut to 565.
        out += static_cast<char>(c.a);  // alpha 0
        out += static_cast<char>(c.a);  // alpha 1
        out.append(6, '\0');            // every pixel alpha 0
      }
      // Colour 0 above colour 1 would make DXT1 four-colour; equal colours with index 0
      // give colour 0 in either mode.
      Put16(out, Rgb565(c));
      Put16(out, Rgb565(c));
      Put32(out, 0);
    }
  }
  return out;
}

std::string DdsCubeMap(std::uint32_t side) {
  std::string out = DdsHeader(side, side, 0x4, "DXT1", 0, 0xFE00);  // cube map, all faces
  // Six faces of 8-byte blocks, all one filler byte: a side of 16 gives 4 * 4 * 8 * 6 = 768 bytes.
  // The division rounds down, so the side should be a multiple of 4.
  out.append(std::size_t{side / 4} * (side / 4) * 8 * 6, '\x55');
  return out;
}

// The returned functions capture the scale by value, so they stay valid after this call. The size
// must be above zero; it sets the scale of the drawing and does not limit the coordinates, so an
// image need not be square.
Pixels Pattern(int which, std::uint32_t size) {
  const double s = static_cast<double>(size);
  switch (which % 8) {
    case 0:  // bricks
      return [s](std::uint32_t x, std::uint32_t y) {
        const double bw = s / 4, bh = s / 8;
        // At size 128 a brick is 32 by 16 pixels and odd rows move by half a brick: y = 20 is in
        // row 1, shifted by 16. The joints are then 3 pixels wide.
        const auto row = static_cast<std::uint32_t>(y / bh);
        const double shift = (row % 2) * bw / 2;
        const double u = std::fmod(x + shift, bw), v = std::fmod(y, bh);
        if (u < s / 64 + 1 || v < s / 64 + 1) return Rgba{196, 190, 178, 255};
        // Grain shared by 2x2 pixels adds up to 30, and a value shared by the whole brick adds up
        // to 40, so neighbouring bricks differ in tone.
        const double n = Noise(x / 2, y / 2, 1) * 30 +
                         Noise(static_cast<std::uint32_t>((x + shift) / bw), row, 2) * 40;
        return Rgba{Clamp(150 + n), Clamp(62 + n / 2), Clamp(44 + n / 3), 255};
      };
    case 1:  // sky
      return [s](std::uint32_t x, std::uint32_t y) {
        const double t = y / s;
        const double cloud = std::max(
            0.0, std::sin(x / s * 9 + std::sin(y / s * 7) * 2) * std::sin(y / s * 5) - 0.4);
        return Rgba{Clamp(70 + 120 * t + cloud * 260), Clamp(130 + 90 * t + cloud * 220),
                    Clamp(230 - 20 * t + cloud * 60), 255};
      };
    case 2:  // a soft orb on transparency
      return [s](std::uint32_t x, std::uint32_t y) {
        const double dx = (x + 0.5) / s - 0.5, dy = (y + 0.5) / s - 0.5;
        // The distance is 0 at the centre and 1 at the middle of each edge. Alpha is full up to
        // 0.75, fades to 0 at 1, and is negative in the corners, where Clamp makes it 0.
        const double d = std::sqrt(dx * dx + dy * dy) * 2;
        const double light = std::max(0.0, 1 - std::hypot(dx + 0.15, dy + 0.15) * 2.2);
        return Rgba{Clamp(255 * light + 60), Clamp(200 * light + 120), Clamp(90 * light + 230),
                    Clamp((1 - d) * 4 * 255)};
      };
    case 3:  // grass
      return [](std::uint32_t x, std::uint32_t y) {
        // The size is not used here, so the grass has the same grain in every image.
        const double n = Noise(x, y, 3), m = Noise(x / 4, y / 4, 4);
        return Rgba{Clamp(40 + 40 * n), Clamp(110 + 70 * m + 40 * n), Clamp(30 + 20 * n), 255};
      };
    case 4:  // plasma
      return [s](std::uint32_t x, std::uint32_t y) {
        // The image spans about one full turn in each direction, and the three channels are
        // shifted by about a third of a turn from each other.
        const double u = x / s * 6.283, v = y / s * 6.283;
        const double p =
            std::sin(u * 2) + std::sin(v * 3 + u) + std::sin(std::hypot(u - 3, v - 3) * 2);
        return Rgba{Clamp(128 + 127 * std::sin(p)), Clamp(128 + 127 * std::sin(p + 2.1)),
                    Clamp(128 + 127 * std::sin(p + 4.2)), 255};
      };
    case 5:  // wood
      return [s](std::uint32_t x, std::uint32_t y) {
        // Rings lie around a point left of the centre; shrinking the vertical distance stretches
        // them into upright grain, and the noise makes them uneven.
        const double r =
            std::hypot(x - s * 0.2, (y - s * 0.5) * 0.35) / s * 40 + Noise(x / 8, y, 5) * 1.5;
        const double ring = 0.5 + 0.5 * std::sin(r);
        return Rgba{Clamp(140 + 60 * ring), Clamp(90 + 40 * ring), Clamp(45 + 20 * ring), 255};
      };
    case 6:  // glass tiles, half transparent
      return [s](std::uint32_t x, std::uint32_t y) {
        // Four tiles a side. At size 64 a tile is 16 pixels, a whole number of 4x4 blocks, so
        // DdsBlocks keeps the tile edges exact.
        const auto cx = static_cast<std::uint32_t>(x / (s / 4)),
                   cy = static_cast<std::uint32_t>(y / (s / 4));
        const bool dark = (cx + cy) % 2 == 0;
        return Rgba{static_cast<std::uint8_t>(dark ? 40 : 120),
                    static_cast<std::uint8_t>(dark ? 160 : 220),
                    static_cast<std::uint8_t>(dark ? 200 : 255),
                    static_cast<std::uint8_t>(dark ? 230 : 90)};
      };
    default:  // metal plate with rivets
      return [s](std::uint32_t x, std::uint32_t y) {
        const double n = Noise(x, y / 6, 7) * 25;
        // Coordinates are measured from the centre of one of 2x2 plates, and the absolute values
        // below fold its quarters together, so one test draws four rivets. At size 128 they sit
        // about 23 pixels from the centre on each axis.
        const double rx = std::fmod(x, s / 2) - s / 4, ry = std::fmod(y, s / 2) - s / 4;
        const bool rivet =
            std::hypot(std::fabs(rx) - s / 5.5, std::fabs(ry) - s / 5.5) < s / 40 + 1;
        const double base = rivet ? 200 : 120 + n;
        return Rgba{Clamp(base), Clamp(base + 6), Clamp(base + 14), 255};
      };
  }
}

// The tests address entries by position: index 3 must stay a non-image and 13 must stay past the
// end. Adding, removing or moving an entry means changing them too.
std::vector<FixtureEntry> GalleryEntries() {
  const auto kind = [](zra::FileKind k) { return static_cast<std::int32_t>(k); };
  std::vector<FixtureEntry> entries;
  const auto add = [&](std::string name, zra::FileKind k, std::string content, bool image,
                       bool damaged = false) {
    entries.push_back({std::move(name), kind(k), std::move(content), image, damaged});
  };
  // In the packer's order: bitmaps, models, Targa, animations, JPEG, DDS.
  add("BRICK_WALL.BMP", zra::FileKind::Bmp, Bmp24(128, 128, Pattern(0, 128)), true);
  std::string broken = Bmp24(64, 64, Pattern(3, 64));
  // The header stays whole and still promises 64 rows of 192 bytes, but 1000 bytes hold only five
  // rows and part of a sixth.
  broken.resize(54 + 1000);  // the pixel rows cut short
  add("BROKEN.BMP", zra::FileKind::Bmp, broken, true, true);
  add("SKY_DAY.BMP", zra::FileKind::Bmp, Bmp24(200, 120, Pattern(1, 200)), true);
  add("HERO.ZMD", zra::FileKind::Zmd, std::string("ZMD1") + std::string(3000, '\x07'), false);
  add("GRASS.TGA", zra::FileKind::Tga, Tga32(96, 96, Pattern(3, 96)), true);
  add("ORB_GLOW.TGA", zra::FileKind::Tga, Tga32(128, 128, Pattern(2, 128)), true);
  add("HERO_WALK.ANM", zra::FileKind::AnmMag, std::string(777, '\x11'), false);
  add("PLASMA.JPG", zra::FileKind::Jpg, Jpeg(160, 120, Pattern(4, 160)), true);
  add("WOOD_FLOOR.JPG", zra::FileKind::Jpg, Jpeg(128, 128, Pattern(5, 128)), true);
  add("GLASS_TILES.DDS", zra::FileKind::Dds, DdsBlocks(64, 64, Pattern(6, 64), true), true);
  add("METAL_PLATE.DDS", zra::FileKind::Dds, DdsBlocks(128, 128, Pattern(7, 128), false), true);
  add("ORB_RGBA.DDS", zra::FileKind::Dds, DdsRgba32(64, 64, Pattern(2, 64)), true);
  // Marked damaged although nothing is cut: a cube map is not decoded, so the tests expect the
  // same refusal as for a broken image.
  add("SKYBOX.DDS", zra::FileKind::Dds, DdsCubeMap(16), true, true);
  return entries;
}

void WriteFixture(const std::string& path, const std::vector<FixtureEntry>& entries) {
  std::vector<zra::NewEntry> list;
  list.reserve(entries.size());
  // Order is kept, so an entry's index in the list is its index in the archive. The image and
  // damaged flags are not written; they only tell the tests what to expect.
  for (const FixtureEntry& e : entries)
    list.push_back(zra::NewEntry::FromBytes(e.name, e.kind, ToBytes(e.content)));
  zra::WriteArchive(zra::Env::Default(), path, list);
}

void WriteLargeFixture(const std::string& path, std::uint32_t count) {
  // Distinct payloads, packed once each.
  struct Payload {
    zra::PackedPayload packed;
    std::int32_t kind;
    const char* extension;
    // Counted from the start of the data, not of the file, and known only once the payloads before
    // it are packed.
    std::int32_t offset = 0;
  };
  std::vector<Payload> payloads;
  constexpr std::uint32_t kSizes[] = {128, 256, 256, 512};
  for (int i = 0; i < 160; ++i) {
    const std::uint32_t size = kSizes[i % 4];
    const Pixels pixel = Pattern(i, size);
    std::string content;
    zra::FileKind kind{};
    const char* extension = "";
    // Content, kind and extension are set together so that an entry's name and kind agree with its
    // bytes.
    switch (i % 5) {
      case 0:
        content = Bmp24(size, size, pixel);
        kind = zra::FileKind::Bmp;
        extension = ".BMP";
        break;
      case 1:
        content = Tga32(size, size, pixel);
        kind = zra::FileKind::Tga;
        extension = ".TGA";
        break;
      case 2:
        content = Jpeg(size, size, pixel);
        kind = zra::FileKind::Jpg;
        extension = ".JPG";
        break;
      case 3:
        content = DdsBlocks(size, size, pixel, false);
        kind = zra::FileKind::Dds;
        extension = ".DDS";
        break;
      default:
        content = DdsBlocks(size, size, pixel, true);
        kind = zra::FileKind::Dds;
        extension = ".DDS";
        break;
    }
    payloads.push_back(
        {zra::PackContent(reinterpret_cast<const std::uint8_t*>(content.data()), content.size()),
         static_cast<std::int32_t>(kind), extension});
  }
  const std::string model = std::string("ZMD1") + std::string(20000, '\x07');
  payloads.push_back(
      {zra::PackContent(reinterpret_cast<const std::uint8_t*>(model.data()), model.size()),
       static_cast<std::int32_t>(zra::FileKind::Zmd), ".ZMD"});

  std::int64_t dataSize = 0;
  // Offsets are a running sum in list order: packed sizes of 100 and 40 give offsets 0 and 100 and
  // a total of 140. The write loop below must use the same order, and the total must fit in 32
  // signed bits.
  for (Payload& p : payloads) {
    p.offset = static_cast<std::int32_t>(dataSize);
    dataSize += static_cast<std::int64_t>(p.packed.payload.size());
  }
  std::vector<zra::DirEntry> directory;
  directory.reserve(count);
  for (std::uint32_t i = 0; i < count; ++i) {
    // The last payload is the model, taken by every tenth entry. The others step by 7 through the
    // textures, so neighbours differ in format: entries 0, 1 and 2 take payloads 0, 7 and 14.
    // Widening first keeps the product from wrapping.
    const Payload& p =
        i % 10 == 9 ? payloads.back() : payloads[std::size_t{i} * 7 % (payloads.size() - 1)];
    zra::DirEntry e;
    e.Kind = p.kind;
    e.Offset = p.offset;
    e.Size = p.packed.size;
    e.PackedSize = p.packed.packedSize;
    char name[64];
    // The number makes each name unique, and even a ten-digit one fits the buffer.
    std::snprintf(name, sizeof name, "TEXTURE_%06u%s", i, p.extension);
    e.Name = zra::MakeNameField(name);
    directory.push_back(e);
  }
  const zra::Bytes front = zra::EncodeFront(directory, static_cast<std::int32_t>(dataSize));
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) throw std::runtime_error("cannot create " + path);
  // After one failed write the remaining ones are skipped, but the file is still closed.
  bool ok = std::fwrite(front.data(), 1, front.size(), file) == front.size();
  for (const Payload& p : payloads)
    ok = ok && std::fwrite(p.packed.payload.data(), 1, p.packed.payload.size(), file) ==
                   p.packed.payload.size();
  // The close comes first in the condition so that it runs even after a failure, and its result
  // counts because buffered bytes may only be written then. A failed run leaves the partial file
  // behind.
  ok = std::fclose(file) == 0 && ok;
  if (!ok) throw std::runtime_error("cannot write " + path);
}

}  // namespace view_fixture
