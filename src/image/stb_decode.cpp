// stb_image, compiled here once with BMP, Targa and PNG alone, no file access and no
// failure strings (stb keeps those in a per-thread global; our callers' headers checks
// give the messages). Its functions are static to this file.

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "decoders.h"

#define STB_IMAGE_IMPLEMENTATION
#define STB_IMAGE_STATIC
#define STBI_ONLY_BMP
#define STBI_ONLY_TGA
#define STBI_ONLY_PNG
#define STBI_NO_STDIO
#define STBI_NO_LINEAR
#define STBI_NO_HDR
#define STBI_NO_FAILURE_STRINGS
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-function"
// stb's PNG reader, once inlined here, reads its context's fields that a path left
// unset as gcc sees it; the warning is stb's own, kept off for this file.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <stb_image.h>

namespace zra::image::detail {

Image DecodeWithStb(Bytes bytes, std::uint32_t width, std::uint32_t height, const char* format) {
  if (bytes.size() > static_cast<std::size_t>(INT_MAX)) {
    Fail(ImageErrc::TooLarge, std::string("the ") + format + " file is too large to decode");
  }
  int x = 0;
  int y = 0;
  int channels = 0;
  stbi_uc* pixels =
      stbi_load_from_memory(bytes.data(), static_cast<int>(bytes.size()), &x, &y, &channels, 4);
  if (pixels == nullptr) {
    Fail(ImageErrc::Malformed, std::string("the ") + format + " data is invalid");
  }
  struct Release {
    stbi_uc* p;
    ~Release() { stbi_image_free(p); }
  } release{pixels};
  if (static_cast<std::uint32_t>(x) != width || static_cast<std::uint32_t>(y) != height) {
    Fail(ImageErrc::Malformed, std::string("the ") + format + " data does not match its header");
  }
  Image image;
  image.width = width;
  image.height = height;
  image.rgba.assign(pixels, pixels + std::size_t{width} * height * 4);
  return image;
}

}  // namespace zra::image::detail

namespace zra::image {

namespace {

// The PNG as stb is given it: refused when an IDAT chunk claims more bytes than the
// file holds, since stb reserves its claimed length (up to 2 GiB) before reading it; without its
// empty IDAT chunks, which stb copies, when one comes before any image data, to the buffer it has
// not reserved yet (a null pointer, which memcpy must not be given even for no bytes). Such chunks
// carry nothing. Empty when the file goes to stb as it is.
std::vector<std::uint8_t> Checked(std::span<const std::uint8_t> bytes) {
  auto be32 = [&](std::size_t at) {
    return std::uint32_t{bytes[at]} << 24 | std::uint32_t{bytes[at + 1]} << 16 |
           std::uint32_t{bytes[at + 2]} << 8 | std::uint32_t{bytes[at + 3]};
  };
  auto is = [&](std::size_t at, const char* type) {
    return std::memcmp(bytes.data() + at + 4, type, 4) == 0;
  };
  std::vector<std::uint8_t> out;
  bool found = false;
  std::size_t at = 8;
  for (; at + 8 <= bytes.size(); at += 12 + std::size_t{be32(at)}) {
    if (std::uint64_t{be32(at)} + 12 > bytes.size() - at) {
      if (is(at, "IDAT")) {
        detail::Fail(ImageErrc::Truncated, "the PNG file is cut short in its image data");
      }
      break;  // the rest as stb reads it
    }
    const bool empty = be32(at) == 0 && is(at, "IDAT");
    if (empty && !found) {
      found = true;
      out.assign(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(at));
    } else if (found && !empty) {
      out.insert(out.end(), bytes.begin() + static_cast<std::ptrdiff_t>(at),
                 bytes.begin() + static_cast<std::ptrdiff_t>(at + 12 + be32(at)));
    }
    if (is(at, "IEND")) {
      at += 12;
      break;
    }
  }
  if (found) {
    out.insert(out.end(), bytes.begin() + static_cast<std::ptrdiff_t>(std::min(at, bytes.size())),
               bytes.end());
  }
  return out;
}

}  // namespace

Image DecodePng(std::span<const std::uint8_t> bytes, const Limits& limits) {
  if (bytes.size() > limits.maxFileBytes || bytes.size() > static_cast<std::size_t>(INT_MAX)) {
    detail::Fail(ImageErrc::TooLarge, "the PNG file is too large to decode");
  }
  static constexpr std::uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  if (bytes.size() < sizeof kSignature || std::memcmp(bytes.data(), kSignature, 8) != 0) {
    detail::Fail(ImageErrc::Unrecognised, "not a PNG file");
  }
  // The size from the header first, so that no pixel buffer past the limits is reserved
  // (and a size past stb's own limit is said to be too large, not invalid).
  if (bytes.size() >= 24 && std::memcmp(bytes.data() + 12, "IHDR", 4) == 0) {
    auto be32 = [&](std::size_t at) {
      return std::uint32_t{bytes[at]} << 24 | std::uint32_t{bytes[at + 1]} << 16 |
             std::uint32_t{bytes[at + 2]} << 8 | std::uint32_t{bytes[at + 3]};
    };
    const std::uint32_t w = be32(16);
    const std::uint32_t h = be32(20);
    if (w > limits.maxSide || h > limits.maxSide || std::uint64_t{w} * h > limits.maxPixels) {
      detail::Fail(ImageErrc::TooLarge, "the PNG picture is too large (" + std::to_string(w) + "x" +
                                            std::to_string(h) + ")");
    }
  }
  int x = 0;
  int y = 0;
  int channels = 0;
  if (stbi_info_from_memory(bytes.data(), static_cast<int>(bytes.size()), &x, &y, &channels) == 0 ||
      x <= 0 || y <= 0) {
    detail::Fail(ImageErrc::Malformed, "the PNG header is invalid");
  }
  const auto width = static_cast<std::uint32_t>(x);
  const auto height = static_cast<std::uint32_t>(y);
  if (width > limits.maxSide || height > limits.maxSide ||
      std::uint64_t{width} * height > limits.maxPixels) {
    detail::Fail(ImageErrc::TooLarge, "the PNG picture is too large (" + std::to_string(width) +
                                          "x" + std::to_string(height) + ")");
  }
  const std::vector<std::uint8_t> cleaned = Checked(bytes);
  return detail::DecodeWithStb(cleaned.empty() ? bytes : cleaned, width, height, "PNG");
}

}  // namespace zra::image
