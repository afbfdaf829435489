// Encoding like an original: a known picture encoded in the format of an original file
// of every layout, read back by the project's own decoder within a stated PSNR, the
// original's header kept; the mip policy, linear-light mips, palettes, JPEG settings,
// and the originals refused.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

#include <jpeglib.h>
#include <squish.h>

#include "fixtures.h"
#include "zra/image.h"

namespace {

using namespace image_fixtures;
using zra::image::Container;
using zra::image::Encoded;
using zra::image::ImageErrc;
using zra::image::ImageError;

// Reads four bytes, lowest first, with no bounds check, so the caller must have at + 3 inside the
// bytes. The top byte is cast before its shift because a value of 128 or more shifted by 24 would
// overflow a signed int.
std::uint32_t Le32(const Bytes& b, std::size_t at) {
  return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) |
         (static_cast<std::uint32_t>(b[at + 3]) << 24);
}

// An 8-bit BMP (40-byte header, bottom up) of an image of at most 256 colours, its table
// those colours.
Bytes Bmp8(const Image& image) {
  // A colour is packed with red in the low byte and alpha left out; its place in the table, in
  // order of first appearance, is the pixel's index. The search is linear, which is fine for so
  // few colours.
  std::vector<std::uint32_t> table;
  std::vector<std::uint8_t> index;
  for (std::size_t i = 0; i < image.rgba.size(); i += 4) {
    const std::uint32_t c = image.rgba[i] | (image.rgba[i + 1] << 8) | (image.rgba[i + 2] << 16);
    std::size_t k = 0;
    while (k < table.size() && table[k] != c)
      ++k;
    if (k == table.size()) table.push_back(c);
    index.push_back(static_cast<std::uint8_t>(k));
  }
  // BMP rows are padded to a multiple of 4 bytes: a width of 37 gives 40. The pixels start after
  // the 14 + 40 header bytes and 4 bytes a colour, so at 310 for 64 colours.
  const std::size_t stride = (image.width + 3) / 4 * 4;
  const std::size_t offset = 54 + 4 * table.size();
  Bytes out(offset + stride * image.height, 0);
  auto set32 = [&](std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i)
      out[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
  };
  out[0] = 'B', out[1] = 'M';
  set32(2, static_cast<std::uint32_t>(out.size()));
  set32(10, static_cast<std::uint32_t>(offset));
  // From here the 40-byte info header: a positive height at 22 means bottom up, and the
  // compression field at 30 stays 0, which is plain pixels.
  set32(14, 40);
  set32(18, image.width);
  set32(22, image.height);
  out[26] = 1, out[28] = 8;
  set32(34, static_cast<std::uint32_t>(stride * image.height));
  set32(46, static_cast<std::uint32_t>(table.size()));
  // A table entry is stored blue, green, red, zero, the reverse of the packed order, hence the
  // shifts counting down from 16.
  for (std::size_t k = 0; k < table.size(); ++k) {
    out[54 + 4 * k] = static_cast<std::uint8_t>(table[k] >> 16);
    out[55 + 4 * k] = static_cast<std::uint8_t>(table[k] >> 8);
    out[56 + 4 * k] = static_cast<std::uint8_t>(table[k]);
  }
  // The image's last row comes first in the file. The padding bytes at the end of a row keep the
  // zeros the buffer was made with.
  for (std::size_t y = 0; y < image.height; ++y) {
    for (std::size_t x = 0; x < image.width; ++x)
      out[offset + (image.height - 1 - y) * stride + x] = index[y * image.width + x];
  }
  return out;
}

// The picture posterised to 4 levels a channel: at most 64 colours.
Image Posterised(const Image& image) {
  Image out = image;
  // The top two bits, 0 to 3, times 85 give 0, 85, 170 or 255: a value of 100 becomes 1 * 85 = 85
  // and 200 becomes 255. Alpha is set opaque.
  for (std::size_t i = 0; i < out.rgba.size(); ++i)
    out.rgba[i] = i % 4 == 3 ? 255 : static_cast<std::uint8_t>((out.rgba[i] >> 6) * 85);
  return out;
}

// What libjpeg reads of a JPEG's header.
struct JpegHeader {
  // The zeros are what a failed read returns, so a file libjpeg rejects fails the test's
  // comparison with 3 components.
  int components = 0;
  int h0 = 0, v0 = 0;
  bool progressive = false;
};
// The manager must stay the first member: libjpeg hands back a pointer to it, and the error
// handler casts that pointer to the whole struct to reach the jump buffer.
struct JpegFailure {
  jpeg_error_mgr manager;
  std::jmp_buf jump;
};
// Parses the header alone, without decoding pixels. A libjpeg error jumps back to the setjmp
// below, and the result is then an empty header.
JpegHeader ReadJpegHeader(const Bytes& bytes) {
  JpegHeader header;
  JpegFailure failure{};
  jpeg_decompress_struct info{};
  info.err = jpeg_std_error(&failure.manager);
  // libjpeg's own error_exit ends the process, which would take the whole test program down. The
  // replacement must not return to libjpeg either, hence the longjmp. It is set after
  // jpeg_std_error, which fills in the defaults and would overwrite it.
  failure.manager.error_exit = [](j_common_ptr i) {
    std::longjmp(reinterpret_cast<JpegFailure*>(i->err)->jump, 1);
  };
  // The jump target has to be set before the first libjpeg call that can fail. As info starts
  // zeroed, destroying it is valid even if its creation was what failed.
  if (setjmp(failure.jump) != 0) {
    jpeg_destroy_decompress(&info);
    return {};
  }
  jpeg_create_decompress(&info);
  jpeg_mem_src(&info, bytes.data(), static_cast<unsigned long>(bytes.size()));
  jpeg_read_header(&info, TRUE);
  // Component 0 is luma. With chroma at 1 x 1, luma factors of 2 x 2 mean 4:2:0, 2 x 1 means 4:2:2
  // and 1 x 1 means 4:4:4.
  header = {info.num_components, info.comp_info[0].h_samp_factor, info.comp_info[0].v_samp_factor,
            info.progressive_mode != 0};
  jpeg_destroy_decompress(&info);
  return header;
}

// A JPEG by libjpeg at `quality`, the luma sampled h × v against chroma, or grey.
Bytes JpegWith(const Image& image, int quality, int h, int v, bool progressive, bool grey = false) {
  return LibjpegFile(
      image,
      {.quality = quality, .h = h, .v = v, .progressive = progressive, .grey = grey, .scans = {}});
}

// A floor of 99 dB in effect asks for identical pixels: by the usual 8-bit formula, a single
// channel off by one among the 37 * 29 * 3 = 3219 colour values already brings the PSNR down to
// about 83 dB.
struct Case {
  std::string name;
  Bytes original;
  Container hint;
  Image picture;     // encoded like the original, of its size
  double minRgb;     // dB, against the picture
  // Doubles as a flag: above 0 also means that StoresAlpha must say yes to the result.
  double minAlpha;   // dB, 0 when the format keeps no alpha
  std::size_t keep;  // leading bytes of the original the result repeats (its headers)
};

// The size of 37 x 29 leaves one pixel over 4 in both directions, so the last DXT blocks are
// partly filled and a 24-bit BMP row of 111 bytes needs padding.
std::vector<Case> Cases() {
  const Image opaque = Colourful(37, 29, 1, false);
  const Image alpha = Colourful(37, 29, 2, true);
  // Red is copied to the three channels because the one-channel formats can give back nothing but
  // a grey; with a coloured picture their 99 dB floor could not be met.
  const Image grey = MakeImage(37, 29, [&](std::uint32_t x, std::uint32_t y) {
    const Rgba p = PixelAt(opaque, x, y);
    return Rgba{p.r, p.r, p.r, 255};
  });
  // The 8-bit palette formats need a picture whose colours fit their table, which the 64 of the
  // posterised one do.
  const Image poster = Posterised(opaque);
  // DXT1's alpha is one bit, and its transparent pixels black.
  const Image binary = MakeImage(37, 29, [&](std::uint32_t x, std::uint32_t y) {
    const Rgba p = PixelAt(alpha, x, y);
    // An alpha of 127 becomes transparent black and 128 becomes opaque, so nothing lies between
    // the two values one bit can hold and the alpha floor can be 99.
    return p.a < 128 ? Rgba{0, 0, 0, 0} : Rgba{p.r, p.g, p.b, 255};
  });
  std::vector<Case> cases = {
      // DXT keeps the header whole: the fixtures write no pitch.
      {"DXT1", DdsCompressed(opaque, "DXT1"), Container::Dds, opaque, 24, 0, 128},
      {"DXT1 with 1-bit alpha", DdsCompressed(binary, "DXT1"), Container::Dds, binary, 24, 99, 128},
      {"DXT3", DdsCompressed(alpha, "DXT3"), Container::Dds, alpha, 23, 33, 128},
      {"DXT5", DdsCompressed(alpha, "DXT5"), Container::Dds, alpha, 23, 35, 128},
      {"RGB24", DdsMasked(opaque, 0x40, 24, 0xFF0000, 0xFF00, 0xFF, 0), Container::Dds, opaque, 99,
       0, 128},
      {"RGBA32", DdsMasked(alpha, 0x41, 32, 0xFF0000, 0xFF00, 0xFF, 0xFF000000), Container::Dds,
       alpha, 99, 99, 128},
      {"BGRX32", DdsMasked(opaque, 0x40, 32, 0xFF, 0xFF00, 0xFF0000, 0), Container::Dds, opaque, 99,
       0, 128},
      {"RGB565", DdsMasked(opaque, 0x40, 16, 0xF800, 0x7E0, 0x1F, 0), Container::Dds, opaque, 36, 0,
       128},
      {"ARGB1555", DdsMasked(alpha, 0x41, 16, 0x7C00, 0x3E0, 0x1F, 0x8000), Container::Dds, alpha,
       34, 10, 128},
      {"ARGB4444", DdsMasked(alpha, 0x41, 16, 0xF00, 0xF0, 0xF, 0xF000), Container::Dds, alpha, 30,
       30, 128},
      {"L8", DdsMasked(grey, 0x20000, 8, 0xFF, 0, 0, 0), Container::Dds, grey, 99, 0, 128},
      {"A8L8", DdsMasked(alpha, 0x20001, 16, 0xFF, 0, 0, 0xFF00), Container::Dds,
       MakeImage(37, 29,
                 [&](std::uint32_t x, std::uint32_t y) {
                   // The file is made from the coloured picture with its luminance mask on red, so
                   // what must come back is red in the three channels with the picture's own
                   // alpha.
                   const Rgba p = PixelAt(alpha, x, y);
                   return Rgba{p.r, p.r, p.r, p.a};
                 }),
       99, 99, 128},
      {"BMP 8-bit", Bmp8(poster), Container::Bmp, poster, 99, 0, 54 + 4 * 64},
      {"BMP 24-bit", BmpFile(opaque, 24), Container::Bmp, opaque, 99, 0, 54},
      {"BMP 32-bit", BmpFile(alpha, 32), Container::Bmp, alpha, 99, 99, 54},
      {"BMP 24-bit top down", BmpFile(opaque, 24, true), Container::Bmp, opaque, 99, 0, 54},
      {"JPEG grey", JpegWith(grey, 90, 1, 1, false, true), Container::Jpeg, grey, 35, 0, 0},
  };
  // Targa: each pixel size, plain and run-length, bottom up, top down and right to left.
  struct Tga {
    // The type is the uncompressed one of the Targa header: 1 is colour-mapped, 2 true colour, 3
    // grey.
    int type, bits;
    double minRgb, minAlpha;
  };
  for (const Tga t : {Tga{2, 16, 36, 0}, Tga{2, 24, 99, 0}, Tga{2, 32, 99, 99}, Tga{3, 8, 99, 0},
                      Tga{1, 8, 99, 0}}) {
    // Adding 8 to a Targa type gives its run-length form: 1, 2 and 3 become 9, 10 and 11. With
    // three origins, the five layouts make 30 cases.
    for (int rle : {0, 8}) {
      // These are bits of the Targa descriptor byte: 0x20 set means rows run top down, 0x10 means
      // pixels run right to left, and 0x30 is both.
      for (const std::uint8_t origin :
           {std::uint8_t{0x00}, std::uint8_t{0x20}, std::uint8_t{0x30}}) {
        // The order of the tests matters: type 3 and type 1 are both 8-bit and are told apart by
        // type, and what is left, 16 and 24 bits, takes the opaque picture.
        const Image& picture = t.type == 3    ? grey
                               : t.bits == 32 ? alpha
                               : t.type == 1  ? poster
                                              : opaque;
        const std::string name = "TGA type " + std::to_string(t.type + rle) + " " +
                                 std::to_string(t.bits) + "-bit origin " + std::to_string(origin);
        // The files of origin 0x30 are the ones asked to carry a footer. The test finds them again
        // by the name's decimal "origin 48", so the name and this condition must change together.
        // The 18 bytes kept are the Targa header.
        cases.push_back({name, TgaFile(picture, {t.type + rle, t.bits, origin, origin == 0x30}),
                         Container::Tga, picture, t.minRgb, t.minAlpha, 18});
      }
    }
  }
  return cases;
}

// Runs each case through probe, encode, probe and decode. The facts are compared with the
// original's, the pixels with the picture that went in.
TEST(EncodeLike, EachFormatReadsBackAsTheOriginalsLayout) {
  for (const Case& c : Cases()) {
    SCOPED_TRACE(c.name);
    // The hint is passed to each call because a Targa has no signature at its start to be known
    // by.
    const zra::image::Facts before = zra::image::Probe(c.original, c.hint);
    const Encoded encoded = zra::image::EncodeLike(c.picture, c.original, c.hint);
    const zra::image::Facts after = zra::image::Probe(encoded.bytes, c.hint);
    EXPECT_EQ(after.format, before.format);
    EXPECT_EQ(after.width, c.picture.width);
    EXPECT_EQ(after.height, c.picture.height);
    EXPECT_EQ(after.hasAlpha, before.hasAlpha);
    EXPECT_EQ(zra::image::StoresAlpha(encoded.bytes, c.hint), c.minAlpha > 0);
    EXPECT_FALSE(encoded.resized);
    // Must hold before the comparison below, which reads keep bytes from the result. With a keep
    // of 0, as for JPEG, that comparison passes without looking at anything.
    ASSERT_GE(encoded.bytes.size(), c.keep);
    EXPECT_TRUE(std::equal(c.original.begin(), c.original.begin() + c.keep, encoded.bytes.begin()))
        << "the headers differ";
    if (c.hint == Container::Tga) {  // the footer too, when there was one
      // The length of 18 takes in the literal's closing zero byte, which is part of a Targa
      // footer: 17 characters and the zero. The check works both ways, so a footer added where the
      // original had none fails too.
      const std::string footer("TRUEVISION-XFILE.", 18);
      EXPECT_EQ(std::string(encoded.bytes.end() - 18, encoded.bytes.end()) == footer,
                c.name.find("origin 48") != std::string::npos);
    }
    const Image decoded = zra::image::Decode(encoded.bytes, c.hint);
    EXPECT_GE(Psnr(c.picture, decoded, false), c.minRgb);
    // No worse than the original's own coding of the same picture.
    const Image reference = zra::image::Decode(c.original, c.hint);
    // The fixed floors are loose for the lossy formats. This one follows the picture: the result
    // may lose at most 0.5 dB against the fixture's own file of the same pixels.
    EXPECT_GE(Psnr(c.picture, decoded, false), Psnr(c.picture, reference, false) - 0.5);
    if (c.minAlpha > 0) {
      EXPECT_GE(Psnr(c.picture, decoded, true), c.minAlpha);
    }
  }
}

// The original is made from the very picture that is then encoded, so if the settings are read
// back rightly the two files should be nearly the same size.
TEST(EncodeLike, JpegKeepsQualitySubsamplingAndProgression) {
  const Image picture = Colourful(64, 48, 3, false);
  // h and v are the luma sampling factors; the label is the format text expected of the result,
  // the quality found in the original included.
  struct Jpeg {
    int quality, h, v;
    bool progressive;
    const char* label;
  } table[] = {
      {85, 2, 2, false, "JPEG q85 4:2:0"},
      {95, 1, 1, false, "JPEG q95 4:4:4"},
      {70, 2, 1, false, "JPEG q70 4:2:2"},
      {90, 2, 2, true, "JPEG q90 4:2:0 progressive"},
      {40, 1, 1, true, "JPEG q40 4:4:4 progressive"},
  };
  for (const Jpeg& j : table) {
    SCOPED_TRACE(j.label);
    const Bytes original = JpegWith(picture, j.quality, j.h, j.v, j.progressive);
    const Encoded encoded = zra::image::EncodeLike(picture, original);
    EXPECT_EQ(encoded.format, j.label);
    const JpegHeader header = ReadJpegHeader(encoded.bytes);
    EXPECT_EQ(header.components, 3);
    EXPECT_EQ(header.h0, j.h);
    EXPECT_EQ(header.v0, j.v);
    EXPECT_EQ(header.progressive, j.progressive);
    // The same settings give the same coding as the original's, nearly to the byte.
    EXPECT_NEAR(double(encoded.bytes.size()), double(original.size()),
                double(original.size()) * 0.02);
    // The lower floor of 24 dB is for the quality 40 row; the other rows are at 70 or above.
    EXPECT_GE(Psnr(picture, zra::image::Decode(encoded.bytes), false), j.quality >= 70 ? 28 : 24);
  }
}

// The mip policy: a full chain stays full at the new size, else the same count as far
// as the new size goes; the header's linear size, count and flags follow.
TEST(EncodeLike, MipChainFollowsTheOriginalsPolicy) {
  // 64 x 64 has a full chain of 7 levels, so at 128 x 32 it becomes 8 and at 5 x 3 it becomes 3
  // (5x3, 2x1, 1x1). A partial 3 at 2 x 2 stops at 2, where the chain ends. A count of 50 is
  // beyond any chain of that size and counts as full. A single level stays single, even for 1 x 1.
  struct Mips {
    std::uint32_t width, height, mips;  // the original's
    std::uint32_t newWidth, newHeight, expected;
  } table[] = {
      {64, 64, 7, 64, 64, 7},  {64, 64, 7, 128, 32, 8}, {64, 64, 7, 5, 3, 3},
      {64, 64, 3, 64, 64, 3},  {64, 64, 3, 2, 2, 2},    {64, 64, 1, 256, 256, 1},
      {64, 64, 50, 16, 16, 5}, {30, 10, 5, 30, 10, 5},  {1, 1, 1, 4, 4, 1},
  };
  // The two formats differ in block size, 8 bytes against 16, which the expected length below
  // depends on.
  for (const char* fourCc : {"DXT1", "DXT5"}) {
    for (const Mips& m : table) {
      SCOPED_TRACE(std::string(fourCc) + " " + std::to_string(m.width) + "x" +
                   std::to_string(m.height) + "/" + std::to_string(m.mips) + " to " +
                   std::to_string(m.newWidth) + "x" + std::to_string(m.newHeight));
      DdsHeaderFields fields;
      fields.width = m.width, fields.height = m.height, fields.mipCount = m.mips;
      fields.fourCc = fourCc;
      Bytes original = DdsHeader(fields);
      // Adds zeros for the first level at 16 bytes a block: 4096 for 64 x 64. A DXT5 header naming
      // 7 levels therefore has no data for the smaller ones, and encoding has to manage with what
      // the header says.
      original.resize(original.size() + (m.width + 3) / 4 * ((m.height + 3) / 4) * 16, 0);
      const Image picture = Colourful(m.newWidth, m.newHeight, 4, false);
      const Encoded encoded = zra::image::EncodeLike(picture, original);
      EXPECT_EQ(encoded.mipCount, m.expected);
      const zra::image::Facts facts = zra::image::Probe(encoded.bytes);
      EXPECT_EQ(facts.mipCount, m.expected);
      EXPECT_EQ(facts.format, std::string("DDS/") + fourCc);
      const std::size_t blockBytes = fourCc[3] == '1' ? 8 : 16;
      // The 4-byte signature and the 124-byte header come before the first level.
      std::size_t length = 128;
      for (std::uint32_t i = 0; i < m.expected; ++i) {
        // A side is halved and held at 1, then rounded up to whole blocks. For 5 x 3 the three
        // levels take 2, 1 and 1 blocks, so a DXT1 file is 128 + 4 * 8 = 160 bytes and a DXT5 file
        // 192.
        length += (std::max(1u, m.newWidth >> i) + 3) / 4 *
                  ((std::max(1u, m.newHeight >> i) + 3) / 4) * blockBytes;
      }
      EXPECT_EQ(encoded.bytes.size(), length);
      // The caps field is at byte 108; 0x400000 marks mipmaps and 0x8 a complex surface. The test
      // asks for at least one of the two with several levels and for neither with one.
      EXPECT_EQ((Le32(encoded.bytes, 108) & 0x400008) != 0, m.expected > 1) << "caps";
      const bool resized = m.newWidth != m.width || m.newHeight != m.height;
      EXPECT_EQ(encoded.resized, resized);
      if (resized) {
        EXPECT_NE(encoded.Summary().find("size changed from " + std::to_string(m.width) + "x" +
                                         std::to_string(m.height)),
                  std::string::npos);
      }
    }
  }
}

// A checkerboard of black and white halves to 50% in linear light (sRGB 188), not 128.
TEST(EncodeLike, MipsAreFilteredInLinearLight) {
  // Neighbours alternate, so any 2 x 2 square holds two white and two black pixels and the next
  // level should be one even grey.
  const Image board = MakeImage(16, 16, [](std::uint32_t x, std::uint32_t y) {
    const std::uint8_t v = (x + y) % 2 == 0 ? 255 : 0;
    return Rgba{v, v, v, 255};
  });
  const Bytes original = DdsMasked(board, 0x41, 32, 0xFF, 0xFF00, 0xFF0000, 0xFF000000);
  Bytes withMips = original;
  // The header's flags start at byte 8, so 0x2 in byte 10 is the flag 0x20000. Both it and the
  // count at byte 28 are set by hand; no data is added for the four smaller levels.
  withMips[10] |= 0x2;  // DDSD_MIPMAPCOUNT
  withMips[28] = 5;
  const Encoded encoded = zra::image::EncodeLike(board, withMips);
  ASSERT_EQ(encoded.mipCount, 5u);
  // The levels hold 256, 64, 16, 4 and 1 pixels, 341 in all at 4 bytes each. Checking the length
  // first keeps the reads of level 1 inside the buffer.
  ASSERT_EQ(encoded.bytes.size(), 128u + 4 * (256 + 64 + 16 + 4 + 1));
  const std::size_t level1 = 128 + 4 * 256;
  // 64 bytes are 16 pixels, the first two rows of the 8 x 8 level. The masks put alpha in every
  // fourth byte, and it must stay 255.
  for (std::size_t i = 0; i < 64; ++i) {
    const std::uint8_t v = encoded.bytes[level1 + i];
    if (i % 4 == 3) {
      EXPECT_EQ(v, 255);
    } else {
      // The margin allows 180 to 196 for rounding and filter choice, still far from the 128 that
      // averaging the stored values would give.
      EXPECT_NEAR(v, 188, 8) << "byte " << i;
    }
  }
  EXPECT_EQ(encoded.Summary(), "RGBA32, 16x16, 5 mip levels");
}

// An opaque DXT5 stays DXT5: the trap of an alpha channel dropped on the way.
TEST(EncodeLike, OpaqueDxt5StaysDxt5AndKeepsItsAlphaChannel) {
  const Image picture = Colourful(32, 32, 5, false);
  const Bytes original = DdsCompressed(picture, "DXT5");
  // The picture is opaque, so the answer can come from the format alone: yes for DXT5, no for
  // DXT1.
  EXPECT_TRUE(zra::image::StoresAlpha(original));
  EXPECT_FALSE(zra::image::StoresAlpha(DdsCompressed(picture, "DXT1")));
  const Encoded encoded = zra::image::EncodeLike(picture, original);
  EXPECT_EQ(encoded.format, "DXT5");
  // Byte 84 is where the header keeps its four-character code.
  EXPECT_EQ(Le32(encoded.bytes, 84), Le32(original, 84));
  // The PNG of it keeps an alpha channel when asked, and reads back as the same pixels.
  const Bytes png = zra::image::EncodePng(zra::image::Decode(original), 1, true);
  // Byte 25 of a PNG is the colour type: 8 bytes of signature, 8 of chunk length and name, 4 each
  // of width and height, and 1 of bit depth come before it.
  EXPECT_EQ(png[25], 6) << "colour type RGBA";
  // Without the third argument the same opaque pixels are written as RGB, so a caller who needs
  // the alpha channel kept has to ask for it.
  EXPECT_EQ(zra::image::EncodePng(zra::image::Decode(original))[25], 2) << "colour type RGB";
  EXPECT_EQ(CompareImages(zra::image::Decode(original), ReadPng(png)), "");
}

// A 32-bit V4 bitmap of bit-field masks, 1x1, its alpha mask as given.
Bytes BmpV4(std::uint32_t alphaMask) {
  // 14 bytes of file header, 108 of V4 header and one 4-byte pixel, which stays zero.
  Bytes out(14 + 108 + 4, 0);
  auto set32 = [&](std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i)
      out[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
  };
  out[0] = 'B', out[1] = 'M';
  set32(2, static_cast<std::uint32_t>(out.size()));
  set32(10, 14 + 108);
  set32(14, 108);
  set32(18, 1);
  set32(22, 1);
  out[26] = 1, out[28] = 32;
  set32(30, 3);  // BI_BITFIELDS
  // The masks for red, green, blue and alpha follow the first 40 bytes of the info header, so they
  // start at 14 + 40 = 54.
  set32(54, 0xFF0000), set32(58, 0xFF00), set32(62, 0xFF), set32(66, alphaMask);
  return out;
}

TEST(StoresAlpha, ByFormatNotByPixels) {
  const Image opaque = Colourful(8, 8, 7, false);
  DdsHeaderFields flagged;
  // The one block added below is all zeros: its indices are 0, which picks the first colour and
  // not DXT1's transparent fourth. No pixel is transparent, so the yes expected of this file rests
  // on the flag.
  flagged.pfFlags = 0x4 | 0x1;  // DXT1 with DDPF_ALPHAPIXELS
  Bytes flaggedDxt1 = DdsHeader(flagged);
  flaggedDxt1.resize(128 + 8, 0);
  const struct {
    const char* name;
    Bytes file;
    Container hint;
    bool alpha;
  } table[] = {
      {"DXT1", DdsCompressed(opaque, "DXT1"), Container::Dds, false},
      {"DXT1 flagged", flaggedDxt1, Container::Dds, true},
      {"DXT3", DdsCompressed(opaque, "DXT3"), Container::Dds, true},
      {"RGB24", DdsMasked(opaque, 0x40, 24, 0xFF0000, 0xFF00, 0xFF, 0), Container::Dds, false},
      {"RGBA32", DdsMasked(opaque, 0x41, 32, 0xFF0000, 0xFF00, 0xFF, 0xFF000000), Container::Dds,
       true},
      {"TGA 24", TgaFile(opaque, {2, 24}), Container::Tga, false},
      {"TGA 32", TgaFile(opaque, {2, 32}), Container::Tga, true},
      {"BMP 24", BmpFile(opaque, 24), Container::Bmp, false},
      {"BMP 32", BmpFile(opaque, 32), Container::Bmp, true},
      {"BMP V4 bit fields, no alpha mask", BmpV4(0), Container::Bmp, false},
      {"BMP V4 bit fields, alpha mask", BmpV4(0xFF000000), Container::Bmp, true},
      {"JPEG", JpegFile(opaque, 90), Container::Jpeg, false},
  };
  for (const auto& row : table) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(zra::image::StoresAlpha(row.file, row.hint), row.alpha);
  }
}

// Colours not in the palette go to the nearest entry, and the result says so.
// What a plain file replacing an entry is compared by: the layout EncodeLike keeps, so
// that files of one format name but other bits (channel order, pixel size, run-length
// coding, header version, subsampling, progression, DXT1's 1-bit alpha) differ.
TEST(StoredLayout, NamesWhatEncodingKeeps) {
  const Image opaque = Colourful(16, 8, 7, false);
  // The transparent part is exactly the first column of 4 x 4 blocks, so a block is either wholly
  // transparent or wholly opaque.
  const Image cutOut = MakeImage(16, 8, [](std::uint32_t x, std::uint32_t) {
    return x < 4 ? Rgba{0, 0, 0, 0} : Rgba{200, 90, 40, 255};
  });
  // The masks in a layout are in hexadecimal, in the order red, green, blue, alpha. The two RGB32
  // rows differ in nothing but channel order, which the layout must show.
  const struct {
    Bytes file;
    Container hint;
    const char* layout;
  } table[] = {
      {DdsCompressed(opaque, "DXT1"), Container::Dds, "DDS/DXT1 without alpha"},
      {DdsCompressed(cutOut, "DXT1"), Container::Dds, "DDS/DXT1 with alpha"},
      {DdsCompressed(opaque, "DXT3"), Container::Dds, "DDS/DXT3 with alpha"},
      {DdsCompressed(opaque, "DXT5"), Container::Dds, "DDS/DXT5 with alpha"},
      {DdsMasked(opaque, 0x40, 32, 0xFF0000, 0xFF00, 0xFF, 0), Container::Dds,
       "DDS/RGB32 (masks FF0000 FF00 FF 0) without alpha"},
      {DdsMasked(opaque, 0x40, 32, 0xFF, 0xFF00, 0xFF0000, 0), Container::Dds,
       "DDS/RGB32 (masks FF FF00 FF0000 0) without alpha"},
      {DdsMasked(opaque, 0x40, 16, 0xF800, 0x7E0, 0x1F, 0), Container::Dds,
       "DDS/RGB16 (masks F800 7E0 1F 0) without alpha"},
      {DdsMasked(opaque, 0x41, 16, 0x7C00, 0x3E0, 0x1F, 0x8000), Container::Dds,
       "DDS/RGBA16 (masks 7C00 3E0 1F 8000) with alpha"},
      {TgaFile(opaque, {2, 24}), Container::Tga, "TGA 24-bit without alpha"},
      {TgaFile(opaque, {10, 32}), Container::Tga, "TGA 32-bit RLE with alpha"},
      {TgaFile(opaque, {2, 16}), Container::Tga, "TGA 16-bit without alpha"},
      {TgaFile(Posterised(opaque), {1, 8}), Container::Tga,
       "TGA colour-mapped 8-bit without alpha"},
      {TgaFile(opaque, {3, 8}), Container::Tga, "TGA grey 8-bit without alpha"},
      {BmpFile(opaque, 24), Container::Bmp, "BMP 24-bit, Windows 3 header without alpha"},
      {BmpFile(opaque, 32), Container::Bmp, "BMP 32-bit, Windows 3 header with alpha"},
      {Bmp8(Posterised(opaque)), Container::Bmp, "BMP 8-bit, Windows 3 header without alpha"},
      {BmpV4(0xFF000000), Container::Bmp, "BMP 32-bit, V4 header with alpha"},
      {JpegWith(opaque, 90, 2, 2, false), Container::Jpeg, "JPEG 4:2:0 baseline without alpha"},
      {JpegWith(opaque, 90, 1, 1, true), Container::Jpeg, "JPEG 4:4:4 progressive without alpha"},
      {JpegWith(opaque, 90, 1, 1, false, true), Container::Jpeg,
       "JPEG grey baseline without alpha"},
  };
  for (const auto& row : table) {
    SCOPED_TRACE(row.layout);
    EXPECT_EQ(zra::image::StoredLayout(row.file, row.hint), row.layout);
  }
  // A hint does not make up for a missing header: four bytes that are no DDS must throw and not
  // yield a layout.
  EXPECT_THROW(zra::image::StoredLayout(Bytes{'n', 'o', 'n', 'e'}, Container::Dds), ImageError);
}

// The palette has black, white and red. The edited picture has a new size and colours mostly off
// the palette, so both notes must show in the summary.
TEST(EncodeLike, PaletteImagesMapToTheirOwnPalette) {
  const Image three = MakeImage(3, 1, [](std::uint32_t x, std::uint32_t) {
    return x == 0 ? Rgba{0, 0, 0, 255} : x == 1 ? Rgba{255, 255, 255, 255} : Rgba{255, 0, 0, 255};
  });
  const Image edited = MakeImage(5, 2, [](std::uint32_t x, std::uint32_t) {
    // Distances decide the less obvious ones: 90, 90, 90 is 24300 from black in squared distance,
    // 43425 from red and 81675 from white, so it goes to black; 200, 40, 30 is nearest to red.
    const Rgba near[] = {{10, 20, 5, 255},
                         {240, 250, 230, 255},
                         {200, 40, 30, 255},
                         {255, 0, 0, 255},
                         {90, 90, 90, 255}};
    return near[x];
  });
  const Rgba expected[] = {
      {0, 0, 0, 255}, {255, 255, 255, 255}, {255, 0, 0, 255}, {255, 0, 0, 255}, {0, 0, 0, 255}};
  // The BMP is passed with the Targa hint as well, so its own signature has to win over the hint.
  for (const Bytes& original : {Bmp8(three), TgaFile(three, {1, 8, 0x20, true})}) {
    const Encoded encoded = zra::image::EncodeLike(edited, original, Container::Tga);
    EXPECT_TRUE(encoded.paletteMapped);
    EXPECT_TRUE(encoded.resized);
    EXPECT_EQ(encoded.Summary().find("palette mapped, size changed from 3x1") != std::string::npos,
              true)
        << encoded.Summary();
    const Image decoded = zra::image::Decode(encoded.bytes, Container::Tga);
    // Reads the second row, which also shows that the row length follows the new width: the BMP's
    // rows of 5 pixels take 8 bytes.
    for (std::uint32_t x = 0; x < 5; ++x) {
      EXPECT_EQ(PixelAt(decoded, x, 1), expected[x]) << x;
    }
  }
}

// Both the error code and a piece of its message are checked, so that a refusal for some other
// reason does not pass.
TEST(EncodeLike, RefusesWhatItCannotWrite) {
  const Image picture = Colourful(8, 8, 6, false);
  DdsHeaderFields cube;
  // In the second caps field 0x200 marks a cube map and 0xFC00 its six faces; 0x200000 below marks
  // a volume.
  cube.caps2 = 0x200 | 0xFC00;
  DdsHeaderFields volume;
  volume.caps2 = 0x200000;
  volume.depth = 4;
  Bytes bigMap = TgaFile(picture, {1, 8, 0x20, false});
  // The Targa map length is a little-endian 16-bit field at bytes 5 and 6: 44 + 1 * 256 = 300.
  bigMap[5] = 44, bigMap[6] = 1;  // 300 entries
  DdsHeaderFields dx10;
  dx10.fourCc = "DX10";
  // Some rows turn on sizes: the inconsistent picture claims 8 x 8, which needs 256 bytes, and has
  // 4; a width of 70000 does not fit Targa's 16-bit field, which ends at 65535.
  struct Refusal {
    const char* name;
    Bytes original;
    Image picture;
    ImageErrc code;
    const char* says;
    // Files with a signature are recognised despite this default. The row with no image passes
    // Unknown, so that nothing is left to assume about its bytes.
    Container hint = Container::Tga;
  } table[] = {
      {"cube map", DdsHeader(cube), picture, ImageErrc::Unsupported, "cube maps are not written"},
      {"volume", DdsHeader(volume), picture, ImageErrc::Unsupported,
       "volume textures are not written"},
      {"DX10", DdsHeader(dx10), picture, ImageErrc::Unsupported, "DX10 is not written"},
      {"no image", Bytes{'n', 'o', 'p', 'e'}, picture, ImageErrc::Unrecognised, "not an image",
       Container::Unknown},
      {"cut header", Bytes{'D', 'D', 'S', ' ', 124, 0}, picture, ImageErrc::Truncated, "cut short"},
      {"TGA map of 300 entries", bigMap, picture, ImageErrc::Unsupported, "more than 256 entries"},
      {"empty picture", BmpFile(picture, 24), Image{}, ImageErrc::BadArgument, "empty"},
      {"inconsistent picture", BmpFile(picture, 24), Image{8, 8, std::vector<std::uint8_t>(4)},
       ImageErrc::BadArgument, "inconsistent"},
      {"TGA too wide", TgaFile(picture, {}), Colourful(70000, 1, 1, false), ImageErrc::TooLarge,
       "too large to encode"},
  };
  for (const Refusal& r : table) {
    SCOPED_TRACE(r.name);
    try {
      zra::image::EncodeLike(r.picture, r.original, r.hint);
      ADD_FAILURE() << "encoded";
    } catch (const ImageError& e) {
      EXPECT_EQ(e.code(), r.code);
      EXPECT_NE(std::string(e.what()).find(r.says), std::string::npos) << e.what();
    }
  }
}

}  // namespace

namespace {

// Mip levels are filtered in bands of rows and DXT blocks in rows of blocks, one a
// thread: the bands must join without a seam, whatever the count.
TEST(EncodeLike, TheSameBytesOnAnyNumberOfThreads) {
  // Neither 200 rows nor their 50 rows of blocks divide evenly by 7, so the bands of the second
  // run are of unequal height. A width of 256 gives the full chain of 9 levels.
  const Image picture = Colourful(256, 200, 8, true);
  for (const char* fourCc : {"DXT5", "RGBA32"}) {
    SCOPED_TRACE(fourCc);
    DdsHeaderFields fields;
    fields.width = 256, fields.height = 200, fields.mipCount = 9;
    // RGBA32 has no blocks to compress, so a difference there points at the mip filtering; DXT5
    // goes through both.
    if (std::string(fourCc) == "RGBA32") {
      fields.pfFlags = 0x41, fields.bitCount = 32;
      fields.masks[0] = 0xFF, fields.masks[1] = 0xFF00, fields.masks[2] = 0xFF0000;
      fields.masks[3] = 0xFF000000;
    } else {
      fields.fourCc = fourCc;
    }
    // A header with no pixels after it is enough here, since only the layout is taken from the
    // original.
    const Bytes original = DdsHeader(fields);
    zra::image::EncodeOptions one, seven;
    one.threads = 1, seven.threads = 7;
    const Encoded a = zra::image::EncodeLike(picture, original, Container::Dds, one);
    const Encoded b = zra::image::EncodeLike(picture, original, Container::Dds, seven);
    EXPECT_EQ(a.mipCount, 9u);
    EXPECT_TRUE(a.bytes == b.bytes);
  }
}

// Each block's colours are fitted by a quick range fit refined by least squares, and by
// libsquish's cluster fit only where that fit leaves a visible error: the picture must
// come out no worse than cluster fit on every block would make it. Grain on a gradient
// gives blocks of both kinds. Pixels decoded from DXT1 blocks of any endpoints, as
// another encoder chose them, must come back exactly.
TEST(EncodeLike, DxtColoursFitAsWellAsClusterFitOnEveryBlock) {
  // A fixed seed and unsigned arithmetic, which wraps by definition, repeat the same sequence on
  // each run. The low 8 bits are dropped because they repeat after short periods in such a
  // generator.
  std::uint32_t state = 12345;
  const auto random = [&state](std::uint32_t range) {
    state = state * 1103515245u + 12345u;
    return (state >> 8) % range;
  };
  const auto grain = [&] { return static_cast<int>(random(9)) - 4; };
  const auto clamp = [](int v) { return static_cast<std::uint8_t>(std::clamp(v, 0, 255)); };
  // Four bands of 32 columns with growing grain: a channel moves by at most 2, 4, 6 and 8. Alpha
  // falls from 255 in the top row to 160 in the last.
  const Image grainy = MakeImage(128, 96, [&](std::uint32_t x, std::uint32_t y) {
    const int amount = x < 32 ? 1 : x < 64 ? 2 : x < 96 ? 3 : 4;
    return Rgba{clamp(int(x * 2) + amount * grain() / 2), clamp(int(y * 2) + amount * grain() / 2),
                clamp(160 + amount * grain() / 2), static_cast<std::uint8_t>(255 - y)};
  });
  // These pixels have been through DXT1 once, so blocks that reproduce them exactly are known to
  // exist.
  const Image decoded = zra::image::Decode(DdsCompressed(Colourful(128, 96, 5, false), "DXT1"));
  Bytes blocks(32 * 24 * 8);
  for (std::size_t b = 0; b < blocks.size(); b += 8) {
    // Four-colour blocks of random endpoints; of two or three colours where few indices.
    std::uint32_t c0 = random(0x10000), c1 = random(0x10000);
    // The first endpoint must be the greater, or DXT1 switches to three colours and a transparent
    // one. Equal endpoints are parted first, 6 and 6 becoming 7 and 6, and the swap comes last
    // because that change can leave the first one smaller.
    if (c0 == c1) c0 ^= 1;
    if (c0 < c1) std::swap(c0, c1);
    const std::uint32_t indices = random(0x10000) * 0x10000 + random(0x10000);
    // Of every three blocks, the first keeps the low bit of each 2-bit index, leaving 0 and 1, so
    // two colours; the second keeps either the low or the high bit, leaving 0, 1 and 2; the third
    // keeps them as drawn.
    const std::uint32_t few = b % 24 == 0 ? 0x55555555u : b % 24 == 8 ? 0xA5A5A5A5u : ~0u;
    const std::uint32_t v[2] = {c0 | (c1 << 16), indices & few};
    for (int i = 0; i < 8; ++i)
      blocks[b + i] = static_cast<std::uint8_t>(v[i / 4] >> (8 * (i % 4)));
  }
  const Image foreign = zra::image::Decode(DdsBlocks(128, 96, "DXT1", blocks));
  struct Row {
    const char* name;
    const char* fourCc;
    int flags;
    const Image* picture;
    bool exact;
  } rows[] = {{"DXT1 of squish's blocks", "DXT1", squish::kDxt1, &decoded, true},
              {"DXT1 of random blocks", "DXT1", squish::kDxt1, &foreign, true},
              {"DXT1", "DXT1", squish::kDxt1, &grainy, false},
              {"DXT3", "DXT3", squish::kDxt3, &grainy, false},
              {"DXT5", "DXT5", squish::kDxt5, &grainy, false}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A copy, because alpha is overwritten below and the grainy picture is used again by the DXT3
    // and DXT5 rows.
    Image picture = *row.picture;
    // The reference fit weights colours by alpha, and the grainy picture's alpha varies. With 255
    // throughout, DXT1 pixels count alike, and no alpha is expected back from a format that would
    // not keep it.
    if (row.flags == squish::kDxt1) {
      for (std::size_t i = 3; i < picture.rgba.size(); i += 4)
        picture.rgba[i] = 255;
    }
    Bytes clustered(static_cast<std::size_t>(squish::GetStorageRequirements(128, 96, row.flags)));
    squish::CompressImage(picture.rgba.data(), 128, 96, clustered.data(),
                          row.flags | squish::kColourClusterFit | squish::kWeightColourByAlpha);
    // The cluster-fit blocks serve twice: decoded, as the quality to reach, and in a DDS, as the
    // original whose layout is followed.
    const Image reference = zra::image::Decode(DdsBlocks(128, 96, row.fourCc, clustered));
    const Encoded encoded =
        zra::image::EncodeLike(picture, DdsBlocks(128, 96, row.fourCc, clustered), Container::Dds);
    const Image back = zra::image::Decode(encoded.bytes);
    if (row.exact) {
      EXPECT_EQ(CompareImages(picture, back), "");
    } else {
      // 0.05 dB allows a mean squared error about 1.2% above that of cluster fit on the whole
      // picture.
      EXPECT_GE(Psnr(picture, back, false), Psnr(picture, reference, false) - 0.05);
    }
  }
}

}  // namespace
