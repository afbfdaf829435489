// Fuzz target: the image library on arbitrary bytes. The first byte chooses the hint
// (none, BMP, TGA, JPEG, DDS), the rest is the file. Probe and Decode may only fail
// with an ImageError; what both accept must agree on the size; a decoded image must
// hold exactly its pixels, and scale and encode as PNG. StoredLayout and StoresAlpha
// may only fail with an ImageError. The file is also the original a small picture is
// encoded like, and a small image it decodes to is encoded like itself, so that the
// DXT fitting sees pixels of every kind: that may only fail with an ImageError, and
// what it writes must decode at the picture's size. A PNG (the pictures zra add takes)
// is decoded too, and a small one encoded like DXT1 and DXT5 originals with mips.
#include <algorithm>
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

// Encoding stays cheap for pictures of at most this many pixels.
constexpr std::size_t kEncodedPixels = 64 * 64;

// `picture` encoded like `bytes`.
void EncodeLikeIt(const zra::image::Image& picture, std::span<const std::uint8_t> bytes,
                  Container hint) {
  zra::image::Encoded encoded;
  try {
    zra::image::EncodeOptions options;
    options.threads = 2;
    encoded = zra::image::EncodeLike(picture, bytes, hint, options, FuzzLimits());
  } catch (const zra::image::ImageError&) {
    return;
  }
  if (encoded.width != picture.width || encoded.height != picture.height) std::abort();
  const Container written = encoded.format.rfind("TGA", 0) == 0 ? Container::Tga : hint;
  const zra::image::Image decoded = zra::image::Decode(encoded.bytes, written, FuzzLimits());
  if (decoded.width != picture.width || decoded.height != picture.height) std::abort();
}

// A picture of 5x3 pixels, some of them translucent.
zra::image::Image SmallPicture() {
  zra::image::Image picture{5, 3, std::vector<std::uint8_t>(5 * 3 * 4)};
  for (std::size_t i = 0; i < picture.rgba.size(); ++i)
    picture.rgba[i] = static_cast<std::uint8_t>(i * 37 + (i % 4 == 3 ? 200 : 0));
  return picture;
}

// A DDS header of an 8x8 texture with a full mip chain, its blocks zero.
std::vector<std::uint8_t> DdsOriginal(const char* fourCc) {
  std::vector<std::uint8_t> h(128 + 7 * 16, 0);  // room for seven DXT5 blocks
  auto set = [&](std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i)
      h[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (8 * i));
  };
  h[0] = 'D', h[1] = 'D', h[2] = 'S', h[3] = ' ';
  set(4, 124);
  set(8, 0x1 | 0x2 | 0x4 | 0x1000 | 0x20000 | 0x80000);
  set(12, 8), set(16, 8), set(28, 4);
  set(76, 32), set(80, 0x4);
  for (int i = 0; i < 4; ++i)
    h[84 + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(fourCc[i]);
  set(108, 0x1000 | 0x400008);
  return h;
}

void LayoutOf(std::span<const std::uint8_t> bytes, Container hint) {
  try {
    if (zra::image::StoredLayout(bytes, hint).empty()) std::abort();
    zra::image::StoresAlpha(bytes, hint);
  } catch (const zra::image::ImageError&) {
  }
}

void Png(std::span<const std::uint8_t> bytes) {
  static const std::uint8_t kSignature[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  if (bytes.size() < 8 || !std::equal(kSignature, kSignature + 8, bytes.begin())) return;
  zra::image::Image picture;
  try {
    picture = zra::image::DecodePng(bytes, FuzzLimits());
  } catch (const zra::image::ImageError&) {
    return;
  }
  if (picture.rgba.size() != std::size_t{picture.width} * picture.height * 4) std::abort();
  if (std::size_t{picture.width} * picture.height > kEncodedPixels) return;
  static const std::vector<std::uint8_t> dxt1 = DdsOriginal("DXT1"), dxt5 = DdsOriginal("DXT5");
  EncodeLikeIt(picture, dxt1, Container::Dds);
  EncodeLikeIt(picture, dxt5, Container::Dds);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const Container hint = kHints[data[0] % 5];
  const std::span<const std::uint8_t> bytes(data + 1, size - 1);
  static const zra::image::Image small = SmallPicture();
  EncodeLikeIt(small, bytes, hint);
  LayoutOf(bytes, hint);
  if (hint == Container::Unknown) Png(bytes);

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
  if (image.rgba.size() <= kEncodedPixels * 4) EncodeLikeIt(image, bytes, hint);
  return 0;
}
