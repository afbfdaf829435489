// Truevision Targa: colour-mapped, true-colour and grey images, plain or run-length
// coded. The header and the run-length packets are walked here, so that the pixel data
// is known to be complete before stb_image decodes; stb_image ignores the right-to-left
// bit of the origin, which is applied here.

#include <algorithm>
#include <string>
#include <string_view>

#include "decoders.h"

namespace zra::image::detail {
namespace {

constexpr std::size_t kHeaderSize = 18;
constexpr std::string_view kFooterSignature("TRUEVISION-XFILE.\0", 18);
constexpr std::size_t kFooterSize = 26;  // two offsets, then the signature

// Image descriptor: bits 0-3 the alpha bits, bit 4 the origin on the right, bit 5 at
// the top.
constexpr std::uint8_t kRightToLeft = 0x10;
constexpr std::uint8_t kAlphaBits = 0x0F;

struct TgaHeader {
  std::uint8_t idLength = 0;
  std::uint8_t colourMapType = 0;
  std::uint8_t imageType = 0;  // 1 mapped, 2 true colour, 3 grey; +8 run-length coded
  std::uint16_t mapFirst = 0;
  std::uint16_t mapLength = 0;
  std::uint8_t mapEntryBits = 0;
  std::uint16_t width = 0;
  std::uint16_t height = 0;
  std::uint8_t pixelBits = 0;
  std::uint8_t descriptor = 0;

  bool runLength() const { return imageType >= 9; }
  std::uint32_t baseType() const { return imageType & 7u; }
  std::size_t mapBytes() const {
    return colourMapType == 1 ? std::size_t{mapLength} * ((mapEntryBits + 7u) / 8) : 0;
  }
  std::size_t dataStart() const { return kHeaderSize + idLength + mapBytes(); }
  // The bits of colour a pixel resolves to.
  std::uint32_t colourBits() const { return baseType() == 1 ? mapEntryBits : pixelBits; }
};

TgaHeader ReadHeader(Bytes bytes) {
  RequireBytes(bytes, kHeaderSize, "the TGA header");
  TgaHeader h;
  h.idLength = bytes[0];
  h.colourMapType = bytes[1];
  h.imageType = bytes[2];
  h.mapFirst = Le16(bytes, 3);
  h.mapLength = Le16(bytes, 5);
  h.mapEntryBits = bytes[7];
  // 8..11: the origin's screen position, which has no bearing on the pixels.
  h.width = Le16(bytes, 12);
  h.height = Le16(bytes, 14);
  h.pixelBits = bytes[16];
  h.descriptor = bytes[17];

  if (h.colourMapType > 1) {
    Fail(ImageErrc::Malformed,
         "the TGA colour map type " + std::to_string(h.colourMapType) + " is not valid");
  }
  const std::uint32_t type = h.baseType();
  if (type == 0 || type > 3 || (h.imageType & ~11u) != 0) {
    if (h.imageType == 32 || h.imageType == 33) {
      Fail(ImageErrc::Unsupported, "Huffman-coded TGA is not decoded");
    }
    Fail(ImageErrc::Malformed,
         "the TGA image type " + std::to_string(h.imageType) + " is not valid");
  }
  if (type == 1) {
    if (h.colourMapType != 1 || h.mapLength == 0) {
      Fail(ImageErrc::Malformed, "the colour-mapped TGA has no colour map");
    }
    if (h.pixelBits != 8 && h.pixelBits != 16) {
      Fail(ImageErrc::Unsupported,
           "TGA colour indices of " + std::to_string(h.pixelBits) + " bits are not decoded");
    }
    if (h.mapEntryBits != 15 && h.mapEntryBits != 16 && h.mapEntryBits != 24 &&
        h.mapEntryBits != 32) {
      Fail(ImageErrc::Unsupported,
           "TGA colour map entries of " + std::to_string(h.mapEntryBits) + " bits are not decoded");
    }
    // stb_image reads the table from its first stored entry only.
    if (h.mapFirst != 0) {
      Fail(ImageErrc::Unsupported, "TGA colour map not starting at entry 0 is not decoded");
    }
  } else {
    if (h.colourMapType == 1) {
      Fail(ImageErrc::Unsupported, "TGA with an unused colour map is not decoded");
    }
    const bool valid = type == 2 ? (h.pixelBits == 15 || h.pixelBits == 16 || h.pixelBits == 24 ||
                                    h.pixelBits == 32)
                                 : (h.pixelBits == 8 || h.pixelBits == 16);
    if (!valid) {
      Fail(ImageErrc::Unsupported, std::string(type == 2 ? "true-colour" : "grey") +
                                       " TGA pixels of " + std::to_string(h.pixelBits) +
                                       " bits are not decoded");
    }
  }
  if (h.width == 0 || h.height == 0) {
    Fail(ImageErrc::Malformed, "the TGA image has no pixels (" + std::to_string(h.width) + "x" +
                                   std::to_string(h.height) + ")");
  }
  return h;
}

Facts FactsOf(const TgaHeader& h) {
  Facts facts;
  facts.format = "TGA";
  facts.width = h.width;
  facts.height = h.height;
  // 15- and 16-bit colours are decoded without their attribute bit.
  facts.hasAlpha = h.colourBits() == 32 || (h.baseType() == 3 && h.pixelBits == 16);
  return facts;
}

// Truncated unless the run-length packets describe every pixel within the bytes.
void CheckPackets(Bytes bytes, const TgaHeader& h) {
  const std::uint64_t pixelBytes = (h.pixelBits + 7u) / 8;
  std::uint64_t remaining = std::uint64_t{h.width} * h.height;
  std::size_t at = h.dataStart();
  while (remaining > 0) {
    if (at >= bytes.size()) {
      Fail(ImageErrc::Truncated, "the TGA run-length data is cut short with " +
                                     std::to_string(remaining) + " pixels to go");
    }
    const std::uint8_t packet = bytes[at++];
    const std::uint64_t count = (packet & 0x7Fu) + 1;
    const std::uint64_t stored = (packet & 0x80u) != 0 ? 1 : count;
    if (bytes.size() - at < stored * pixelBytes) {
      Fail(ImageErrc::Truncated, "the TGA run-length data is cut short inside a packet");
    }
    at += static_cast<std::size_t>(stored * pixelBytes);
    // A packet may run past the last pixel; its surplus is ignored.
    remaining -= std::min(count, remaining);
  }
}

}  // namespace

bool HasTgaFooter(Bytes bytes) {
  if (bytes.size() < kHeaderSize + kFooterSize) return false;
  const Bytes tail = bytes.last(kFooterSignature.size());
  return std::equal(tail.begin(), tail.end(), kFooterSignature.begin(),
                    [](std::uint8_t b, char c) { return b == static_cast<std::uint8_t>(c); });
}

Facts ProbeTga(Bytes bytes) {
  return FactsOf(ReadHeader(bytes));
}

Image DecodeTga(Bytes bytes, const Limits& limits) {
  const TgaHeader h = ReadHeader(bytes);
  RequireBytes(bytes, h.dataStart(), "the TGA colour map");
  if (h.runLength()) {
    CheckPackets(bytes, h);
  } else {
    const std::uint64_t rowBytes = std::uint64_t{h.width} * ((h.pixelBits + 7u) / 8);
    RequireRows(bytes.size() - h.dataStart(), rowBytes, h.height, "TGA");
  }
  CheckDimensions(h.width, h.height, limits, "TGA");
  Image image = DecodeWithStb(bytes, h.width, h.height, "TGA");

  // stb_image applies the top-to-bottom bit; the right-to-left one is ours.
  if ((h.descriptor & kRightToLeft) != 0) {
    const std::size_t rowBytes = std::size_t{image.width} * 4;
    for (std::size_t y = 0; y < image.height; ++y) {
      std::uint8_t* row = image.rgba.data() + y * rowBytes;
      for (std::size_t x = 0; x < image.width / 2; ++x) {
        std::swap_ranges(row + 4 * x, row + 4 * x + 4, row + rowBytes - 4 * (x + 1));
      }
    }
  }

  // Writers that leave the alpha channel unused often fill it with zeros; a picture that
  // would show nothing at all is shown opaque.
  if (FactsOf(h).hasAlpha && (h.descriptor & kAlphaBits) == 0) {
    bool allClear = true;
    for (std::size_t i = 3; i < image.rgba.size() && allClear; i += 4)
      allClear = image.rgba[i] == 0;
    if (allClear) {
      for (std::size_t i = 3; i < image.rgba.size(); i += 4)
        image.rgba[i] = 255;
    }
  }
  return image;
}

}  // namespace zra::image::detail
