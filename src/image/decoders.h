// The pieces of zra_image shared between its files: byte reading that never passes the
// end of its input, the checks every decoder makes before it reserves pixels, and one
// probe/decode pair per container.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "zra/image.h"

namespace zra::image::detail {

using Bytes = std::span<const std::uint8_t>;

[[noreturn]] inline void Fail(ImageErrc code, const std::string& message) {
  throw ImageError(code, message);
}

// Little- and big-endian fields at `at`. REQUIRES: the field lies inside `bytes`.
inline std::uint16_t Le16(Bytes bytes, std::size_t at) {
  return static_cast<std::uint16_t>(bytes[at] | (bytes[at + 1] << 8));
}
inline std::uint32_t Le32(Bytes bytes, std::size_t at) {
  return static_cast<std::uint32_t>(bytes[at]) | (static_cast<std::uint32_t>(bytes[at + 1]) << 8) |
         (static_cast<std::uint32_t>(bytes[at + 2]) << 16) |
         (static_cast<std::uint32_t>(bytes[at + 3]) << 24);
}
inline std::uint16_t Be16(Bytes bytes, std::size_t at) {
  return static_cast<std::uint16_t>((bytes[at] << 8) | bytes[at + 1]);
}

// Truncated unless `bytes` holds at least `needed` bytes of the `what` it describes.
inline void RequireBytes(Bytes bytes, std::uint64_t needed, const char* what) {
  if (bytes.size() < needed) {
    Fail(ImageErrc::Truncated, std::string(what) + " is cut short: " + std::to_string(needed) +
                                   " bytes needed, " + std::to_string(bytes.size()) + " present");
  }
}

// Truncated unless `available` bytes hold `rows` rows of `rowBytes` each. Division
// rather than multiplication: header fields can make the product overflow.
inline void RequireRows(std::uint64_t available, std::uint64_t rowBytes, std::uint64_t rows,
                        const char* what) {
  if (rows != 0 && rowBytes > available / rows) {
    Fail(ImageErrc::Truncated, std::string(what) + ": the pixel data is cut short (" +
                                   std::to_string(rows) + " rows of " + std::to_string(rowBytes) +
                                   " bytes described, " + std::to_string(available) +
                                   " bytes present)");
  }
}

// Malformed for a zero side; TooLarge past `limits`.
void CheckDimensions(std::uint32_t width, std::uint32_t height, const Limits& limits,
                     const char* format);

// An image of width × height whose RGBA buffer is reserved and zeroed. REQUIRES: the
// dimensions have passed CheckDimensions.
Image BlankImage(std::uint32_t width, std::uint32_t height);

// stb_image's decoding of a BMP or TGA file the caller has checked, to RGBA.
// Malformed when stb_image refuses it or finds other dimensions than the header's.
Image DecodeWithStb(Bytes bytes, std::uint32_t width, std::uint32_t height, const char* format);

Facts ProbeBmp(Bytes bytes);
Image DecodeBmp(Bytes bytes, const Limits& limits);
Facts ProbeTga(Bytes bytes);
Image DecodeTga(Bytes bytes, const Limits& limits);
Facts ProbeJpeg(Bytes bytes);
Image DecodeJpeg(Bytes bytes, const Limits& limits);
// A DDS file's header and pixel format, as the decoder and the encoder read them.
enum class DdsLayout { Blocks, Masks, Other };

struct DdsHeader {
  Facts facts;
  DdsLayout layout = DdsLayout::Other;
  int squishFlags = 0;           // Blocks: squish::kDxt1, kDxt3 or kDxt5
  std::uint32_t blockBytes = 0;  // Blocks: 8 or 16
  std::uint32_t bitCount = 0;    // Masks: 8, 16, 24 or 32
  std::uint32_t masks[4] = {};   // Masks: red, green, blue, alpha; luminance in red
  bool luminance = false;        // Masks: red is copied to green and blue
  std::uint32_t pfFlags = 0;     // DDS_PIXELFORMAT's flags as stored
};

DdsHeader ReadDdsHeader(Bytes bytes);
Facts ProbeDds(Bytes bytes);
Image DecodeDds(Bytes bytes, const Limits& limits);

// Whether the bytes end with a Targa 2.0 footer.
bool HasTgaFooter(Bytes bytes);

}  // namespace zra::image::detail
