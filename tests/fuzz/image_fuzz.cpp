// Fuzz target: the image library on arbitrary bytes. The first byte chooses the hint
// (none, BMP, TGA, JPEG, DDS), the rest is the file. Probe and Decode may only fail
// with an ImageError; what both accept must agree on the size; a decoded image must
// hold exactly its pixels, and scale and encode as PNG. The file is also the original
// a small picture is encoded like: that may only fail with an ImageError, and what it
// writes must decode at the picture's size.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "zra/image.h"

namespace {

using zra::image::Container;

constexpr Container kHints[] = {Container::Unknown, Container::Bmp, Container::Tga, Container::Jpeg,
                                Container::Dds};

// Small enough that every accepted image decodes in milliseconds.
zra::image::Limits FuzzLimits() {
  zra::image::Limits limits;
  limits.maxSide = 4096;
  limits.maxPixels = 1u << 20;
  return limits;
}

// A picture of 5x3 pixels, some of them translucent, encoded like `bytes`.
void EncodeLikeIt(std::span<const std::uint8_t> bytes, Container hint) {
  zra::image::Image picture{5, 3, std::vector<std::uint8_t>(5 * 3 * 4)};
  for (std::size_t i = 0; i < picture.rgba.size(); ++i)
    picture.rgba[i] = static_cast<std::uint8_t>(i * 37 + (i % 4 == 3 ? 200 : 0));
  zra::image::Encoded encoded;
  try {
    zra::image::EncodeOptions options;
    options.threads = 2;
    encoded = zra::image::EncodeLike(picture, bytes, hint, options, FuzzLimits());
  } catch (const zra::image::ImageError&) {
    return;
  }
  if (encoded.width != 5 || encoded.height != 3) std::abort();
  const Container written = encoded.format.rfind("TGA", 0) == 0 ? Container::Tga : hint;
  const zra::image::Image decoded = zra::image::Decode(encoded.bytes, written, FuzzLimits());
  if (decoded.width != 5 || decoded.height != 3) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const Container hint = kHints[data[0] % 5];
  const std::span<const std::uint8_t> bytes(data + 1, size - 1);
  EncodeLikeIt(bytes, hint);

  bool probed = false;
  zra::image::Facts facts;
  try {
    facts = zra::image::Probe(bytes, hint);
    probed = true;
  } catch (const zra::image::ImageError&) {
  }
  zra::image::Image image;
  try {
    image = zra::image::Decode(bytes, hint, FuzzLimits());
  } catch (const zra::image::ImageError&) {
    return 0;
  }
  if (!probed || facts.width != image.width || facts.height != image.height) std::abort();
  if (image.rgba.size() != std::size_t{image.width} * image.height * 4) std::abort();
  const zra::image::Image thumb = zra::image::Thumbnail(image, 16);
  if (thumb.width > 16 || thumb.height > 16 || thumb.width == 0 || thumb.height == 0) std::abort();
  if (zra::image::EncodePng(thumb).empty()) std::abort();
  return 0;
}
