// Thumbnails: an area-weighted box filter, separable, on premultiplied alpha so that
// transparent pixels lend no colour to their neighbours.

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "decoders.h"

namespace zra::image {
namespace {

constexpr std::uint32_t kMaxThumbnail = 4096;

// One output pixel's share of the source along one axis: source pixels [first, first +
// weights.size()) with these weights, which sum to 1.
struct Footprint {
  std::size_t first = 0;
  std::vector<float> weights;
};

// Output pixel i covers [i·from/to, (i+1)·from/to) of the source; each source pixel
// weighs by its overlap with that span. Exact integer bounds in units of 1/to.
std::vector<Footprint> Footprints(std::uint32_t from, std::uint32_t to) {
  std::vector<Footprint> result(to);
  for (std::uint64_t i = 0; i < to; ++i) {
    const std::uint64_t begin = i * from;  // in units of 1/to source pixels
    const std::uint64_t end = (i + 1) * from;
    Footprint& f = result[static_cast<std::size_t>(i)];
    f.first = static_cast<std::size_t>(begin / to);
    const std::uint64_t last = (end - 1) / to;
    for (std::uint64_t s = f.first; s <= last; ++s) {
      const std::uint64_t lo = std::max(begin, s * to);
      const std::uint64_t hi = std::min(end, (s + 1) * to);
      f.weights.push_back(static_cast<float>(hi - lo) / static_cast<float>(from));
    }
  }
  return result;
}

std::uint8_t ToByte(float v) {
  return static_cast<std::uint8_t>(std::clamp(std::lround(v), 0L, 255L));
}

}  // namespace

Image Thumbnail(const Image& image, std::uint32_t size) {
  if (size == 0 || size > kMaxThumbnail) {
    detail::Fail(ImageErrc::BadArgument, "thumbnail size " + std::to_string(size) +
                                             " is outside 1 to " + std::to_string(kMaxThumbnail));
  }
  if (image.width == 0 || image.height == 0 ||
      image.rgba.size() != std::size_t{image.width} * image.height * 4) {
    detail::Fail(ImageErrc::BadArgument, "the image to scale is empty or inconsistent");
  }
  const bool wide = image.width >= image.height;
  const std::uint32_t longSide = wide ? image.width : image.height;
  const std::uint32_t shortSide = wide ? image.height : image.width;
  const auto scaled = static_cast<std::uint32_t>(
      std::max<std::uint64_t>(1, (std::uint64_t{shortSide} * size + longSide / 2) / longSide));
  const std::uint32_t width = wide ? size : scaled;
  const std::uint32_t height = wide ? scaled : size;

  const std::vector<Footprint> across = Footprints(image.width, width);
  const std::vector<Footprint> down = Footprints(image.height, height);
  Image out = detail::BlankImage(width, height);
  std::vector<float> row(std::size_t{width} * 4);  // one source row, scaled across
  std::vector<float> sum(std::size_t{width} * 4);  // the output row being gathered
  for (std::uint32_t y = 0; y < height; ++y) {
    std::fill(sum.begin(), sum.end(), 0.0f);
    const Footprint& fy = down[y];
    for (std::size_t k = 0; k < fy.weights.size(); ++k) {
      const std::uint8_t* src = image.rgba.data() + (fy.first + k) * image.width * 4;
      for (std::uint32_t x = 0; x < width; ++x) {
        const Footprint& fx = across[x];
        float acc[4] = {0, 0, 0, 0};
        for (std::size_t j = 0; j < fx.weights.size(); ++j) {
          const std::uint8_t* p = src + (fx.first + j) * 4;
          const float alphaWeight = fx.weights[j] * static_cast<float>(p[3]);
          acc[0] += alphaWeight * static_cast<float>(p[0]);
          acc[1] += alphaWeight * static_cast<float>(p[1]);
          acc[2] += alphaWeight * static_cast<float>(p[2]);
          acc[3] += alphaWeight;
        }
        for (int c = 0; c < 4; ++c)
          row[x * 4 + c] = acc[c];
      }
      const float wy = fy.weights[k];
      for (std::size_t i = 0; i < sum.size(); ++i)
        sum[i] += wy * row[i];
    }
    std::uint8_t* dst = out.rgba.data() + std::size_t{y} * width * 4;
    for (std::uint32_t x = 0; x < width; ++x) {
      const float* s = &sum[std::size_t{x} * 4];
      const float alpha = s[3];
      if (alpha > 0) {
        for (int c = 0; c < 3; ++c)
          dst[x * 4 + c] = ToByte(s[c] / alpha);
      }
      dst[x * 4 + 3] = ToByte(alpha);
    }
  }
  return out;
}

}  // namespace zra::image
