// DirectDraw Surface: the header and pixel format are read here; the top mip level of a
// plain 2D texture is decoded, DXT1/3/5 blocks by libsquish and uncompressed pixels by
// their bit masks. Cube maps, volumes and other formats are described, not decoded.

#include <squish.h>

#include <algorithm>
#include <bit>
#include <climits>
#include <string>

#include "decoders.h"

namespace zra::image::detail {
namespace {

// Turns DDS bytes into facts about the texture or into an RGBA image. ReadDdsHeader validates the
// fixed header and fills a DdsHeader, whose layout then selects DecodeBlocks or DecodeMasks.
// ProbeDds stops at the header's facts, so it also describes cube maps, volumes and pixel formats
// that DecodeDds refuses. The two pixel loops do no bounds checks of their own: they rely on
// DecodeDds having called RequireRows for the top level and allocated the image at the header's
// size.
constexpr std::size_t kHeaderSize = 128;  // "DDS " and the 124-byte DDS_HEADER

// DDS_HEADER field offsets from the start of the file.
constexpr std::size_t kSizeField = 4;  // 124
constexpr std::size_t kFlags = 8;
constexpr std::size_t kHeight = 12;
constexpr std::size_t kWidth = 16;
constexpr std::size_t kDepth = 24;
constexpr std::size_t kMipMapCount = 28;
// DDS_PIXELFORMAT, at 76.
constexpr std::size_t kPfSize = 76;  // 32
constexpr std::size_t kPfFlags = 80;
constexpr std::size_t kPfFourCc = 84;
constexpr std::size_t kPfBitCount = 88;
// Four consecutive 32-bit fields, at 92, 96, 100 and 104.
constexpr std::size_t kPfMasks = 92;  // red, green, blue, alpha
constexpr std::size_t kCaps2 = 112;

constexpr std::uint32_t kDdsdMipMapCount = 0x20000;
constexpr std::uint32_t kDdpfAlphaPixels = 0x1;
constexpr std::uint32_t kDdpfAlpha = 0x2;
constexpr std::uint32_t kDdpfFourCc = 0x4;
constexpr std::uint32_t kDdpfRgb = 0x40;
constexpr std::uint32_t kDdpfYuv = 0x200;
constexpr std::uint32_t kDdpfLuminance = 0x20000;
constexpr std::uint32_t kCaps2CubeMap = 0x200;
constexpr std::uint32_t kCaps2Volume = 0x200000;

// The array reference accepts only a literal of four characters plus its terminating zero. The
// first character goes in the low byte, matching what Le32 reads from the file: "DXT1" becomes
// 0x31545844.
constexpr std::uint32_t FourCc(const char (&code)[5]) {
  return static_cast<std::uint32_t>(static_cast<unsigned char>(code[0])) |
         (static_cast<std::uint32_t>(static_cast<unsigned char>(code[1])) << 8) |
         (static_cast<std::uint32_t>(static_cast<unsigned char>(code[2])) << 16) |
         (static_cast<std::uint32_t>(static_cast<unsigned char>(code[3])) << 24);
}

// The FourCC as text when it is printable, else as its number.
std::string FourCcName(std::uint32_t code) {
  std::string text;
  for (int i = 0; i < 4; ++i) {
    const auto c = static_cast<char>((code >> (8 * i)) & 0xFF);
    // A zero byte ends a shorter code, but a zero in first place falls through to the numeric
    // form, so code 0 gives "0" and not an empty name. Code 36 is the character '$', neither digit
    // nor letter, and gives "36".
    if (c == '\0' && i > 0) break;
    if (c < '0' || c > 'z' || (c > '9' && c < 'A') || (c > 'Z' && c < 'a')) {
      return std::to_string(code);
    }
    text += c;
  }
  return text;
}

// The name is set before the code is compared, so an unknown code keeps layout Other and can still
// be described, and DecodeDds can name it when refusing. For DXT1 hasAlpha is not set here;
// StoresAlpha examines the blocks instead.
void ReadFourCc(DdsHeader& h, std::uint32_t code) {
  h.facts.format = "DDS/" + FourCcName(code);
  if (code == FourCc("DXT1")) {
    h.layout = DdsLayout::Blocks;
    h.squishFlags = squish::kDxt1;
    h.blockBytes = 8;
  } else if (code == FourCc("DXT3") || code == FourCc("DXT5")) {
    h.layout = DdsLayout::Blocks;
    h.squishFlags = code == FourCc("DXT3") ? squish::kDxt3 : squish::kDxt5;
    h.blockBytes = 16;
    h.facts.hasAlpha = true;
  }
}

void ReadMasks(DdsHeader& h, Bytes bytes, std::uint32_t pfFlags) {
  h.bitCount = Le32(bytes, kPfBitCount);
  for (int i = 0; i < 4; ++i)
    h.masks[i] = Le32(bytes, kPfMasks + 4 * static_cast<std::size_t>(i));
  // DecodeMasks steps through whole bytes and gathers a pixel in 32 bits, so other widths must
  // stop here. The check also bounds the shift by bitCount below.
  if (h.bitCount != 8 && h.bitCount != 16 && h.bitCount != 24 && h.bitCount != 32) {
    Fail(ImageErrc::Malformed,
         "DDS pixels of " + std::to_string(h.bitCount) + " bits are not valid");
  }
  // One kind is chosen even when several flags are set: RGB wins over luminance, and alpha-only is
  // what remains. The caller has made sure that at least one of the three flags is present.
  const bool rgb = (pfFlags & kDdpfRgb) != 0;
  h.luminance = !rgb && (pfFlags & kDdpfLuminance) != 0;
  const bool alphaOnly = !rgb && !h.luminance;
  const bool alpha = alphaOnly || (pfFlags & kDdpfAlphaPixels) != 0;
  // The channels not in this format read as absent.
  if (!rgb) h.masks[1] = h.masks[2] = 0;
  if (alphaOnly) h.masks[0] = 0;
  // The unused masks are cleared before the checks below, so leftover values in those fields
  // cannot get a file rejected.
  if (!alpha) h.masks[3] = 0;
  // The one is 64 bits wide because shifting a 32-bit one by 32 is undefined. For 16-bit pixels
  // this is 0xFFFF.
  const std::uint64_t fits = (std::uint64_t{1} << h.bitCount) - 1;
  for (std::uint32_t mask : h.masks) {
    if (mask > fits) Fail(ImageErrc::Malformed, "a DDS channel mask is wider than its pixels");
  }
  // An empty alpha mask beside colour channels is accepted even when the alpha flag is set;
  // hasAlpha then comes out false.
  if ((rgb && (h.masks[0] == 0 || h.masks[1] == 0 || h.masks[2] == 0)) ||
      (h.luminance && h.masks[0] == 0) || (alphaOnly && h.masks[3] == 0)) {
    Fail(ImageErrc::Malformed, "a DDS colour channel has an empty mask");
  }
  h.layout = DdsLayout::Masks;
  h.facts.hasAlpha = h.masks[3] != 0;
  // Gives names such as "DDS/RGBA32", "DDS/LA16" and "DDS/A8".
  h.facts.format = std::string("DDS/") +
                   (rgb           ? "RGB"
                    : h.luminance ? "L"
                                  : "") +
                   (h.facts.hasAlpha ? "A" : "") + std::to_string(h.bitCount);
}

}  // namespace

DdsHeader ReadDdsHeader(Bytes bytes) {
  // Must precede the field reads, since Le32 does not check its range.
  RequireBytes(bytes, kHeaderSize, "the DDS header");
  if (Le32(bytes, kSizeField) != 124 || Le32(bytes, kPfSize) != 32) {
    Fail(ImageErrc::Malformed, "the DDS header's size fields are not 124 and 32");
  }
  DdsHeader h;
  h.facts.width = Le32(bytes, kWidth);
  h.facts.height = Le32(bytes, kHeight);
  const std::uint32_t caps2 = Le32(bytes, kCaps2);
  h.facts.cubeMap = (caps2 & kCaps2CubeMap) != 0;
  h.facts.volume = (caps2 & kCaps2Volume) != 0;
  // Depth is read only for volumes, and a stored 0 counts as 1, as it does for the mip count
  // below.
  if (h.facts.volume) h.facts.depth = std::max<std::uint32_t>(1, Le32(bytes, kDepth));
  if ((Le32(bytes, kFlags) & kDdsdMipMapCount) != 0) {
    h.facts.mipCount = std::max<std::uint32_t>(1, Le32(bytes, kMipMapCount));
  }
  if (h.facts.width == 0 || h.facts.height == 0) {
    Fail(ImageErrc::Malformed, "the DDS image has no pixels (" + std::to_string(h.facts.width) +
                                   "x" + std::to_string(h.facts.height) + ")");
  }
  // The FourCC flag takes precedence, so the masks are not read when it is set. YUV gets a name
  // only and keeps layout Other.
  const std::uint32_t pfFlags = Le32(bytes, kPfFlags);
  if ((pfFlags & kDdpfFourCc) != 0) {
    ReadFourCc(h, Le32(bytes, kPfFourCc));
  } else if ((pfFlags & kDdpfYuv) != 0) {
    h.facts.format = "DDS/YUV";
  } else if ((pfFlags & (kDdpfRgb | kDdpfLuminance | kDdpfAlpha)) != 0) {
    ReadMasks(h, bytes, pfFlags);
  } else {
    Fail(ImageErrc::Malformed, "the DDS pixel format names no kind of pixel");
  }
  // Kept as stored because Dxt1HasAlpha later tests the alpha flag in it.
  h.pfFlags = pfFlags;
  return h;
}

namespace {

// Every pixel of the top level by its masks, each channel scaled to 8 bits.
void DecodeMasks(const DdsHeader& h, Bytes data, Image& image) {
  struct Channel {
    std::uint32_t mask;
    unsigned shift;
    std::uint64_t top;  // the channel's largest value
  } channels[4];
  for (int c = 0; c < 4; ++c) {
    const std::uint32_t mask = h.masks[c];
    // countr_zero(0) is 32, and shifting a 32-bit mask by that is undefined, hence the separate
    // case. Mask 0x7E0 gives shift 5 and top 63.
    const unsigned shift = mask == 0 ? 0 : static_cast<unsigned>(std::countr_zero(mask));
    channels[c] = {mask, shift, mask >> shift};
  }
  const std::size_t pixelBytes = h.bitCount / 8;
  // Rows are taken as tightly packed, the same row size DecodeDds passes to RequireRows.
  const std::size_t pitch = std::size_t{image.width} * pixelBytes;
  std::uint8_t* out = image.rgba.data();
  for (std::size_t y = 0; y < image.height; ++y) {
    const std::uint8_t* p = data.data() + y * pitch;
    for (std::size_t x = 0; x < image.width; ++x, p += pixelBytes, out += 4) {
      std::uint32_t v = 0;
      for (std::size_t b = 0; b < pixelBytes; ++b)
        v |= static_cast<std::uint32_t>(p[b]) << (8 * b);
      // Channels without a mask keep these values, so a format without alpha is opaque and an
      // alpha-only one is black.
      std::uint8_t rgba[4] = {0, 0, 0, 255};
      for (int c = 0; c < 4; ++c) {
        const Channel& ch = channels[c];
        if (ch.mask == 0) continue;
        const std::uint64_t value = (v & ch.mask) >> ch.shift;
        // Adding half of top rounds to nearest: 16 in a five-bit channel gives (4080 + 15) / 31 =
        // 132. The 64-bit value keeps a wide channel times 255 from overflowing.
        rgba[c] = static_cast<std::uint8_t>((value * 255 + ch.top / 2) / ch.top);
      }
      if (h.luminance) rgba[1] = rgba[2] = rgba[0];
      for (int c = 0; c < 4; ++c)
        out[c] = rgba[c];
    }
  }
}

// Block by block with squish::Decompress. Not squish::DecompressImage: Debian builds it
// with OpenMP, which starts a team of threads for every image; callers decoding on every
// processor then wait on each other, 8 ms for one 16x16 texture.
void DecodeBlocks(const DdsHeader& h, Bytes data, Image& image) {
  // Rounds up to whole blocks: a width of 5 takes 2.
  const std::size_t across = (std::size_t{image.width} + 3) / 4;
  const std::size_t down = (std::size_t{image.height} + 3) / 4;
  const std::uint8_t* block = data.data();
  std::uint8_t pixels[4 * 4 * 4];
  for (std::size_t by = 0; by < down; ++by) {
    for (std::size_t bx = 0; bx < across; ++bx, block += h.blockBytes) {
      // Decompress writes all 16 pixels, 64 bytes of RGBA, so it goes to a local buffer and only
      // the part inside the image is copied out.
      squish::Decompress(pixels, block, h.squishFlags);
      // The blocks at the right and bottom edges may hang over the image.
      const std::size_t columns = std::min<std::size_t>(4, image.width - bx * 4);
      const std::size_t rows = std::min<std::size_t>(4, image.height - by * 4);
      for (std::size_t y = 0; y < rows; ++y) {
        // In an image 5 wide, row 2 of the second block starts at (2 * 5 + 4) * 4 = byte 56, and
        // only one column of it is copied. Rows in the block buffer are 16 bytes apart.
        std::uint8_t* out = image.rgba.data() + ((by * 4 + y) * image.width + bx * 4) * 4;
        std::copy(pixels + y * 16, pixels + y * 16 + columns * 4, out);
      }
    }
  }
}

}  // namespace

// Needs only the header to be present; missing pixel data goes unnoticed here.
Facts ProbeDds(Bytes bytes) {
  return ReadDdsHeader(bytes).facts;
}

Image DecodeDds(Bytes bytes, const Limits& limits) {
  const DdsHeader h = ReadDdsHeader(bytes);
  const Facts& f = h.facts;
  if (f.cubeMap) Fail(ImageErrc::Unsupported, "DDS cube maps are not decoded");
  if (f.volume) Fail(ImageErrc::Unsupported, "DDS volume textures are not decoded");
  if (h.layout == DdsLayout::Other) {
    // substr(4) drops the "DDS/" prefix, which each format name set by ReadDdsHeader carries.
    Fail(ImageErrc::Unsupported, "the DDS pixel format " + f.format.substr(4) + " is not decoded");
  }
  const Bytes data = bytes.subspan(kHeaderSize);
  if (h.layout == DdsLayout::Blocks) {
    // Widened before adding 3, so a width near the 32-bit maximum cannot wrap. A 5x5 DXT1 texture
    // needs 2 rows of 16 bytes. Only the top level must be present; bytes after it are ignored.
    const std::uint64_t across = (std::uint64_t{f.width} + 3) / 4;
    const std::uint64_t down = (std::uint64_t{f.height} + 3) / 4;
    RequireRows(data.size(), across * h.blockBytes, down, "DDS");
  } else {
    RequireRows(data.size(), std::uint64_t{f.width} * (h.bitCount / 8), f.height, "DDS");
  }
  // Runs after the data check, so a huge size backed by few bytes is reported as Truncated, not
  // TooLarge, and before BlankImage reserves memory.
  CheckDimensions(f.width, f.height, limits, "DDS");
  if (f.width > INT_MAX || f.height > INT_MAX) {
    Fail(ImageErrc::TooLarge, "the DDS image is too large to decode");
  }
  Image image = BlankImage(f.width, f.height);
  if (h.layout == DdsLayout::Blocks) {
    DecodeBlocks(h, data, image);
  } else {
    DecodeMasks(h, data, image);
  }
  return image;
}

}  // namespace zra::image::detail
