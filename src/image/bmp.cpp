// Windows and OS/2 bitmaps. The headers are read here, so that a damaged or cut file is
// named as such and its pixel data is known to be present before stb_image reserves
// anything; stb_image then decodes.

#include <cstdlib>
#include <string>

#include "decoders.h"

namespace zra::image::detail {
namespace {

constexpr std::size_t kFileHeaderSize = 14;  // "BM", file size, reserved, pixel offset

// The compression codes of the info header.
constexpr std::uint32_t kBiRgb = 0;
constexpr std::uint32_t kBiRle8 = 1;
constexpr std::uint32_t kBiRle4 = 2;
constexpr std::uint32_t kBiBitfields = 3;

struct BmpHeader {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t bitCount = 0;
  std::uint32_t pixelOffset = 0;  // from the start of the file
  std::uint32_t headerEnd = 0;    // where the headers and bit-field masks end
  bool hasAlpha = false;
};

BmpHeader ReadHeader(Bytes bytes) {
  RequireBytes(bytes, kFileHeaderSize + 4, "the BMP header");
  BmpHeader h;
  h.pixelOffset = Le32(bytes, 10);
  const std::uint32_t infoSize = Le32(bytes, 14);
  // The sizes stb_image reads: OS/2 1.x core, Windows 3 info, its V3, V4 and V5.
  if (infoSize != 12 && infoSize != 40 && infoSize != 56 && infoSize != 108 && infoSize != 124) {
    if (infoSize < 12) Fail(ImageErrc::Malformed, "the BMP info header is too short");
    Fail(ImageErrc::Unsupported,
         "BMP info header of " + std::to_string(infoSize) + " bytes is not decoded");
  }
  RequireBytes(bytes, kFileHeaderSize + infoSize, "the BMP header");
  std::uint32_t planes = 0;
  std::uint32_t compression = kBiRgb;
  if (infoSize == 12) {
    h.width = Le16(bytes, 18);
    h.height = Le16(bytes, 20);
    planes = Le16(bytes, 22);
    h.bitCount = Le16(bytes, 24);
  } else {
    const auto width = static_cast<std::int32_t>(Le32(bytes, 18));
    const auto height = static_cast<std::int32_t>(Le32(bytes, 22));
    if (width <= 0 || height == 0 || height == INT32_MIN) {
      Fail(ImageErrc::Malformed, "the BMP header gives an invalid size (" + std::to_string(width) +
                                     "x" + std::to_string(height) + ")");
    }
    h.width = static_cast<std::uint32_t>(width);
    // A negative height stores the rows top down.
    h.height = static_cast<std::uint32_t>(std::abs(height));
    planes = Le16(bytes, 26);
    h.bitCount = Le16(bytes, 28);
    compression = Le32(bytes, 30);
  }
  if (planes != 1) Fail(ImageErrc::Malformed, "the BMP header's plane count is not 1");
  if (compression == kBiRle8 || compression == kBiRle4) {
    Fail(ImageErrc::Unsupported, "run-length coded BMP is not decoded");
  }
  if (compression != kBiRgb && compression != kBiBitfields) {
    Fail(ImageErrc::Unsupported,
         "BMP compression " + std::to_string(compression) + " is not decoded");
  }
  switch (h.bitCount) {
    case 1:
    case 4:
    case 8:
    case 24:
      if (compression == kBiBitfields) {
        Fail(ImageErrc::Malformed, "BMP bit-field masks need 16 or 32 bits a pixel");
      }
      break;
    case 16:
    case 32:
      break;
    default:
      Fail(ImageErrc::Malformed,
           "BMP pixels of " + std::to_string(h.bitCount) + " bits are not valid");
  }
  h.headerEnd = static_cast<std::uint32_t>(kFileHeaderSize) + infoSize;
  // The Windows 3 header keeps its three masks after it.
  if (infoSize == 40 && compression == kBiBitfields) h.headerEnd += 12;
  RequireBytes(bytes, h.headerEnd, "the BMP header");
  if (h.bitCount == 32) {
    // Plain 32-bit pixels carry alpha in their top byte; V3, V4 and V5 bit-field headers
    // name an alpha mask; the others have none.
    h.hasAlpha = compression == kBiRgb || (infoSize >= 56 && Le32(bytes, 66) != 0);
  } else if (h.bitCount == 16 && compression == kBiBitfields && infoSize >= 56) {
    h.hasAlpha = Le32(bytes, 66) != 0;
  }
  return h;
}

// Malformed when a pixel names a colour past the table: stb_image would read an
// entry it never filled.
void CheckColourIndices(Bytes pixels, const BmpHeader& h, std::uint64_t stride,
                        std::uint32_t entries) {
  const std::uint32_t perByte = 8 / h.bitCount;
  const auto mask = static_cast<std::uint8_t>((1u << h.bitCount) - 1);
  for (std::uint64_t row = 0; row < h.height; ++row) {
    const std::uint8_t* p = pixels.data() + row * stride;
    for (std::uint32_t x = 0; x < h.width; ++x) {
      const std::uint32_t shift = 8 - h.bitCount * (x % perByte + 1);
      const std::uint32_t index = (p[x / perByte] >> shift) & mask;
      if (index >= entries) {
        Fail(ImageErrc::Malformed, "a BMP pixel names colour " + std::to_string(index) +
                                       " of a table of " + std::to_string(entries));
      }
    }
  }
}

Facts FactsOf(const BmpHeader& h) {
  Facts facts;
  facts.format = "BMP";
  facts.width = h.width;
  facts.height = h.height;
  facts.hasAlpha = h.hasAlpha;
  return facts;
}

}  // namespace

Facts ProbeBmp(Bytes bytes) {
  return FactsOf(ReadHeader(bytes));
}

Image DecodeBmp(Bytes bytes, const Limits& limits) {
  const BmpHeader h = ReadHeader(bytes);
  if (h.pixelOffset < h.headerEnd) {
    Fail(ImageErrc::Malformed, "the BMP pixel data starts inside its header");
  }
  if (h.pixelOffset > bytes.size()) {
    Fail(ImageErrc::Truncated, "the BMP file is cut short before its pixel data");
  }
  if (h.bitCount >= 16 && h.pixelOffset != h.headerEnd) {
    // stb_image reads true-colour pixels right after the headers.
    Fail(ImageErrc::Unsupported, "BMP with a gap between its header and pixels is not decoded");
  }
  std::uint32_t entries = 0;
  if (h.bitCount < 16) {
    // stb_image sizes an OS/2 1.x colour table wrongly.
    if (h.headerEnd == kFileHeaderSize + 12) {
      Fail(ImageErrc::Unsupported, "OS/2 1.x BMP with a colour table is not decoded");
    }
    entries = (h.pixelOffset - h.headerEnd) / 4;
    if (entries == 0 || entries > 256) {
      Fail(ImageErrc::Malformed,
           "the BMP colour table has " + std::to_string(entries) + " entries; 1 to 256 are valid");
    }
  }
  // Rows are padded to 4 bytes; the last row's padding may be missing.
  const std::uint64_t rowBits = std::uint64_t{h.width} * h.bitCount;
  const std::uint64_t stride = (rowBits + 31) / 32 * 4;
  const std::uint64_t available = bytes.size() - h.pixelOffset;
  const std::uint64_t lastRow = (rowBits + 7) / 8;
  if (available < lastRow) RequireRows(available, stride, h.height, "BMP");
  RequireRows(available - lastRow, stride, h.height - 1, "BMP");
  CheckDimensions(h.width, h.height, limits, "BMP");
  if (entries != 0) CheckColourIndices(bytes.subspan(h.pixelOffset), h, stride, entries);
  return DecodeWithStb(bytes, h.width, h.height, "BMP");
}

}  // namespace zra::image::detail
