// Decoding: files of known pixels in every variant read back pixel by pixel; their
// facts; PNG output read back by another decoder; and damaged, cut and hostile files
// failing with their own error, never reading past their bytes (the sanitizer build
// runs these) nor reserving pixels their data cannot hold.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "fixtures.h"
#include "zra/image.h"

namespace {

using namespace image_fixtures;
using zra::image::Container;
using zra::image::Facts;
using zra::image::ImageErrc;
using zra::image::ImageError;

// The code of the ImageError that decoding `bytes` raises, with its message.
struct Failure {
  // The code and message mean something just when failed is true; a default Failure stands for a
  // decode that succeeded.
  bool failed = false;
  ImageErrc code = ImageErrc::Malformed;
  std::string message;
};
// Only ImageError is caught. Any other exception, such as one from a failed allocation, leaves
// this function and fails the test that called it.
Failure DecodeFailure(const Bytes& bytes, Container hint, const zra::image::Limits& limits = {}) {
  try {
    zra::image::Decode(bytes, hint, limits);
  } catch (const ImageError& e) {
    return {true, e.code(), e.what()};
  }
  return {};
}

// Comparing names instead of enum values makes a failed check print words. The switch has no
// default, so a compiler that checks enum switches can point out a code added later; "?" is left
// for values outside the list.
const char* CodeName(ImageErrc code) {
  switch (code) {
    case ImageErrc::Unrecognised:
      return "Unrecognised";
    case ImageErrc::Malformed:
      return "Malformed";
    case ImageErrc::Truncated:
      return "Truncated";
    case ImageErrc::TooLarge:
      return "TooLarge";
    case ImageErrc::Unsupported:
      return "Unsupported";
    case ImageErrc::BadArgument:
      return "BadArgument";
  }
  return "?";
}

// Four pixels whose channels survive 5-bit storage exactly (0, 65, 131, 197 and 255 do)
// and tell every corner apart in each channel, alpha included.
Image Corners() {
  // With 31 steps in 5 bits, step 8 stands for 8 * 255 / 31 = 65 in whole numbers, step 16 for 131
  // and step 24 for 197. Since no value repeats within a channel, a flipped or mirrored image
  // cannot pass for the right one, even when red alone is compared as grey.
  const Rgba corner[4] = {
      {255, 0, 65, 255},   // top left
      {0, 131, 255, 131},  // top right
      {65, 255, 197, 0},   // bottom left
      {197, 65, 0, 65},    // bottom right
  };
  return MakeImage(2, 2, [&](std::uint32_t x, std::uint32_t y) { return corner[y * 2 + x]; });
}

// ---- Targa ------------------------------------------------------------------------

struct TgaCase {
  const char* what;
  // Types 1, 2 and 3 are mapped, true colour and grey; adding 8 gives their run-length forms 9, 10
  // and 11.
  int imageType;
  int bits;
  bool alpha;  // alpha kept; else opaque
  bool grey;   // the red channel in all three
};

TEST(TgaDecode, EveryTypeDepthAndOriginGivesTheSamePixels) {
  const TgaCase cases[] = {
      {"true colour 16", 2, 16, false, false},
      {"true colour 24", 2, 24, false, false},
      {"true colour 32", 2, 32, true, false},
      {"RLE true colour 16", 10, 16, false, false},
      {"RLE true colour 24", 10, 24, false, false},
      {"RLE true colour 32", 10, 32, true, false},
      {"grey 8", 3, 8, false, true},
      {"grey and alpha 16", 3, 16, true, true},
      {"RLE grey 8", 11, 8, false, true},
      {"RLE grey and alpha 16", 11, 16, true, true},
      {"mapped 8", 1, 8, false, false},
      {"RLE mapped 8", 9, 8, false, false},
  };
  // Descriptor bit 0x10 says that rows run from right to left, and 0x20 that the first row is the
  // top one. The expected image does not depend on them, since the file is written in the stated
  // order and must be turned back on reading.
  const struct {
    const char* name;
    std::uint8_t bits;
  } origins[] = {
      {"bottom left", 0x00}, {"bottom right", 0x10}, {"top left", 0x20}, {"top right", 0x30}};
  const Image source = Corners();
  for (const TgaCase& c : cases) {
    // What a file cannot hold is taken out of the source first: grey files keep the red channel
    // for all three colours, and files without alpha come back opaque.
    const Image expected = MakeImage(2, 2, [&](std::uint32_t x, std::uint32_t y) {
      Rgba p = PixelAt(source, x, y);
      if (c.grey) p.g = p.b = p.r;
      if (!c.alpha) p.a = 255;
      return p;
    });
    for (const auto& origin : origins) {
      SCOPED_TRACE(std::string(c.what) + ", origin " + origin.name);
      const Bytes file = TgaFile(source, {c.imageType, c.bits, origin.bits});
      // The hint is needed, as these files carry no footer and a Targa has no signature at its
      // start.
      EXPECT_EQ(CompareImages(expected, zra::image::Decode(file, Container::Tga)), "");
      const Facts facts = zra::image::Probe(file, Container::Tga);
      EXPECT_EQ(facts.format, "TGA");
      EXPECT_EQ(facts.width, 2u);
      EXPECT_EQ(facts.height, 2u);
      EXPECT_EQ(facts.mipCount, 1u);
      EXPECT_EQ(facts.hasAlpha, c.alpha);
    }
  }
}

TEST(TgaDecode, RunsLongerThanARowAndAFooterWithoutAHint) {
  // 130 pixels of one colour then 3 of others: a full run packet, a short one and raw
  // packets; the footer lets the bytes be known as Targa without a hint.
  const Image source = MakeImage(133, 3, [](std::uint32_t x, std::uint32_t) {
    // A run packet covers at most 128 pixels, so 130 equal ones must be split into 128 and 2. The
    // last three pixels, with reds of 130, 131 and 132, differ from each other and make no run.
    return x < 130 ? Rgba{10, 20, 30, 255} : Rgba{static_cast<std::uint8_t>(x), 0, 0, 255};
  });
  TgaOptions options{10, 24, 0x20, true};
  const Bytes file = TgaFile(source, options);
  EXPECT_EQ(CompareImages(source, zra::image::Decode(file)), "");
  EXPECT_EQ(zra::image::Probe(file).format, "TGA");
  // Without the footer or a hint the bytes are nothing known.
  options.footer = false;
  EXPECT_EQ(DecodeFailure(TgaFile(source, options), Container::Unknown).code,
            ImageErrc::Unrecognised);
}

TEST(TgaDecode, AnAlphaChannelLeftAllClearShowsOpaque) {
  // Writers that do not use the fourth byte often leave it zero and say so with no
  // alpha bits in the descriptor.
  const Image clear = MakeImage(2, 1, [](std::uint32_t x, std::uint32_t) {
    // Every alpha here is 0, which is the condition for the rule; the two reds, 100 and 101, tell
    // the pixels apart.
    return Rgba{static_cast<std::uint8_t>(100 + x), 50, 25, 0};
  });
  Bytes file = TgaFile(clear, {2, 32, 0x20});
  // The low four bits of the descriptor count the alpha bits of a pixel. 0x20 gives a count of 0
  // with the top row first, and 0x28 below gives 8. The pixel data stays the same, so the
  // descriptor alone turns the result from opaque to clear.
  file[17] = 0x20;  // descriptor: top down, no alpha bits
  const Image decoded = zra::image::Decode(file, Container::Tga);
  EXPECT_EQ(PixelAt(decoded, 1, 0), (Rgba{101, 50, 25, 255}));
  // With its alpha bits stated, clear means clear.
  file[17] = 0x28;
  EXPECT_EQ(PixelAt(zra::image::Decode(file, Container::Tga), 1, 0), (Rgba{101, 50, 25, 0}));
}

// ---- BMP --------------------------------------------------------------------------

TEST(BmpDecode, RowsEitherWayUpAndPaddedToFourBytes) {
  // Three pixels a row: 9 bytes at 24 bits, padded to 12.
  const Image source = MakeImage(3, 2, [](std::uint32_t x, std::uint32_t y) {
    // Each channel has its own step in x and y, so swapped channels, flipped rows or a row read at
    // the wrong padding all change some pixel. The alphas are not all zero, so the 32-bit cases
    // have a real alpha to keep.
    return Rgba{static_cast<std::uint8_t>(40 * x + 1), static_cast<std::uint8_t>(90 * y + 2),
                static_cast<std::uint8_t>(7 * (x + y) + 3), static_cast<std::uint8_t>(60 * x + y)};
  });
  const Image opaque = MakeImage(3, 2, [&](std::uint32_t x, std::uint32_t y) {
    Rgba p = PixelAt(source, x, y);
    p.a = 255;
    return p;
  });
  const struct {
    const char* what;
    int bits;
    bool topDown;
    // A reference to one of the two images above: files of 24 bits have no alpha to give back and
    // are held against the opaque copy.
    const Image& expected;
  } cases[] = {
      {"24 bits bottom up", 24, false, opaque},
      {"24 bits top down", 24, true, opaque},
      {"32 bits bottom up", 32, false, source},
      {"32 bits top down", 32, true, source},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Bytes file = BmpFile(source, c.bits, c.topDown);
    EXPECT_EQ(CompareImages(c.expected, zra::image::Decode(file)), "");
    const Facts facts = zra::image::Probe(file);
    EXPECT_EQ(facts.format, "BMP");
    EXPECT_EQ(facts.width, 3u);
    EXPECT_EQ(facts.height, 2u);
    EXPECT_EQ(facts.hasAlpha, c.bits == 32);
  }
}

// ---- JPEG -------------------------------------------------------------------------

TEST(JpegDecode, FourFlatQuadrantsWithinTolerance) {
  // Quadrants on the 16-pixel grid of the coder's blocks, so that only its rounding
  // differs from the source.
  const Rgba colours[4] = {
      {200, 30, 40, 255}, {20, 180, 60, 255}, {30, 60, 210, 255}, {240, 240, 230, 255}};
  const Image source = MakeImage(
      32, 32, [&](std::uint32_t x, std::uint32_t y) { return colours[(y / 16) * 2 + x / 16]; });
  const Bytes file = JpegFile(source, 95);
  const Image decoded = zra::image::Decode(file, Container::Jpeg);
  // Up to 10 levels of difference a channel are allowed, as JPEG does not keep values exactly; a
  // quadrant in the wrong place or with swapped channels would be far outside that.
  EXPECT_EQ(CompareImages(source, decoded, 10), "");
  const Facts facts = zra::image::Probe(file);
  EXPECT_EQ(facts.format, "JPEG");
  EXPECT_EQ(facts.width, 32u);
  EXPECT_EQ(facts.height, 32u);
  EXPECT_FALSE(facts.hasAlpha);
}

// Progressive files decode; scans whose work passes what any image needs, and data
// libjpeg would only warn about, are refused with their reason.
TEST(JpegDecode, ScansAreBoundedAndWarningsFail) {
  const Rgba colours[4] = {
      {200, 30, 40, 255}, {20, 180, 60, 255}, {30, 60, 210, 255}, {240, 240, 230, 255}};
  // The colours change at x = 32 and every 16 rows, so each 8x8 block is flat. With 48 rows the
  // third band repeats the first through the % 2.
  const Image source = MakeImage(
      64, 48, [&](std::uint32_t x, std::uint32_t y) { return colours[(y / 16) % 2 * 2 + x / 32]; });
  // The red value goes into all three channels, so this picture has no colour, and the expected
  // result is the same grey.
  const Image grey = MakeImage(64, 48, [&](std::uint32_t x, std::uint32_t y) {
    const auto v = colours[(y / 16) % 2 * 2 + x / 32].r;
    return Rgba{v, v, v, 255};
  });
  // The DC coefficients, then each AC coefficient in a scan of its own: 64 passes over
  // every block, the most allowed.
  std::vector<JpegScan> perCoefficient = {{0, 0, 0, 0}};
  for (int k = 1; k < 64; ++k)
    perCoefficient.push_back({k, k, 0, 0});
  // The same with each AC coefficient sent a bit at a time: 442 scans, within the scan
  // limit, but 442 passes.
  std::vector<JpegScan> refined = {{0, 0, 0, 0}};
  // Each of the 63 coefficients takes a first scan that leaves out its lowest six bits and then
  // six scans of one bit each, from bit 5 down to bit 0. With the DC scan that is 1 + 63 x 7 =
  // 442.
  for (int k = 1; k < 64; ++k) {
    refined.push_back({k, k, 0, 6});
    for (int bit = 6; bit > 0; --bit)
      refined.push_back({k, k, bit, bit - 1});
  }
  // Bytes between the last scan's data and the end marker, which libjpeg passes over
  // with a warning.
  Bytes extraneous = JpegFile(source, 95);
  // The last two bytes are the end marker, so inserting before them puts the stray bytes after the
  // scan data and leaves the file properly ended.
  extraneous.insert(extraneous.end() - 2, {0x12, 0x34, 0x56});

  const struct {
    const char* what;
    Bytes file;
    // The pointer also chooses the check: with an image the file must decode to it, and with null
    // it must fail as Malformed with the reason in its message.
    const Image* expected;  // null: refused
    const char* reason;
  } cases[] = {
      {"libjpeg's progressive script", ProgressiveJpeg(source), &source, ""},
      {"a scan per coefficient", ProgressiveJpeg(grey, perCoefficient), &grey, ""},
      {"442 refining scans", ProgressiveJpeg(grey, refined), nullptr,
       "pass over its blocks more than 64 times"},
      {"bytes before the end marker", extraneous, nullptr, "extraneous"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.expected != nullptr) {
      EXPECT_EQ(CompareImages(*c.expected, zra::image::Decode(c.file, Container::Jpeg), 10), "");
      continue;
    }
    const Failure failure = DecodeFailure(c.file, Container::Jpeg);
    ASSERT_TRUE(failure.failed);
    EXPECT_STREQ(CodeName(failure.code), "Malformed");
    EXPECT_NE(failure.message.find(c.reason), std::string::npos) << failure.message;
  }
}

// ---- DDS --------------------------------------------------------------------------

Bytes Le(std::initializer_list<std::uint32_t> words16) {
  // Words are written low byte first, as DDS stores them. The parameters are 32 bits wide, but
  // only the low 16 bits of each are written.
  Bytes out;
  for (std::uint32_t w : words16) {
    out.push_back(static_cast<std::uint8_t>(w));
    out.push_back(static_cast<std::uint8_t>(w >> 8));
  }
  return out;
}
Bytes Cat(std::vector<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts)
    out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(DdsDecode, SolidBlocksOfEachCompression) {
  // DXT1 colour block: two RGB565 colours, then 2-bit indices. Colour 0 above colour 1
  // gives four opaque colours; otherwise index 3 is transparent black.
  const Bytes dxt1Red = Le({0xF800, 0x0000, 0x0000, 0x0000});
  // 0x0000 is not above 0xF800, so this block is in the mode with a transparent entry, and index
  // words of 0xFFFF set every pixel to index 3, giving clear black.
  const Bytes dxt1Clear = Le({0x0000, 0xF800, 0xFFFF, 0xFFFF});
  const Bytes blue = Le({0x001F, 0x0000, 0x0000, 0x0000});
  const Bytes green = Le({0x07E0, 0x0000, 0x0000, 0x0000});
  // DXT3: 4-bit explicit alpha per pixel, 8 (136) for all. DXT5: two alpha end points of
  // 128 and 3-bit indices of 0.
  const Bytes alpha136(8, 0x88);
  // The first two bytes are the end points and the other six hold sixteen 3-bit indices. Index 0
  // picks the first end point, so the alpha is 128 throughout.
  const Bytes alpha128 = {128, 128, 0, 0, 0, 0, 0, 0};
  // The 6x3 case needs the same two blocks as 8x4, since sizes round up to whole blocks: the
  // second block gives just its first two columns, and the fourth row of both is dropped.
  const struct {
    const char* what;
    std::string fourCc;
    std::uint32_t width, height;
    Bytes blocks;
    Rgba left, right;  // the colour of the left and right 4-pixel columns
  } cases[] = {
      {"DXT1 opaque and clear",
       "DXT1",
       8,
       4,
       Cat({dxt1Red, dxt1Clear}),
       {255, 0, 0, 255},
       {0, 0, 0, 0}},
      {"DXT1 cut blocks", "DXT1", 6, 3, Cat({dxt1Red, dxt1Clear}), {255, 0, 0, 255}, {0, 0, 0, 0}},
      {"DXT3", "DXT3", 4, 4, Cat({alpha136, blue}), {0, 0, 255, 136}, {0, 0, 255, 136}},
      {"DXT5",
       "DXT5",
       8,
       4,
       Cat({alpha128, green, alpha128, blue}),
       {0, 255, 0, 128},
       {0, 0, 255, 128}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Bytes file = DdsBlocks(c.width, c.height, c.fourCc, c.blocks);
    const Image expected = MakeImage(c.width, c.height, [&](std::uint32_t x, std::uint32_t) {
      return x < 4 ? c.left : c.right;
    });
    EXPECT_EQ(CompareImages(expected, zra::image::Decode(file)), "");
    const Facts facts = zra::image::Probe(file);
    EXPECT_EQ(facts.format, "DDS/" + c.fourCc);
    // DXT1 reports no alpha even in the cases above whose second block decodes to clear pixels, so
    // hasAlpha being false does not promise an opaque image for this format.
    EXPECT_EQ(facts.hasAlpha, c.fourCc != "DXT1");
  }
}

TEST(DdsDecode, UncompressedLayoutsByTheirMasks) {
  const Image corners = Corners();
  // For masks narrower than 8 bits: channels of 0 and 255 only, which any width holds.
  const Image binary = MakeImage(2, 2, [](std::uint32_t x, std::uint32_t y) {
    // Red follows x, green follows y, blue marks the diagonal and alpha is the reverse of red, so
    // the four pixels all differ and a channel read through the wrong mask shows.
    return Rgba{static_cast<std::uint8_t>(x ? 255 : 0), static_cast<std::uint8_t>(y ? 255 : 0),
                static_cast<std::uint8_t>(x == y ? 255 : 0),
                static_cast<std::uint8_t>(x ? 0 : 255)};
  });
  // Flag bits of the header's pixel format. They are combined in the table, so kRgb with
  // kAlphaPixels is the 0x41 that other tests write as a number.
  constexpr std::uint32_t kRgb = 0x40, kAlphaPixels = 0x1, kLuminance = 0x20000, kAlpha = 0x2;
  const struct {
    const char* format;
    const Image& source;
    // The masks say which bits of a pixel hold each channel. The two RGBA32 rows swap the red and
    // blue masks and expect the same image, so the decoder has to follow the masks and not a fixed
    // byte order. RGB32 leaves the fourth byte unmasked and must come out opaque.
    std::uint32_t flags, bits, r, g, b, a;
    bool alpha, grey;
  } cases[] = {
      {"DDS/RGB24", corners, kRgb, 24, 0xFF0000, 0xFF00, 0xFF, 0, false, false},
      {"DDS/RGBA32", corners, kRgb | kAlphaPixels, 32, 0xFF0000, 0xFF00, 0xFF, 0xFF000000, true,
       false},
      {"DDS/RGBA32", corners, kRgb | kAlphaPixels, 32, 0xFF, 0xFF00, 0xFF0000, 0xFF000000, true,
       false},
      {"DDS/RGB32", corners, kRgb, 32, 0xFF0000, 0xFF00, 0xFF, 0, false, false},
      {"DDS/RGB16", binary, kRgb, 16, 0xF800, 0x07E0, 0x001F, 0, false, false},
      {"DDS/RGBA16", binary, kRgb | kAlphaPixels, 16, 0x7C00, 0x03E0, 0x001F, 0x8000, true, false},
      {"DDS/RGBA16", binary, kRgb | kAlphaPixels, 16, 0x0F00, 0x00F0, 0x000F, 0xF000, true, false},
      {"DDS/L8", corners, kLuminance, 8, 0xFF, 0, 0, 0, false, true},
      {"DDS/LA16", corners, kLuminance | kAlphaPixels, 16, 0xFF, 0, 0, 0xFF00, true, true},
      {"DDS/A8", corners, kAlpha, 8, 0, 0, 0, 0xFF, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.format) + " red mask " + std::to_string(c.r));
    const Bytes file = DdsMasked(c.source, c.flags, c.bits, c.r, c.g, c.b, c.a);
    // With alpha alone stored there is no colour in the file, and the decoder is expected to fill
    // in black.
    const bool alphaOnly = c.flags == kAlpha;
    const Image expected = MakeImage(2, 2, [&](std::uint32_t x, std::uint32_t y) {
      Rgba p = PixelAt(c.source, x, y);
      if (c.grey) p.g = p.b = p.r;
      if (alphaOnly) p.r = p.g = p.b = 0;
      if (!c.alpha) p.a = 255;
      return p;
    });
    EXPECT_EQ(CompareImages(expected, zra::image::Decode(file)), "");
    const Facts facts = zra::image::Probe(file);
    EXPECT_EQ(facts.format, c.format);
    EXPECT_EQ(facts.hasAlpha, c.alpha);
  }
}

TEST(DdsDecode, TheTopLevelOfAMipChain) {
  // 8x8, 4x4, 2x2 and 1x1 levels of DXT1: four blocks, one, one and one.
  const Bytes red = Le({0xF800, 0x0000, 0x0000, 0x0000});
  const Bytes blue = Le({0x001F, 0x0000, 0x0000, 0x0000});
  DdsHeaderFields fields;
  fields.width = 8;
  fields.height = 8;
  fields.mipCount = 4;
  // Just the first four blocks belong to the 8x8 level. The smaller levels are blue, so one blue
  // pixel in the result means that data was taken from the wrong level.
  const Bytes file = Cat({DdsHeader(fields), red, red, red, red, blue, blue, blue});
  const Image expected = MakeImage(8, 8, [](std::uint32_t, std::uint32_t) {
    return Rgba{255, 0, 0, 255};
  });
  EXPECT_EQ(CompareImages(expected, zra::image::Decode(file)), "");
  EXPECT_EQ(zra::image::Probe(file).mipCount, 4u);
}

TEST(DdsDecode, CubeMapsVolumesAndOtherFormatsAreDescribedNotDecoded) {
  const Bytes block = Le({0xF800, 0x0000, 0x0000, 0x0000});
  DdsHeaderFields cube;
  cube.caps2 = 0x200 | 0xFC00;  // cube map, all six faces
  cube.mipCount = 3;
  DdsHeaderFields volume;
  // 0x200000 is the bit that marks a volume texture; the depth counts its slices.
  volume.caps2 = 0x200000;
  volume.depth = 4;
  DdsHeaderFields dx10;
  dx10.fourCc = "DX10";
  const struct {
    const char* what;
    DdsHeaderFields fields;
    std::string format;
    std::string message;
  } cases[] = {
      {"cube map", cube, "DDS/DXT1", "cube map"},
      {"volume", volume, "DDS/DXT1", "volume"},
      {"DX10 header", dx10, "DDS/DX10", "DX10"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes file = DdsHeader(c.fields);
    // Twenty-four blocks, 192 bytes, follow each header, so the refusal below is about the layout
    // and not about a file that ends after its header.
    for (int i = 0; i < 24; ++i)
      file.insert(file.end(), block.begin(), block.end());
    const Facts facts = zra::image::Probe(file);
    EXPECT_EQ(facts.format, c.format);
    // The table has no flags for the kind of case, so a cube map is told by its caps2 and a volume
    // by its depth of 4. The other cases must report a depth of 1.
    EXPECT_EQ(facts.cubeMap, c.fields.caps2 == cube.caps2);
    EXPECT_EQ(facts.volume, c.fields.depth == 4);
    EXPECT_EQ(facts.depth, c.fields.depth == 4 ? 4u : 1u);
    EXPECT_EQ(facts.mipCount, c.fields.mipCount);
    const Failure failure = DecodeFailure(file, Container::Dds);
    EXPECT_TRUE(failure.failed);
    EXPECT_EQ(failure.code, ImageErrc::Unsupported) << failure.message;
    EXPECT_NE(failure.message.find(c.message), std::string::npos) << failure.message;
  }
}

// ---- PNG output -------------------------------------------------------------------

TEST(PngOutput, ReadsBackAsTheSamePixels) {
  // A single pixel is the smallest image there is. Corners holds a pixel with alpha 0 and a colour
  // other than black, so an encoder that multiplied by alpha or cleared hidden colours would be
  // caught.
  for (const Image& image : {Colourful(37, 23, 1, true), Colourful(1, 1, 2, false), Corners()}) {
    const Bytes png = zra::image::EncodePng(image);
    EXPECT_EQ(CompareImages(image, ReadPng(png)), "");
    EXPECT_EQ(zra::image::EncodePng(image), png);
  }
  // Many bands of rows, opaque (written as RGB) and not, on several threads: the same
  // pixels, and the same bytes as on one.
  for (const bool alpha : {false, true}) {
    const Image tall = Colourful(97, 301, 9, alpha);
    const Bytes png = zra::image::EncodePng(tall, 5);
    // Byte 25 follows the 8 of the signature, 8 of the chunk's length and type, 8 of width and
    // height and 1 of bit depth. PNG's colour type is 6 for RGB with alpha and 2 for plain RGB, so
    // opaque images must be written without the fourth channel.
    EXPECT_EQ(png[25], alpha ? 6 : 2) << "colour type";
    EXPECT_EQ(CompareImages(tall, ReadPng(png)), "");
    EXPECT_EQ(zra::image::EncodePng(tall, 1), png);
  }
  // Empty IDAT chunks carry nothing, before the data (where stb would copy them to a
  // buffer not yet reserved) or among it.
  {
    const Image image = Colourful(9, 7, 4, true);
    const Bytes png = zra::image::EncodePng(image);
    // A length of zero, the type, then the checksum, which covers the type and is therefore the
    // same for each empty IDAT chunk.
    const Bytes emptyChunk = {0, 0, 0, 0, 'I', 'D', 'A', 'T', 0x35, 0xAF, 0x06, 0x1E};
    Bytes padded(png.begin(), png.begin() + 33);  // the signature and IHDR
    padded.insert(padded.end(), emptyChunk.begin(), emptyChunk.end());
    // Everything between IHDR and IEND is copied unchanged; the final 12 bytes are IEND, which has
    // no data of its own: 4 of length, 4 of type and 4 of checksum.
    padded.insert(padded.end(), png.begin() + 33, png.end() - 12);
    padded.insert(padded.end(), emptyChunk.begin(), emptyChunk.end());
    padded.insert(padded.end(), png.end() - 12, png.end());  // IEND
    EXPECT_EQ(CompareImages(image, zra::image::DecodePng(padded)), "");
    // An IDAT chunk claiming 2 GiB of a file of a few bytes is refused before any of it
    // is reserved.
    Bytes claiming(png.begin(), png.begin() + 33);
    // The length 0x7FFFFFF0 lies just under 2^31, so it is within what PNG allows, and the refusal
    // has to come from comparing it with the two bytes that follow.
    claiming.insert(claiming.end(), {0x7F, 0xFF, 0xFF, 0xF0, 'I', 'D', 'A', 'T', 0x78, 0x9C});
    try {
      zra::image::DecodePng(claiming);
      ADD_FAILURE() << "decoded";
    } catch (const ImageError& e) {
      EXPECT_EQ(e.code(), zra::image::ImageErrc::Truncated) << e.what();
    }
  }
  Image inconsistent = Corners();
  // One byte fewer than width x height x 4. The encoder must check the buffer against the size
  // first, or it would read past the end of the pixels.
  inconsistent.rgba.pop_back();
  EXPECT_THROW(zra::image::EncodePng(inconsistent), ImageError);
  EXPECT_THROW(zra::image::EncodePng(Image{}), ImageError);
}

// ---- Damage -----------------------------------------------------------------------

struct Sample {
  const char* what;
  // The hint is passed with each damaged copy, so a file whose first bytes are cut off or changed
  // is still read as the format it came from.
  Container container;
  Bytes file;
};

// At 13 x 9 the picture fits no boundary: a BMP row of 39 bytes is padded to 40, and the DXT files
// end in partly used blocks on the right and at the bottom. These are the places where cuts and
// wrong sizes are most likely to be read past.
std::vector<Sample> Samples() {
  const Image picture = Colourful(13, 9, 3, true);
  const Image flat = MakeImage(16, 8, [](std::uint32_t x, std::uint32_t y) {
    return Rgba{static_cast<std::uint8_t>(x * 16), static_cast<std::uint8_t>(y * 32), 90, 255};
  });
  return {
      {"BMP 24", Container::Bmp, BmpFile(picture, 24)},
      {"BMP 32 top down", Container::Bmp, BmpFile(picture, 32, true)},
      {"TGA 32", Container::Tga, TgaFile(picture, {2, 32, 0x00})},
      {"TGA RLE 24", Container::Tga, TgaFile(flat, {10, 24, 0x20})},
      {"TGA RLE mapped", Container::Tga, TgaFile(Corners(), {9, 8, 0x00})},
      {"TGA grey 16", Container::Tga, TgaFile(picture, {3, 16, 0x30})},
      {"JPEG", Container::Jpeg, JpegFile(flat, 80)},
      {"DDS DXT1", Container::Dds, DdsCompressed(picture, "DXT1")},
      {"DDS DXT3", Container::Dds, DdsCompressed(picture, "DXT3")},
      {"DDS DXT5", Container::Dds, DdsCompressed(picture, "DXT5")},
      {"DDS RGBA32", Container::Dds,
       DdsMasked(picture, 0x41, 32, 0xFF0000, 0xFF00, 0xFF, 0xFF000000)},
      {"DDS L8", Container::Dds, DdsMasked(picture, 0x20000, 8, 0xFF, 0, 0, 0)},
  };
}

TEST(DamagedImages, EveryCutIsTruncatedOrLosesNothing) {
  for (const Sample& s : Samples()) {
    SCOPED_TRACE(s.what);
    const Image whole = zra::image::Decode(s.file, s.container);
    // Every length from nothing up to one byte short is tried, so each header field and each block
    // or packet is cut at each of its bytes.
    for (std::size_t length = 0; length < s.file.size(); ++length) {
      // A copy of its own, so the sanitizers see a read past the cut.
      const Bytes cut(s.file.begin(), s.file.begin() + static_cast<std::ptrdiff_t>(length));
      try {
        const Image image = zra::image::Decode(cut, s.container);
        // Only the padding after the last row may go missing unnoticed.
        ASSERT_EQ(CompareImages(whole, image), "") << "cut to " << length;
      } catch (const ImageError& e) {
        // Any other code fails here, so the decoders have to tell a file that ends too early from
        // one whose contents are wrong, even when the cut falls inside the header.
        ASSERT_EQ(e.code(), ImageErrc::Truncated)
            << "cut to " << length << ": " << CodeName(e.code()) << ": " << e.what();
      }
    }
  }
}

TEST(DamagedImages, EveryByteChangedDecodesOrFailsCleanly) {
  for (const Sample& s : Samples()) {
    SCOPED_TRACE(s.what);
    for (std::size_t at = 0; at < s.file.size(); ++at) {
      // Zero and 0xFF try the extremes of sizes, counts and flags. The XOR with 0x55 flips every
      // other bit, so it changes the byte whatever it was, while one of the other two may happen
      // to equal it.
      for (const std::uint8_t value :
           {std::uint8_t{0x00}, std::uint8_t{0xFF}, static_cast<std::uint8_t>(s.file[at] ^ 0x55)}) {
        Bytes damaged = s.file;
        damaged[at] = value;
        // Probe and Decode have a try block each, so that an error from the first does not keep
        // the second from running. An ImageError is a good outcome in both; any other exception, a
        // crash or a sanitizer report is not.
        try {
          zra::image::Probe(damaged, s.container);
        } catch (const ImageError&) {
        }
        try {
          const Image image = zra::image::Decode(damaged, s.container);
          // Damage that still decodes may give any picture, but the buffer must match the stated
          // size, since callers index into it by width and height. The first operand is size_t, so
          // the product is not worked out in 32 bits.
          ASSERT_EQ(image.rgba.size(), std::size_t{image.width} * image.height * 4);
        } catch (const ImageError&) {
        }
      }
    }
  }
}

TEST(DamagedImages, HostileHeadersFailBeforeReservingPixels) {
  Bytes bmpWide = BmpFile(Corners(), 24);
  // The width is a 32-bit little-endian field at offset 18. A row of 65535 pixels takes 196,605
  // bytes, padded to 196,608, so two rows need 393,216 bytes of a file that holds two rows of two
  // pixels.
  bmpWide[18] = bmpWide[19] = 0xFF;  // width 65535
  bmpWide[20] = 0;
  Bytes bmpBits = BmpFile(Corners(), 24);
  bmpBits[28] = 7;  // 7 bits a pixel
  Bytes tgaHuge = TgaFile(Corners(), {2, 32, 0x20});
  // Width and height are 16-bit fields at offsets 12 and 14. At 4 bytes a pixel the image would
  // need 17,179,344,900 bytes, which does not fit in 32 bits, so the check has to be made in a
  // wider type.
  tgaHuge[12] = tgaHuge[13] = tgaHuge[14] = tgaHuge[15] = 0xFF;  // 65535 x 65535
  Bytes tgaRleHuge = TgaFile(Corners(), {10, 32, 0x20});
  tgaRleHuge[12] = tgaRleHuge[13] = tgaRleHuge[14] = tgaRleHuge[15] = 0xFF;
  Bytes tgaType = TgaFile(Corners(), {2, 24, 0x20});
  tgaType[2] = 4;
  DdsHeaderFields huge;
  // 4096 x 4096 blocks of 8 bytes are 134,217,728 bytes, against the 64 that follow the header.
  huge.width = huge.height = 16384;
  const Bytes ddsHuge = Cat({DdsHeader(huge), Bytes(64, 0)});
  DdsHeaderFields vast;
  // Rounding up to blocks in 32 bits would wrap: 0xFFFFFFFF + 3 becomes 2, and 2 / 4 gives no
  // blocks at all, which any file could satisfy. Truncated is expected, so the count must survive
  // this size.
  vast.width = vast.height = 0xFFFFFFFF;
  const Bytes ddsVast = Cat({DdsHeader(vast), Bytes(64, 0)});
  Bytes ddsSize = DdsCompressed(Corners(), "DXT1");
  // The size field comes right after the four bytes of magic, and the message is expected to name
  // the 124 it should hold.
  ddsSize[4] = 100;  // header size field not 124
  Bytes ddsMask = DdsMasked(Corners(), 0x40, 16, 0x1F0000, 0x7E0, 0x1F, 0);  // past 16 bits
  // A baseline frame header of 65535 x 65535 pixels with almost no data after it.
  Bytes jpegHuge = JpegFile(Corners(), 90);
  // The search starts after the start marker and looks for FF C0, the baseline frame. Past the
  // marker come two bytes of length and one of precision, so the height is at i + 5 and the width
  // at i + 7; the loop's bound keeps i + 8 inside the file.
  for (std::size_t i = 2; i + 8 < jpegHuge.size(); ++i) {
    if (jpegHuge[i] == 0xFF && jpegHuge[i + 1] == 0xC0) {
      jpegHuge[i + 5] = jpegHuge[i + 6] = jpegHuge[i + 7] = jpegHuge[i + 8] = 0xFF;
      break;
    }
  }
  const Bytes jpegCut(jpegHuge.begin(), jpegHuge.end() - 2);  // no end-of-image marker
  // A Huffman table of 16 x 255 codes, which stb_image would write past its arrays.
  Bytes jpegCodes = JpegFile(Corners(), 90);
  // FF C4 opens a Huffman table. After two bytes of length and one of class and number come the
  // sixteen counts, one for each code length, at i + 5 to i + 20. Setting all to 255 claims 4,080
  // codes.
  for (std::size_t i = 2; i + 21 < jpegCodes.size(); ++i) {
    if (jpegCodes[i] == 0xFF && jpegCodes[i + 1] == 0xC4) {
      std::fill(jpegCodes.begin() + static_cast<std::ptrdiff_t>(i + 5),
                jpegCodes.begin() + static_cast<std::ptrdiff_t>(i + 21), 0xFF);
      break;
    }
  }
  const Bytes noise = {'n', 'o', 't', ' ', 'a', 'n', ' ', 'i', 'm', 'a', 'g', 'e'};
  const struct {
    const char* what;
    // A reference, so the named files above must stay alive as long as the table does.
    const Bytes& file;
    Container hint;
    ImageErrc code;
    const char* message;
  } cases[] = {
      {"BMP width 65535", bmpWide, Container::Bmp, ImageErrc::Truncated, "cut short"},
      {"BMP 7 bits", bmpBits, Container::Bmp, ImageErrc::Malformed, "7 bits"},
      {"TGA 65535 x 65535", tgaHuge, Container::Tga, ImageErrc::Truncated, "cut short"},
      {"TGA RLE 65535 x 65535", tgaRleHuge, Container::Tga, ImageErrc::Truncated, "cut short"},
      {"TGA type 4", tgaType, Container::Tga, ImageErrc::Malformed, "image type 4"},
      {"DDS 16384 x 16384", ddsHuge, Container::Dds, ImageErrc::Truncated, "cut short"},
      {"DDS 2^32-1 a side", ddsVast, Container::Dds, ImageErrc::Truncated, "cut short"},
      {"DDS header size", ddsSize, Container::Dds, ImageErrc::Malformed, "124"},
      {"DDS mask", ddsMask, Container::Dds, ImageErrc::Malformed, "mask"},
      {"JPEG 65535 x 65535", jpegHuge, Container::Jpeg, ImageErrc::Truncated, "cut short"},
      {"JPEG without its end", jpegCut, Container::Jpeg, ImageErrc::Truncated, "cut short"},
      {"JPEG Huffman codes", jpegCodes, Container::Jpeg, ImageErrc::Malformed, "256 is the most"},
      {"noise named BMP", noise, Container::Bmp, ImageErrc::Unrecognised, "not a BMP"},
      {"noise", noise, Container::Unknown, ImageErrc::Unrecognised, "known format"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Failure failure = DecodeFailure(c.file, c.hint);
    ASSERT_TRUE(failure.failed);
    EXPECT_STREQ(CodeName(failure.code), CodeName(c.code)) << failure.message;
    EXPECT_NE(failure.message.find(c.message), std::string::npos) << failure.message;
  }
}

TEST(DamagedImages, TheFuzzSeedsDecodeOrFailCleanly) {
  // Each seed: the hint's number, then the file.
  const Container hints[] = {Container::Unknown, Container::Bmp, Container::Tga, Container::Jpeg,
                             Container::Dds};
  int seen = 0;
  for (const auto& item : std::filesystem::directory_iterator(ZRA_IMAGE_SEEDS)) {
    SCOPED_TRACE(item.path().filename().string());
    std::ifstream in(item.path(), std::ios::binary);
    const Bytes seed{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    // The first byte is read below to choose the hint, so an empty seed has to stop the test here.
    ASSERT_FALSE(seed.empty());
    const Bytes file(seed.begin() + 1, seed.end());
    try {
      // The remainder maps any first byte to one of the five hints; 7, for example, gives index 2,
      // Targa. The order of the array is thus part of the seeds' format, and changing it would
      // decode existing seeds under other hints.
      const Image image = zra::image::Decode(file, hints[seed[0] % 5]);
      EXPECT_EQ(image.rgba.size(), std::size_t{image.width} * image.height * 4);
    } catch (const ImageError&) {
    }
    ++seen;
  }
  // A wrong or emptied folder would otherwise pass without decoding anything.
  EXPECT_GT(seen, 10);
}

TEST(DamagedImages, LimitsRefuseLargeImagesWhoseDataIsPresent) {
  const Image picture = Colourful(64, 32, 4, false);
  zra::image::Limits limits;
  // The picture has 64 x 32 = 2,048 pixels, over this limit of 1,000. The other limit is passed by
  // the width alone, as 64 is over 40 and 32 is not.
  limits.maxPixels = 1000;
  zra::image::Limits narrow;
  narrow.maxSide = 40;
  for (const Sample& s : {Sample{"BMP", Container::Bmp, BmpFile(picture, 24)},
                          Sample{"TGA", Container::Tga, TgaFile(picture, {10, 24, 0x20})},
                          Sample{"JPEG", Container::Jpeg, JpegFile(picture, 50)},
                          Sample{"DDS", Container::Dds, DdsCompressed(picture, "DXT5")}}) {
    SCOPED_TRACE(s.what);
    EXPECT_EQ(DecodeFailure(s.file, s.container, limits).code, ImageErrc::TooLarge);
    EXPECT_EQ(DecodeFailure(s.file, s.container, narrow).code, ImageErrc::TooLarge);
    // The same bytes must decode under the default limits, which shows that the two refusals come
    // from the limits and not from the files.
    EXPECT_FALSE(DecodeFailure(s.file, s.container).failed);
  }
}

// ---- Thumbnails and sheets --------------------------------------------------------

TEST(Thumbnail, KeepsTheAspectAndLendsNoColourFromClearPixels) {
  const Image wide = Colourful(100, 50, 5, false);
  const Image small = zra::image::Thumbnail(wide, 10);
  EXPECT_EQ(small.width, 10u);
  EXPECT_EQ(small.height, 5u);
  // Scaled to 64 high, a width of 3 comes to 3 x 64 / 300 = 0.64 and is expected as 1, since a
  // side of zero would leave no picture.
  const Image tall = zra::image::Thumbnail(Colourful(3, 300, 6, false), 64);
  EXPECT_EQ(tall.width, 1u);
  EXPECT_EQ(tall.height, 64u);
  // Opaque red beside clear blue: half covered, and red.
  const Image pair = MakeImage(2, 1, [](std::uint32_t x, std::uint32_t) {
    return x == 0 ? Rgba{255, 0, 0, 255} : Rgba{0, 0, 255, 0};
  });
  // Colours are weighted by alpha. The blue pixel counts for nothing, so the result stays full
  // red, and the alpha is the mean of 255 and 0, rounded up to 128. A plain mean would give
  // purple.
  const Image one = zra::image::Thumbnail(pair, 1);
  EXPECT_EQ(PixelAt(one, 0, 0), (Rgba{255, 0, 0, 128}));
  // Enlarged: each source pixel becomes a block.
  const Image opaque = MakeImage(2, 2, [](std::uint32_t x, std::uint32_t y) {
    return Rgba{static_cast<std::uint8_t>(x * 200), static_cast<std::uint8_t>(y * 100), 7, 255};
  });
  // From 2x2 to 4x4 each source pixel covers 2x2 pixels, so the corners and the point (2, 2) must
  // equal their source exactly, with no blending between neighbours.
  const Image big = zra::image::Thumbnail(opaque, 4);
  EXPECT_EQ(PixelAt(big, 3, 0), PixelAt(opaque, 1, 0));
  EXPECT_EQ(PixelAt(big, 0, 3), PixelAt(opaque, 0, 1));
  EXPECT_EQ(PixelAt(big, 2, 2), PixelAt(opaque, 1, 1));
  EXPECT_THROW(zra::image::Thumbnail(wide, 0), ImageError);
}

TEST(ContactSheet, AGridOfPicturesEachNamedUnderIt) {
  const Image red = MakeImage(8, 8, [](std::uint32_t, std::uint32_t) {
    return Rgba{255, 0, 0, 255};
  });
  std::vector<zra::image::SheetEntry> entries = {
      {"RED.BMP", red},
      {"BROKEN.DDS", Image{}},  // no picture: the name alone
      {"A\xC3\xBC\x01 VERY LONG NAME THAT CANNOT FIT UNDER ITS CELL.TGA", red},
  };
  // A column count of 0 leaves the choice to the sheet, which gives two columns for three entries
  // here.
  const Image sheet = zra::image::ContactSheet(entries, 32, 0, {}, zra::image::SheetLabels::Short);
  // Two across (about as many as rows), two rows; cells of 32 + 2 x 4 across and 4 + 32
  // + 4 + 7 + 4 down.
  ASSERT_EQ(sheet.width, 80u);
  ASSERT_EQ(sheet.height, 102u);
  EXPECT_EQ(PixelAt(sheet, 20, 20), (Rgba{255, 0, 0, 255}));
  // The centre of the second cell, whose entry has an empty image. It must not take over its
  // neighbour's picture.
  EXPECT_NE(PixelAt(sheet, 60, 20), (Rgba{255, 0, 0, 255}));
  EXPECT_EQ(PixelAt(sheet, 20, 71), (Rgba{255, 0, 0, 255}));
  // Text in each name's band, and the sheet opaque.
  for (std::uint32_t cell = 0; cell < 3; ++cell) {
    // The label band starts 4 + 32 + 4 = 40 below the top of its cell. For cell 2 that gives x0 =
    // 0 and y0 = 51 + 40 = 91. Pixels in the text colour are counted within the cell's 40 columns,
    // so a name drawn under another cell would not count.
    const std::uint32_t x0 = cell % 2 * 40;
    const std::uint32_t y0 = cell / 2 * 51 + 40;
    int lit = 0;
    for (std::uint32_t y = y0; y < y0 + 7; ++y) {
      for (std::uint32_t x = x0; x < x0 + 40; ++x)
        lit += PixelAt(sheet, x, y) == Rgba{0xEE, 0xEE, 0xEE, 255};
    }
    EXPECT_GT(lit, 10) << "cell " << cell;
  }
  for (std::size_t i = 3; i < sheet.rgba.size(); i += 4)
    ASSERT_EQ(sheet.rgba[i], 255);
  zra::image::Limits limits;
  // The sheet would have 80 x 102 = 8,160 pixels, so limits hold for images that are made as well
  // as for those that are read.
  limits.maxPixels = 1000;
  EXPECT_THROW(zra::image::ContactSheet(entries, 32, 0, limits), ImageError);
}

// The labels as text, the ellipsis shown as "…".
std::vector<std::vector<std::string>> Labels(const std::vector<std::string>& names,
                                             std::size_t room, zra::image::SheetLabels mode) {
  // The library marks an ellipsis with the single byte 0x7F, which keeps one byte for one glyph.
  // The replacement is three bytes of UTF-8, so lengths must be measured before this step, not on
  // what it returns.
  auto lines = zra::image::SheetLabelLines(names, room, mode);
  for (auto& cell : lines) {
    for (std::string& line : cell) {
      for (std::size_t at = line.find('\x7F'); at != std::string::npos; at = line.find('\x7F'))
        line.replace(at, 1, "…");
    }
  }
  return lines;
}

TEST(ContactSheet, LabelsKeepDistinctNamesApart) {
  using zra::image::SheetLabels;
  using Cells = std::vector<std::vector<std::string>>;
  // At 30 characters each, these are longer than the 21 that the cases below allow, and they
  // differ in three characters in the middle.
  const std::vector<std::string> aircraft = {"IMAGES_AIRCRAFT_F16_ATTACK.BMP",
                                             "IMAGES_AIRCRAFT_F18_ATTACK.BMP",
                                             "IMAGES_AIRCRAFT_MIG_ATTACK.BMP"};
  // Alike at both ends; they differ only far inside.
  const std::vector<std::string> walls = {"TEXTURES_LEVEL01_WALLS_BRICK_RED_WORN_DIFFUSE_MAP.DDS",
                                          "TEXTURES_LEVEL01_WALLS_BRICK_BLUE_WORN_DIFFUSE_MAP.DDS"};
  struct Case {
    const char* what;
    std::vector<std::string> names;
    // The number of glyphs a line may hold, an ellipsis counted as one. "IMAGES…F16_ATTACK.BMP" is
    // 6 + 1 + 14 = 21 and fills it exactly.
    std::size_t room;
    // Short gives one line and cuts what does not fit; Full wraps, after an underscore where it
    // can, and cuts just when three lines are too few. None gives an empty list for each name, so
    // the result still has one cell for each name.
    SheetLabels mode;
    Cells cells;
  };
  const Case cases[] = {
      {"short names as they are",
       {"RED.BMP", "", "BL\xC3\x9C\x01.TGA"},
       21,
       SheetLabels::Short,
       {{"RED.BMP"}, {}, {"BLU?.TGA"}}},
      {"a long name alone is cut in the middle",
       {"A VERY LONG NAME THAT CANNOT FIT.TGA"},
       21,
       SheetLabels::Short,
       {{"A VERY LON…OT FIT.TGA"}}},
      {"the end and where they differ kept",
       aircraft,
       21,
       SheetLabels::Short,
       {{"IMAGES…F16_ATTACK.BMP"}, {"IMAGES…F18_ATTACK.BMP"}, {"IMAGES…MIG_ATTACK.BMP"}}},
      {"wrapped after an underscore",
       aircraft,
       21,
       SheetLabels::Full,
       {{"IMAGES_AIRCRAFT_F16_", "ATTACK.BMP"},
        {"IMAGES_AIRCRAFT_F18_", "ATTACK.BMP"},
        {"IMAGES_AIRCRAFT_MIG_", "ATTACK.BMP"}}},
      {"the part that differs between two ellipses",
       walls,
       21,
       SheetLabels::Short,
       {{"TEX…RED_WORN_DIF….DDS"}, {"TEX…BLUE_WORN_DI….DDS"}}},
      {"three lines",
       walls,
       21,
       SheetLabels::Full,
       {{"TEXTURES_LEVEL01_", "WALLS_BRICK_RED_WORN_", "DIFFUSE_MAP.DDS"},
        {"TEXTURES_LEVEL01_", "WALLS_BRICK_BLUE_", "WORN_DIFFUSE_MAP.DDS"}}},
      {"past three lines, cut where they differ",
       walls,
       10,
       SheetLabels::Full,
       {{"TEXTU…RED_", "WORN_DIFFU", "SE_MAP.DDS"}, {"TEXT…BLUE_", "WORN_DIFFU", "SE_MAP.DDS"}}},
      {"names drawn alike read alike, and apart from the rest",
       {"TERRAIN_GRASS_BR\xC3\x9C"
        "CKE_DIFFUSE.DDS",
        "TERRAIN_GRASS_BRUCKE_DIFFUSE.DDS", "TERRAIN_GRASS_BRUCKE_NORMAL.DDS"},
       21,
       SheetLabels::Short,
       {{"TERRAIN_GR…IFFUSE.DDS"}, {"TERRAIN_GR…IFFUSE.DDS"}, {"TERRAIN_GR…NORMAL.DDS"}}},
      {"no labels", aircraft, 21, SheetLabels::None, {{}, {}, {}}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(Labels(c.names, c.room, c.mode), c.cells) << c.what;

  // Names alike in every way but one place, at every width: the labels stay apart, fit
  // their room and keep to three lines.
  std::vector<std::string> family;
  // Six middles in three patterns make 18 names that differ in the middle, at the start or near
  // the end. Some middles begin with others, as A, AB and ABC do, so keeping just the first
  // differing letter would not be enough to tell them apart.
  for (const char* middle : {"A", "B", "AB", "ABC", "ABD", "XYZ_LONGER_PART"}) {
    family.push_back(std::string("SHARED_START_") + middle + "_SHARED_END.BMP");
    family.push_back(std::string(middle) + "_SHARED_END_ONLY.TGA");
    family.push_back(std::string("SHARED_START_ONLY_") + middle + ".DDS");
  }
  for (std::size_t room = 8; room <= 21; ++room) {
    for (SheetLabels mode : {SheetLabels::Short, SheetLabels::Full}) {
      const Cells cells = zra::image::SheetLabelLines(family, room, mode);
      std::set<std::vector<std::string>> seen;
      for (std::size_t i = 0; i < cells.size(); ++i) {
        // Whole cells are compared, so two names may share a line as long as their labels differ
        // somewhere. The insert fails on the first label seen twice at this width and mode.
        EXPECT_TRUE(seen.insert(cells[i]).second)
            << family[i] << " reads as another at room " << room;
        // This loop takes the lines straight from SheetLabelLines, not through Labels, so size()
        // counts one byte a glyph and can be held against the room.
        EXPECT_LE(cells[i].size(), mode == SheetLabels::Full ? 3u : 1u);
        for (const std::string& line : cells[i])
          EXPECT_LE(line.size(), room) << family[i];
      }
    }
  }
}

TEST(ContactSheet, TheLabelBandHoldsTheLinesChosen) {
  using zra::image::SheetLabels;
  const Image red = MakeImage(8, 8, [](std::uint32_t, std::uint32_t) {
    return Rgba{255, 0, 0, 255};
  });
  // At 32 pixels, five glyphs a line: two lines, 4 + 32 + 4 + (7 + 2) + 7 + 4 down.
  const std::vector<zra::image::SheetEntry> entries = {{"AB_CDEFG", red}};
  // The label mode is left to its default, which wraps: at five glyphs a line "AB_CDEFG" breaks
  // after the underscore into "AB_" and "CDEFG".
  const Image full = zra::image::ContactSheet(entries, 32);
  EXPECT_EQ(full.height, 60u);
  // The size worked out from the names alone must agree with the sheet that is really drawn.
  EXPECT_EQ(zra::image::ContactSheetSize({"AB_CDEFG"}, 32), std::make_pair(40u, 60u));
  // Counts text pixels in the seven rows from y0 on. The first line starts at 40 and the second at
  // 49, which is the glyph height of 7 and a gap of 2 further down.
  auto lit = [](const Image& sheet, std::uint32_t y0) {
    int n = 0;
    for (std::uint32_t y = y0; y < y0 + 7; ++y) {
      for (std::uint32_t x = 0; x < sheet.width; ++x)
        n += PixelAt(sheet, x, y) == Rgba{0xEE, 0xEE, 0xEE, 255};
    }
    return n;
  };
  EXPECT_GT(lit(full, 40), 10);
  EXPECT_GT(lit(full, 49), 10);
  // The second line is drawn as a name of its own would be.
  const Image second = zra::image::ContactSheet({{"CDEFG", red}}, 32);
  // The other sheet has "CDEFG" as its only line, at 40, so row y there must equal row 49 + y here
  // across the whole width.
  for (std::uint32_t y = 0; y < 7; ++y) {
    for (std::uint32_t x = 0; x < 40; ++x)
      ASSERT_EQ(PixelAt(full, x, 49 + y), PixelAt(second, x, 40 + y)) << x << "," << y;
  }
  const Image none = zra::image::ContactSheet(entries, 32, 0, {}, SheetLabels::None);
  EXPECT_EQ(none.height, 40u);
  // Rows 33 to 39 are the last seven of this sheet. They take in the bottom of the red picture,
  // which is not in the text colour and so does not count.
  EXPECT_EQ(lit(none, 33), 0);
  EXPECT_EQ(zra::image::ContactSheet(entries, 32, 0, {}, SheetLabels::Short).height, 51u);
}

TEST(ContactSheet, AccentedLettersAreDrawnAsTheirBaseLetter) {
  const Image red = MakeImage(8, 8, [](std::uint32_t, std::uint32_t) {
    return Rgba{255, 0, 0, 255};
  });
  struct Case {
    const char* name;     // UTF-8, as the archive's names are shown
    const char* drawnAs;  // in printable ASCII
  };
  // Two of the names are split into adjacent literals because the letter C or c after the escape
  // is a hex digit and would be read as part of it. The third name takes accented letters from two
  // lead bytes, C3 and C5, and keeps their case.
  const Case cases[] = {
      {"BR\xC3\x9C"
       "CKE.DDS",
       "BRUCKE.DDS"},
      {"br\xC3\xBC"
       "cke.dds",
       "brucke.dds"},
      {"\xC3\x80\xC3\xBF\xC5\xA0\xC5\xBE.TGA", "AySz.TGA"},
      {"\xC3\x97\xE2\x82\xAC.BMP", "x?.BMP"},  // a sign, and the euro beyond two bytes
  };
  for (const Case& c : cases) {
    // Whole sheets are compared, so besides its glyphs the accented name must take the same number
    // of lines as its plain form. That requires counting letters and not UTF-8 bytes: the first
    // name has 11 bytes but 10 letters.
    const Image drawn = zra::image::ContactSheet({{c.name, red}}, 32);
    const Image expected = zra::image::ContactSheet({{c.drawnAs, red}}, 32);
    EXPECT_EQ(drawn.rgba, expected.rgba) << c.drawnAs;
  }
  // The capital thorn has no base letter to fall back on, and its two bytes must give a single
  // question mark, not one for each byte.
  const Image unknown = zra::image::ContactSheet({{"\xC3\x9E.DDS", red}}, 32);
  EXPECT_EQ(unknown.rgba, zra::image::ContactSheet({{"?.DDS", red}}, 32).rgba);
}

}  // namespace
