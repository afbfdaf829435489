// A picture put back in an original file's own format: the original's header is read
// for its layout and kept as far as the new pixels allow, so that a texture edited
// elsewhere goes back as the format, mip policy and options its readers expect.

#include <squish.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cfloat>
#include <climits>
#include <cmath>
#include <csetjmp>
#include <cstdio>  // jpeglib.h needs FILE and size_t first
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

#include <jpeglib.h>

#define STB_IMAGE_RESIZE_IMPLEMENTATION
#define STB_IMAGE_RESIZE_STATIC
#include <stb_image_resize.h>

#include "decoders.h"

namespace zra::image {

using detail::Bytes;
using detail::Fail;
using detail::Le16;
using detail::Le32;
using detail::RequireBytes;

namespace {

using Out = std::vector<std::uint8_t>;

void PutLe16(Out& out, std::size_t at, std::uint32_t v) {
  out[at] = static_cast<std::uint8_t>(v);
  out[at + 1] = static_cast<std::uint8_t>(v >> 8);
}
void PutLe32(Out& out, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i)
    out[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (8 * i));
}
void AppendLe(Out& out, std::uint32_t v, std::size_t bytes) {
  for (std::size_t i = 0; i < bytes; ++i)
    out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

std::string SizeText(std::uint32_t width, std::uint32_t height) {
  return std::to_string(width) + "x" + std::to_string(height);
}

// Grey from RGB by Rec. 601 weights; a grey pixel keeps its value.
std::uint8_t Luma(const std::uint8_t* p) {
  return static_cast<std::uint8_t>((p[0] * 77u + p[1] * 150u + p[2] * 29u + 128u) >> 8);
}

unsigned ThreadCount(const EncodeOptions& options) {
  if (options.threads != 0) return options.threads;
  return std::max(1u, std::thread::hardware_concurrency());
}

// Calls work(i) for every i below count on up to `threads` threads, this one among them.
void ParallelFor(std::size_t count, unsigned threads,
                 const std::function<void(std::size_t)>& work) {
  std::atomic<std::size_t> next{0};
  auto run = [&] {
    for (std::size_t i; (i = next.fetch_add(1)) < count;)
      work(i);
  };
  const std::size_t helpers = std::min<std::size_t>(threads, count) - (threads > 0 ? 1 : 0);
  std::vector<std::thread> pool;
  try {
    for (std::size_t t = 0; t < helpers; ++t)
      pool.emplace_back(run);
  } catch (const std::system_error&) {
    // Fewer threads than asked: the rest is done here.
  }
  run();
  for (std::thread& t : pool)
    t.join();
}

// Packs RGBA into a pixel of up to 32 bits by channel masks, each channel rounded.
class MaskPacker {
 public:
  MaskPacker(const std::uint32_t (&masks)[4], bool luminance) : luminance_(luminance) {
    for (int c = 0; c < 4; ++c) {
      const std::uint32_t mask = masks[c];
      const unsigned shift = mask == 0 ? 0 : static_cast<unsigned>(std::countr_zero(mask));
      channels_[c] = {mask, shift, mask >> shift};
    }
  }
  std::uint32_t Pack(const std::uint8_t* rgba) const {
    std::uint32_t v = 0;
    for (int c = 0; c < 4; ++c) {
      const Channel& ch = channels_[c];
      if (ch.mask == 0) continue;
      const std::uint64_t value = luminance_ && c == 0 ? Luma(rgba) : rgba[c];
      v |= static_cast<std::uint32_t>(((value * ch.top + 127) / 255) << ch.shift) & ch.mask;
    }
    return v;
  }

 private:
  struct Channel {
    std::uint32_t mask;
    unsigned shift;
    std::uint64_t top;
  } channels_[4] = {};
  bool luminance_;
};

// The nearest entry of a palette to each colour, by squared distance (alpha counted
// when the palette has it), remembered per colour since pictures repeat theirs.
class PaletteMapper {
 public:
  PaletteMapper(std::vector<std::uint32_t> palette, bool withAlpha)
      : palette_(std::move(palette)), withAlpha_(withAlpha) {}

  std::uint32_t Index(const std::uint8_t* p) {
    const std::uint32_t key = p[0] | (p[1] << 8) | (p[2] << 16) |
                              (static_cast<std::uint32_t>(withAlpha_ ? p[3] : 255) << 24);
    if (auto found = cache_.find(key); found != cache_.end()) return found->second;
    std::uint32_t best = 0;
    std::uint64_t bestDistance = UINT64_MAX;
    for (std::uint32_t i = 0; i < palette_.size() && bestDistance != 0; ++i) {
      std::uint64_t distance = 0;
      for (int c = 0; c < (withAlpha_ ? 4 : 3); ++c) {
        const int d = static_cast<int>((palette_[i] >> (8 * c)) & 0xFF) - p[c];
        distance += static_cast<std::uint64_t>(d * d);
      }
      if (distance < bestDistance) {
        bestDistance = distance;
        best = i;
      }
    }
    cache_.emplace(key, best);
    return best;
  }

 private:
  std::vector<std::uint32_t> palette_;  // RGBA, red in the low byte
  bool withAlpha_;
  std::unordered_map<std::uint32_t, std::uint32_t> cache_;
};

std::uint32_t Rgba32(std::uint32_t r, std::uint32_t g, std::uint32_t b, std::uint32_t a) {
  return r | (g << 8) | (b << 16) | (a << 24);
}

// ---- DDS ----

constexpr std::size_t kDdsHeaderSize = 128;
constexpr std::size_t kDdsFlags = 8;
constexpr std::size_t kDdsHeight = 12;
constexpr std::size_t kDdsWidth = 16;
constexpr std::size_t kDdsPitch = 20;
constexpr std::size_t kDdsMipMapCount = 28;
constexpr std::size_t kDdsCaps = 108;
constexpr std::uint32_t kDdsdPitch = 0x8;
constexpr std::uint32_t kDdsdMipMapCount = 0x20000;
constexpr std::uint32_t kDdsdLinearSize = 0x80000;
constexpr std::uint32_t kDdpfAlphaPixels = 0x1;
constexpr std::uint32_t kCapsComplex = 0x8;
constexpr std::uint32_t kCapsMipMap = 0x400000;

// The levels of a full mip chain down to 1x1.
std::uint32_t FullChain(std::uint32_t width, std::uint32_t height) {
  return static_cast<std::uint32_t>(std::bit_width(std::max(width, height)));
}

// Whether a DXT1 file keeps 1-bit alpha: flagged so, or transparent in its top level,
// told from its blocks without decoding them: a block of three colours whose pixel has
// index 3. A top level cut short shows no transparency, as it would not decode.
bool Dxt1HasAlpha(const detail::DdsHeader& h, Bytes bytes) {
  if ((h.pfFlags & kDdpfAlphaPixels) != 0) return true;
  const std::size_t width = h.facts.width, height = h.facts.height;
  const std::size_t across = (width + 3) / 4, down = (height + 3) / 4;
  if (across == 0 || bytes.size() < kDdsHeaderSize ||
      (bytes.size() - kDdsHeaderSize) / 8 / across < down)
    return false;
  for (std::size_t by = 0; by < down; ++by) {
    for (std::size_t bx = 0; bx < across; ++bx) {
      const std::uint8_t* block = bytes.data() + kDdsHeaderSize + (by * across + bx) * 8;
      if ((block[0] | (block[1] << 8)) > (block[2] | (block[3] << 8))) continue;
      for (std::size_t p = 0; p < 16; ++p) {
        const bool shown = bx * 4 + p % 4 < width && by * 4 + p / 4 < height;
        if (shown && ((block[4 + p / 4] >> (2 * (p % 4))) & 3) == 3) return true;
      }
    }
  }
  return false;
}

// The picture at width × height, filtered in linear light with alpha weighting, in
// bands of rows on up to `threads` threads: each band is the region of the picture its
// rows stand for, so the bands join seamlessly.
Image Resized(const Image& picture, std::uint32_t width, std::uint32_t height, unsigned threads) {
  Image level = detail::BlankImage(width, height);
  // A band of at least 16 rows and 64K pixels read: a thread started costs more than
  // filtering less.
  const std::uint64_t byPixels = std::uint64_t{picture.width} * picture.height / 65536;
  const auto bands = static_cast<std::uint32_t>(
      std::clamp<std::uint64_t>(std::min<std::uint64_t>(height / 16, byPixels), 1, threads));
  std::atomic<bool> failed{false};
  ParallelFor(bands, threads, [&](std::size_t b) {
    const auto y0 = static_cast<std::uint32_t>(std::uint64_t{height} * b / bands);
    const auto y1 = static_cast<std::uint32_t>(std::uint64_t{height} * (b + 1) / bands);
    if (stbir_resize_region(
            picture.rgba.data(), static_cast<int>(picture.width), static_cast<int>(picture.height),
            0, level.rgba.data() + std::size_t{y0} * width * 4, static_cast<int>(width),
            static_cast<int>(y1 - y0), 0, STBIR_TYPE_UINT8, 4, 3, 0, STBIR_EDGE_CLAMP,
            STBIR_EDGE_CLAMP, STBIR_FILTER_DEFAULT, STBIR_FILTER_DEFAULT, STBIR_COLORSPACE_SRGB,
            nullptr, 0.0f, float(y0) / float(height), 1.0f, float(y1) / float(height)) == 0) {
      failed = true;
    }
  });
  if (failed) Fail(ImageErrc::TooLarge, "the mip level could not be made: out of memory");
  return level;
}

// The alpha codes a DXT5 block's two endpoints give.
void AlphaCodes(int a0, int a1, int (&codes)[8]) {
  codes[0] = a0;
  codes[1] = a1;
  if (a0 <= a1) {
    for (int i = 1; i < 5; ++i)
      codes[1 + i] = ((5 - i) * a0 + i * a1) / 5;
    codes[6] = 0;
    codes[7] = 255;
  } else {
    for (int i = 1; i < 7; ++i)
      codes[1 + i] = ((7 - i) * a0 + i * a1) / 7;
  }
}

// The squared alpha error of the pixels in `mask` at their nearest codes, and the codes'
// indices; once past `enough`, some value past it and indices of no use.
int AlphaError(const std::uint8_t* pixels, int mask, const int (&codes)[8], int (&indices)[16],
               int enough = INT_MAX) {
  int total = 0;
  for (int p = 0; p < 16 && total <= enough; ++p) {
    indices[p] = 0;
    if ((mask & (1 << p)) == 0) continue;
    int best = INT_MAX;
    for (int c = 0; c < 8; ++c) {
      const int d = codes[c] - pixels[4 * p + 3];
      if (d * d < best) best = d * d, indices[p] = c;
    }
    total += best;
  }
  return total;
}

// libsquish fits a DXT5 block's alpha to its smallest and largest values only; endpoints
// a few steps inside or outside them often fit the values between better. Searches
// both modes near those values and keeps the alpha of least error, squish's included.
void RefineDxt5Alpha(const std::uint8_t* pixels, int mask, std::uint8_t* block) {
  int lo = 255, hi = 0, lo6 = 255, hi6 = 0;  // of all values, and of those not 0 or 255
  for (int p = 0; p < 16; ++p) {
    if ((mask & (1 << p)) == 0) continue;
    const int a = pixels[4 * p + 3];
    lo = std::min(lo, a), hi = std::max(hi, a);
    if (a != 0 && a != 255) lo6 = std::min(lo6, a), hi6 = std::max(hi6, a);
  }
  if (lo == hi) return;  // one value: squish codes it exactly
  int codes[8], indices[16];
  AlphaCodes(block[0], block[1], codes);
  int bestError = AlphaError(pixels, mask, codes, indices);
  int best[16];
  std::copy(indices, indices + 16, best);
  int bestA0 = block[0], bestA1 = block[1];
  constexpr int kReach = 3;
  for (int six = 0; six < 2 && bestError > 0; ++six) {
    const int from = six ? lo6 : lo, to = six ? hi6 : hi;
    if (from > to) continue;
    for (int l = std::max(0, from - kReach); l <= std::min(255, from + kReach); ++l) {
      for (int h = std::max(l + 1, to - kReach); h <= std::min(255, to + kReach); ++h) {
        // a0 > a1 selects eight interpolated codes, a0 <= a1 six and 0 and 255.
        const int a0 = six ? l : h, a1 = six ? h : l;
        AlphaCodes(a0, a1, codes);
        const int error = AlphaError(pixels, mask, codes, indices, bestError);
        if (error < bestError) {
          bestError = error, bestA0 = a0, bestA1 = a1;
          std::copy(indices, indices + 16, best);
        }
      }
    }
  }
  if (bestA0 == block[0] && bestA1 == block[1]) return;
  block[0] = static_cast<std::uint8_t>(bestA0);
  block[1] = static_cast<std::uint8_t>(bestA1);
  std::uint64_t bits = 0;
  for (int p = 15; p >= 0; --p)
    bits = (bits << 3) | static_cast<std::uint64_t>(best[p]);
  for (int i = 0; i < 6; ++i)
    block[2 + i] = static_cast<std::uint8_t>(bits >> (8 * i));
}

// ---- DXT colour blocks ----
//
// Cluster fit finds the best endpoints libsquish knows, but costs some thirty times a
// range fit on a block of sixteen colours. So each block is first fitted by range, its
// endpoints refined by least squares over the indices that fit chose, then searched
// step by step where the error is still visible, and cluster fit is run only where even
// that leaves much, or where the block has so few colours that it is cheap.

// Errors are squared RGB differences summed over a block. A refined range fit of no
// more error than this is kept as it is; one of more has its endpoints searched.
constexpr float kSearchError = 100.0f;
// Rounds of that search, each stepping every endpoint channel once.
constexpr int kSearchRounds = 4;
// A searched fit of more error than this is given to cluster fit, and the better of the
// two kept. On photographic textures these keep the PSNR at or above cluster fit's on
// every block, at a quarter of its time.
constexpr float kClusterFitError = 300.0f;
// Blocks of no more colours than this go to cluster fit whatever their error: it is
// cheap on them and exact on pixels decoded from DXT, which have four a block.
constexpr int kCheapColours = 4;

int Packed565(const std::uint8_t* block) {
  return block[0] | (block[1] << 8);
}

// The four colours of a DXT block in four-colour mode, rounded as the decoder does.
void Palette4(int c0, int c1, int (&palette)[4][3]) {
  auto expand = [](int v, int(&rgb)[3]) {
    const int r = (v >> 11) & 31, g = (v >> 5) & 63, b = v & 31;
    rgb[0] = (r << 3) | (r >> 2), rgb[1] = (g << 2) | (g >> 4), rgb[2] = (b << 3) | (b >> 2);
  };
  expand(c0, palette[0]);
  expand(c1, palette[1]);
  for (int c = 0; c < 3; ++c) {
    palette[2][c] = (2 * palette[0][c] + palette[1][c]) / 3;
    palette[3][c] = (palette[0][c] + 2 * palette[1][c]) / 3;
  }
}

int Index(const std::uint8_t* block, int pixel) {
  return (block[4 + pixel / 4] >> (2 * (pixel % 4))) & 3;
}

int Distance(const std::uint8_t* pixel, const int (&colour)[3]) {
  int sum = 0;
  for (int c = 0; c < 3; ++c) {
    const int d = pixel[c] - colour[c];
    sum += d * d;
  }
  return sum;
}

// The weighted squared RGB error of a four-colour block; pixels of weight 0 don't count.
float ColourError(const std::uint8_t* pixels, const float (&weight)[16],
                  const std::uint8_t* block) {
  int palette[4][3];
  Palette4(Packed565(block), Packed565(block + 2), palette);
  float error = 0;
  for (int p = 0; p < 16; ++p) {
    if (weight[p] != 0)
      error +=
          weight[p] * float(Distance(pixels + std::ptrdiff_t{4} * p, palette[Index(block, p)]));
  }
  return error;
}

int Quantize565(const float (&rgb)[3]) {
  auto q = [](float v, int top) {
    return std::clamp(static_cast<int>(std::lround(v * float(top) / 255.0f)), 0, top);
  };
  return (q(rgb[0], 31) << 11) | (q(rgb[1], 63) << 5) | q(rgb[2], 31);
}

// A four-colour block of the endpoints c0 > c1 with each pixel at its nearest colour,
// in `block`; returns its error. Once the error is past `enough`, returns it at once,
// the block unfinished: most candidates tried are no better than the best so far.
float Reindexed(const std::uint8_t* pixels, const float (&weight)[16], int c0, int c1,
                std::uint8_t* block, float enough = FLT_MAX) {
  int palette[4][3];
  Palette4(c0, c1, palette);
  block[0] = static_cast<std::uint8_t>(c0), block[1] = static_cast<std::uint8_t>(c0 >> 8);
  block[2] = static_cast<std::uint8_t>(c1), block[3] = static_cast<std::uint8_t>(c1 >> 8);
  std::memset(block + 4, 0, 4);
  float error = 0;
  for (int p = 0; p < 16; ++p) {
    if (weight[p] == 0) continue;
    int best = 0, bestDistance = INT_MAX;
    for (int k = 0; k < 4; ++k) {
      const int d = Distance(pixels + std::ptrdiff_t{4} * p, palette[k]);
      if (d < bestDistance) bestDistance = d, best = k;
    }
    block[4 + p / 4] |= static_cast<std::uint8_t>(best << (2 * (p % 4)));
    error += weight[p] * float(bestDistance);
    if (error > enough) break;
  }
  return error;
}

// Moves a four-colour block's endpoints to the least-squares fit of its pixels for the
// indices they have, picks each pixel's nearest colour again, and repeats while the
// error falls. Returns the block's error.
float RefineColour(const std::uint8_t* pixels, const float (&weight)[16], std::uint8_t* block,
                   float error) {
  static constexpr float kShare[4] = {0, 1, 1.0f / 3, 2.0f / 3};  // of the second endpoint
  for (int round = 0; round < 2; ++round) {
    float aa = 0, ab = 0, bb = 0, ax[3] = {}, bx[3] = {};
    for (int p = 0; p < 16; ++p) {
      if (weight[p] == 0) continue;
      const float t = kShare[Index(block, p)], s = 1 - t, w = weight[p];
      aa += w * s * s, ab += w * s * t, bb += w * t * t;
      for (int c = 0; c < 3; ++c) {
        ax[c] += w * s * float(pixels[4 * p + c]);
        bx[c] += w * t * float(pixels[4 * p + c]);
      }
    }
    const float det = aa * bb - ab * ab;
    if (det <= 1e-6f * (aa + bb) * (aa + bb)) break;  // every pixel on one index
    float a[3], b[3];
    for (int c = 0; c < 3; ++c) {
      a[c] = (ax[c] * bb - bx[c] * ab) / det;
      b[c] = (bx[c] * aa - ax[c] * ab) / det;
    }
    int c0 = Quantize565(a), c1 = Quantize565(b);
    if (c0 == c1) break;
    if (c0 < c1) std::swap(c0, c1);  // the first endpoint the larger: four-colour mode
    std::uint8_t next[8];
    const float nextError = Reindexed(pixels, weight, c0, c1, next, error);
    if (nextError >= error) break;
    std::memcpy(block, next, sizeof next);
    error = nextError;
  }
  return error;
}

// Steps each channel of each endpoint one unit up and down while that lowers the error:
// the rounding of continuous endpoints to 5:6:5 bits is where fits lose the most.
// Returns the block's error.
float SearchColour(const std::uint8_t* pixels, const float (&weight)[16], std::uint8_t* block,
                   float error) {
  static constexpr int kShift[3] = {11, 5, 0}, kTop[3] = {31, 63, 31};
  for (int round = 0; round < kSearchRounds; ++round) {
    bool better = false;
    for (int e = 0; e < 2; ++e) {
      for (int c = 0; c < 3; ++c) {
        for (const int step : {-1, 1}) {
          int ends[2] = {Packed565(block), Packed565(block + 2)};
          const int value = ((ends[e] >> kShift[c]) & kTop[c]) + step;
          if (value < 0 || value > kTop[c]) continue;
          ends[e] = (ends[e] & ~(kTop[c] << kShift[c])) | (value << kShift[c]);
          if (ends[0] == ends[1]) continue;
          std::uint8_t next[8];
          const float nextError = Reindexed(pixels, weight, std::max(ends[0], ends[1]),
                                            std::min(ends[0], ends[1]), next, error);
          if (nextError < error) {
            std::memcpy(block, next, sizeof next);
            error = nextError, better = true;
          }
        }
      }
    }
    if (!better) break;
  }
  return error;
}

// Endpoints that give a block of few colours without error, where it was decoded from
// a four-colour DXT block: any two of its colours stand at two of the four places of the
// line between the endpoints, from which the endpoints follow. Cluster fit misses them
// when its continuous fit rounds to neighbouring 5:6:5 values.
bool ExactColours(const std::uint8_t* pixels, const float (&weight)[16], std::uint8_t* block) {
  int distinct[16][3], count = 0;
  for (int p = 0; p < 16; ++p) {
    if (weight[p] == 0) continue;
    const std::uint8_t* pixel = pixels + std::ptrdiff_t{4} * p;
    bool seen = false;
    for (int q = 0; q < count && !seen; ++q)
      seen = distinct[q][0] == pixel[0] && distinct[q][1] == pixel[1] && distinct[q][2] == pixel[2];
    if (!seen && count < 16) {
      for (int c = 0; c < 3; ++c)
        distinct[count][c] = pixel[c];
      ++count;
    }
  }
  static constexpr float kPlace[4] = {0, 1.0f / 3, 2.0f / 3, 1};
  for (int i = 0; i < count; ++i) {
    for (int j = 0; j < count; ++j) {
      if (i == j) continue;
      for (int pi = 0; pi < 4; ++pi) {
        for (int pj = pi + 1; pj < 4; ++pj) {
          // distinct[i] at kPlace[pi] and distinct[j] at kPlace[pj] between a and b.
          float a[3], b[3];
          for (int c = 0; c < 3; ++c) {
            const float step = float(distinct[j][c] - distinct[i][c]) / (kPlace[pj] - kPlace[pi]);
            a[c] = float(distinct[i][c]) - kPlace[pi] * step;
            b[c] = a[c] + step;
          }
          const int c0 = Quantize565(a), c1 = Quantize565(b);
          if (c0 == c1) continue;
          if (Reindexed(pixels, weight, std::max(c0, c1), std::min(c0, c1), block, 0) == 0)
            return true;
        }
      }
    }
  }
  return false;
}

// The colour part of one block (its last 8 bytes; for DXT1 all of it).
void EncodeColour(const std::uint8_t* pixels, int mask, int squishFlags, bool dxt1Alpha,
                  std::uint8_t* out) {
  std::uint8_t* colour = out + (squishFlags == squish::kDxt1 ? 0 : 8);
  // As libsquish weighs pixels by alpha; masked out and DXT1-transparent ones not at all.
  float weight[16] = {};
  bool transparent = false;
  int colours = 0;
  float total = 0, counted = 0;
  for (int p = 0; p < 16; ++p) {
    if ((mask & (1 << p)) == 0) continue;
    const std::uint8_t a = pixels[4 * p + 3];
    if (dxt1Alpha && a < 128) {
      transparent = true;
      continue;
    }
    weight[p] = squishFlags == squish::kDxt1 ? 1.0f : float(a + 1) / 256.0f;
    total += weight[p], counted += 1;
    bool seen = false;
    for (int q = 0; q < p && !seen; ++q)
      seen = weight[q] != 0 &&
             std::memcmp(pixels + std::ptrdiff_t{4} * p, pixels + std::ptrdiff_t{4} * q, 3) == 0;
    colours += seen ? 0 : 1;
  }
  const int cluster = squishFlags | squish::kColourClusterFit | squish::kWeightColourByAlpha;
  // Transparent DXT1 pixels need libsquish's three-colour mode: its own fit alone.
  if (transparent) {
    squish::CompressMasked(pixels, mask, out, cluster);
    return;
  }
  if (colours <= kCheapColours) {
    std::uint8_t exact[8];
    if (ExactColours(pixels, weight, exact)) {
      // The alpha of DXT3 and DXT5 from libsquish, by its quickest colour fit.
      if (squishFlags != squish::kDxt1)
        squish::CompressMasked(pixels, mask, out, squishFlags | squish::kColourRangeFit);
      std::memcpy(colour, exact, sizeof exact);
      return;
    }
    squish::CompressMasked(pixels, mask, out, cluster);
    return;
  }
  // DXT3 and DXT5 colours have four colours whatever the order of their endpoints.
  auto fourColours = [&](const std::uint8_t* block) {
    return squishFlags != squish::kDxt1 || Packed565(block) > Packed565(block + 2);
  };
  squish::CompressMasked(pixels, mask, out, squishFlags | squish::kColourRangeFit);
  if (!fourColours(colour)) {
    squish::CompressMasked(pixels, mask, out, cluster);
    return;
  }
  // Errors are judged as if every pixel counted fully, since each one's colour is seen.
  const float scale = total / counted;
  float error = RefineColour(pixels, weight, colour, ColourError(pixels, weight, colour));
  if (error <= kSearchError * scale) return;
  error = SearchColour(pixels, weight, colour, error);
  if (error <= kClusterFitError * scale) return;
  std::uint8_t fitted[16];
  squish::CompressMasked(pixels, mask, fitted, cluster);
  const std::uint8_t* fittedColour = fitted + (colour - out);
  if (!fourColours(fittedColour) || ColourError(pixels, weight, fittedColour) < error)
    std::memcpy(out, fitted, squishFlags == squish::kDxt1 ? 8 : 16);
}

void EncodeBlocks(const Image& level, const detail::DdsHeader& h, bool keepAlpha, bool dxt1Alpha,
                  std::size_t blockRow, std::uint8_t* out) {
  const std::size_t across = (std::size_t{level.width} + 3) / 4;
  std::uint8_t pixels[64];
  for (std::size_t bx = 0; bx < across; ++bx, out += h.blockBytes) {
    int mask = 0;
    std::memset(pixels, 0, sizeof pixels);
    for (std::size_t y = 0; y < 4; ++y) {
      const std::size_t py = blockRow * 4 + y;
      if (py >= level.height) break;
      for (std::size_t x = 0; x < 4; ++x) {
        const std::size_t px = bx * 4 + x;
        if (px >= level.width) break;
        std::memcpy(pixels + (y * 4 + x) * 4, level.rgba.data() + (py * level.width + px) * 4, 4);
        if (!keepAlpha) pixels[(y * 4 + x) * 4 + 3] = 255;
        mask |= 1 << (y * 4 + x);
      }
    }
    EncodeColour(pixels, mask, h.squishFlags, dxt1Alpha, out);
    if (h.squishFlags == squish::kDxt5) RefineDxt5Alpha(pixels, mask, out);
  }
}

Encoded EncodeDds(const Image& picture, Bytes original, const EncodeOptions& options) {
  const detail::DdsHeader h = detail::ReadDdsHeader(original);
  const Facts& f = h.facts;
  if (f.cubeMap) Fail(ImageErrc::Unsupported, "DDS cube maps are not written; only 2D textures");
  if (f.volume)
    Fail(ImageErrc::Unsupported, "DDS volume textures are not written; only 2D textures");
  if (h.layout == detail::DdsLayout::Other) {
    Fail(ImageErrc::Unsupported, "the DDS pixel format " + f.format.substr(4) + " is not written");
  }
  const bool blocks = h.layout == detail::DdsLayout::Blocks;
  const std::uint32_t newFull = FullChain(picture.width, picture.height);
  const bool fullChain = f.mipCount > 1 && f.mipCount >= FullChain(f.width, f.height);
  const std::uint32_t levels = fullChain ? newFull : std::min(f.mipCount, newFull);
  const bool dxt1Alpha = blocks && h.squishFlags == squish::kDxt1 && Dxt1HasAlpha(h, original);
  const bool keepAlpha = !blocks || h.squishFlags != squish::kDxt1 || dxt1Alpha;
  const unsigned threads = ThreadCount(options);

  // Each level from the one above it: the filter's cost falls with the level's size.
  std::vector<Image> chain(levels);
  for (std::size_t i = 1; i < levels; ++i) {
    chain[i] = Resized(i == 1 ? picture : chain[i - 1], std::max(1u, picture.width >> i),
                       std::max(1u, picture.height >> i), threads);
  }
  auto level = [&](std::size_t i) -> const Image& { return i == 0 ? picture : chain[i]; };

  // Where each level's data starts, and for blocks where each row of blocks does.
  std::vector<std::size_t> start(levels + 1, kDdsHeaderSize);
  std::vector<std::pair<std::size_t, std::size_t>> rows;  // level, row of blocks
  for (std::size_t i = 0; i < levels; ++i) {
    const Image& l = level(i);
    const std::size_t down = blocks ? (l.height + 3) / 4 : l.height;
    const std::size_t rowBytes = blocks ? (std::size_t{l.width} + 3) / 4 * h.blockBytes
                                        : std::size_t{l.width} * (h.bitCount / 8);
    start[i + 1] = start[i] + down * rowBytes;
    for (std::size_t r = 0; r < down; ++r)
      rows.emplace_back(i, r);
  }
  Out out(original.begin(), original.begin() + kDdsHeaderSize);
  out.resize(start[levels]);
  const MaskPacker packer(h.masks, h.luminance);
  ParallelFor(rows.size(), blocks ? threads : 1, [&](std::size_t t) {
    const auto [i, r] = rows[t];
    const Image& l = level(i);
    if (blocks) {
      const std::size_t rowBytes = (std::size_t{l.width} + 3) / 4 * h.blockBytes;
      EncodeBlocks(l, h, keepAlpha, dxt1Alpha, r, out.data() + start[i] + r * rowBytes);
      return;
    }
    const std::size_t pixelBytes = h.bitCount / 8;
    std::uint8_t* p = out.data() + start[i] + r * l.width * pixelBytes;
    const std::uint8_t* in = l.rgba.data() + r * l.width * 4;
    for (std::size_t x = 0; x < l.width; ++x, in += 4, p += pixelBytes) {
      const std::uint32_t v = packer.Pack(in);
      for (std::size_t b = 0; b < pixelBytes; ++b)
        p[b] = static_cast<std::uint8_t>(v >> (8 * b));
    }
  });

  PutLe32(out, kDdsWidth, picture.width);
  PutLe32(out, kDdsHeight, picture.height);
  std::uint32_t flags = Le32(original, kDdsFlags);
  if (levels > 1) {
    flags |= kDdsdMipMapCount;
    PutLe32(out, kDdsCaps, Le32(original, kDdsCaps) | kCapsComplex | kCapsMipMap);
  }
  if ((flags & kDdsdMipMapCount) != 0) PutLe32(out, kDdsMipMapCount, levels);
  PutLe32(out, kDdsFlags, flags);
  // The pitch of a row, or the bytes of the top level, as the header says it keeps.
  const std::uint32_t topBytes = static_cast<std::uint32_t>(start[1] - start[0]);
  const std::uint32_t pitch = picture.width * (h.bitCount / 8);
  if ((flags & kDdsdPitch) != 0 && !blocks) {
    PutLe32(out, kDdsPitch, pitch);
  } else if ((flags & (kDdsdLinearSize | kDdsdPitch)) != 0 || Le32(original, kDdsPitch) != 0) {
    PutLe32(out, kDdsPitch, blocks ? topBytes : pitch);
  }

  Encoded result;
  result.bytes = std::move(out);
  result.format = dxt1Alpha ? "DXT1 with 1-bit alpha" : f.format.substr(4);
  result.mipCount = levels;
  return result;
}

// ---- TGA ----

constexpr std::size_t kTgaHeaderSize = 18;
constexpr char kTgaFooter[] = "TRUEVISION-XFILE.";  // and its terminating zero

// A TGA colour map entry or 15/16-bit pixel as RGBA.
std::uint32_t TgaColour(const std::uint8_t* p, std::uint32_t bits) {
  if (bits == 15 || bits == 16) {
    const std::uint32_t v = p[0] | (p[1] << 8);
    auto five = [](std::uint32_t c) { return (c * 255 + 15) / 31; };
    return Rgba32(five((v >> 10) & 31), five((v >> 5) & 31), five(v & 31), 255);
  }
  return Rgba32(p[2], p[1], p[0], bits == 32 ? p[3] : 255);
}

std::uint32_t Five(std::uint8_t c) {
  return (c * 31u + 127u) / 255u;
}

// One row of pixels as run-length packets: a run of two or more of the same pixel, or
// the pixels up to the next such run, 128 at the most. Packets stay within a row, as
// readers of the format expect.
void AppendTgaPackets(Out& out, const std::vector<std::uint32_t>& row, std::size_t pixelBytes) {
  for (std::size_t i = 0; i < row.size();) {
    std::size_t run = 1;
    while (i + run < row.size() && run < 128 && row[i + run] == row[i])
      ++run;
    if (run >= 2) {
      out.push_back(static_cast<std::uint8_t>(0x80 | (run - 1)));
      AppendLe(out, row[i], pixelBytes);
      i += run;
      continue;
    }
    std::size_t raw = 1;
    while (i + raw < row.size() && raw < 128 &&
           !(i + raw + 1 < row.size() && row[i + raw] == row[i + raw + 1]))
      ++raw;
    out.push_back(static_cast<std::uint8_t>(raw - 1));
    for (std::size_t k = 0; k < raw; ++k)
      AppendLe(out, row[i + k], pixelBytes);
    i += raw;
  }
}

Encoded EncodeTga(const Image& picture, Bytes original) {
  detail::ProbeTga(original);  // every header field checked as the decoder checks it
  if (picture.width > 0xFFFF || picture.height > 0xFFFF) {
    Fail(ImageErrc::TooLarge, "TGA holds no more than 65535 pixels a side, not " +
                                  SizeText(picture.width, picture.height));
  }
  const std::uint32_t idLength = original[0];
  const bool mapped = (original[2] & 7u) == 1;
  const bool runLength = original[2] >= 9;
  const bool grey = (original[2] & 7u) == 3;
  const std::uint32_t mapLength = Le16(original, 5);
  const std::uint32_t mapBits = original[7];
  const std::uint32_t bits = original[16];
  const std::uint8_t descriptor = original[17];
  const std::size_t mapBytes = original[1] == 1 ? std::size_t{mapLength} * ((mapBits + 7) / 8) : 0;
  const std::size_t dataStart = kTgaHeaderSize + idLength + mapBytes;
  // The nearest-colour search costs the picture's colours times the map's entries.
  if (mapped && mapLength > 256) {
    Fail(ImageErrc::Unsupported, "TGA colour maps of more than 256 entries are not written (" +
                                     std::to_string(mapLength) + " entries)");
  }
  RequireBytes(original, dataStart, "the TGA colour map");

  Out out(original.begin(), original.begin() + static_cast<std::ptrdiff_t>(dataStart));
  PutLe16(out, 12, picture.width);
  PutLe16(out, 14, picture.height);

  std::vector<std::uint32_t> palette;
  for (std::size_t i = 0; mapped && i < mapLength; ++i)
    palette.push_back(
        TgaColour(original.data() + kTgaHeaderSize + idLength + i * ((mapBits + 7) / 8), mapBits));
  PaletteMapper mapper(std::move(palette), mapBits == 32);
  const bool attribute = (descriptor & 0x0F) != 0;
  const std::size_t pixelBytes = (bits + 7) / 8;
  auto pixel = [&](const std::uint8_t* p) -> std::uint32_t {
    if (mapped) return mapper.Index(p);
    if (grey) return bits == 16 ? Luma(p) | (p[3] << 8) : Luma(p);
    if (bits == 15 || bits == 16) {
      return (Five(p[0]) << 10) | (Five(p[1]) << 5) | Five(p[2]) |
             (bits == 16 && attribute && p[3] >= 128 ? 0x8000u : 0u);
    }
    return p[2] | (p[1] << 8) | (p[0] << 16) |
           (bits == 32 ? static_cast<std::uint32_t>(p[3]) << 24 : 0u);
  };

  const bool topDown = (descriptor & 0x20) != 0;
  const bool rightToLeft = (descriptor & 0x10) != 0;
  std::vector<std::uint32_t> row(picture.width);
  for (std::uint32_t n = 0; n < picture.height; ++n) {
    const std::uint32_t y = topDown ? n : picture.height - 1 - n;
    for (std::uint32_t i = 0; i < picture.width; ++i) {
      const std::uint32_t x = rightToLeft ? picture.width - 1 - i : i;
      row[i] = pixel(picture.rgba.data() + (std::size_t{y} * picture.width + x) * 4);
    }
    if (runLength) {
      AppendTgaPackets(out, row, pixelBytes);
    } else {
      for (std::uint32_t v : row)
        AppendLe(out, v, pixelBytes);
    }
  }
  if (detail::HasTgaFooter(original)) {
    out.insert(out.end(), 8, 0);  // no extension area, no developer directory
    out.insert(out.end(), kTgaFooter, kTgaFooter + sizeof kTgaFooter);
  }

  Encoded result;
  result.bytes = std::move(out);
  result.format = "TGA " +
                  std::string(mapped ? "colour-mapped "
                              : grey ? "grey "
                                     : "") +
                  std::to_string(bits) + "-bit" + (runLength ? " RLE" : "");
  result.paletteMapped = mapped;
  return result;
}

// ---- BMP ----

constexpr std::size_t kBmpFileHeader = 14;

// The colour table of an indexed BMP, between the end of its header and its pixels,
// with no more entries than `bitCount` bits tell apart.
std::vector<std::uint32_t> BmpColourTable(const Bytes& original, std::size_t headerEnd,
                                          std::uint32_t bitCount) {
  const std::uint32_t pixelOffset = Le32(original, 10);
  if (pixelOffset < headerEnd)
    Fail(ImageErrc::Malformed, "the BMP pixel data starts inside its header");
  RequireBytes(original, pixelOffset, "the BMP colour table");
  const std::size_t entries =
      std::min<std::size_t>((pixelOffset - headerEnd) / 4, std::size_t{1} << bitCount);
  if (entries == 0) Fail(ImageErrc::Malformed, "the BMP colour table is empty");
  std::vector<std::uint32_t> palette;
  for (std::size_t i = 0; i < entries; ++i) {
    const std::uint8_t* p = original.data() + headerEnd + 4 * i;
    palette.push_back(Rgba32(p[2], p[1], p[0], 255));
  }
  return palette;
}

Encoded EncodeBmp(const Image& picture, Bytes original) {
  detail::ProbeBmp(original);
  const std::uint32_t infoSize = Le32(original, 14);
  const std::uint32_t bitCount = infoSize == 12 ? Le16(original, 24) : Le16(original, 28);
  const std::uint32_t compression = infoSize == 12 ? 0 : Le32(original, 30);
  const bool bitfields = compression == 3;
  std::size_t headerEnd = kBmpFileHeader + infoSize + (infoSize == 40 && bitfields ? 12 : 0);
  const bool indexed = bitCount < 16;
  if (infoSize == 12 && (indexed || picture.width > 0xFFFF || picture.height > 0xFFFF)) {
    Fail(ImageErrc::Unsupported, "OS/2 1.x BMP is written only true-colour and up to 65535 a side");
  }
  if (picture.width > INT32_MAX || picture.height > INT32_MAX) {
    Fail(ImageErrc::TooLarge, "the picture is too large for BMP");
  }
  std::size_t prefix = headerEnd;
  std::vector<std::uint32_t> palette;
  if (indexed) {
    prefix = Le32(original, 10);  // the colour table is kept as it is
    palette = BmpColourTable(original, headerEnd, bitCount);
  }
  std::uint32_t masks[4] = {};
  if (bitfields) {
    for (int c = 0; c < 3; ++c)
      masks[c] = Le32(original, 54 + 4 * static_cast<std::size_t>(c));
    if (infoSize >= 56) masks[3] = Le32(original, 66);
  } else if (bitCount == 16) {
    masks[0] = 0x7C00, masks[1] = 0x3E0, masks[2] = 0x1F;
  } else if (bitCount == 32) {
    masks[0] = 0xFF0000, masks[1] = 0xFF00, masks[2] = 0xFF, masks[3] = 0xFF000000;
  }
  const MaskPacker packer(masks, false);
  PaletteMapper mapper(std::move(palette), false);

  const std::uint64_t stride = (std::uint64_t{picture.width} * bitCount + 31) / 32 * 4;
  Out out(original.begin(), original.begin() + static_cast<std::ptrdiff_t>(prefix));
  // Within the decoders' pixel limit, so within a 32-bit size too.
  out.reserve(static_cast<std::size_t>(prefix + stride * picture.height));
  bool topDown = false;
  if (infoSize == 12) {
    PutLe16(out, 18, picture.width);
    PutLe16(out, 20, picture.height);
  } else {
    topDown = static_cast<std::int32_t>(Le32(original, 22)) < 0;
    PutLe32(out, 18, picture.width);
    PutLe32(out, 22,
            topDown ? static_cast<std::uint32_t>(-static_cast<std::int64_t>(picture.height))
                    : picture.height);
    PutLe32(out, 34, static_cast<std::uint32_t>(stride * picture.height));
  }
  std::vector<std::uint8_t> row(static_cast<std::size_t>(stride));
  for (std::uint32_t n = 0; n < picture.height; ++n) {
    const std::uint32_t y = topDown ? n : picture.height - 1 - n;
    std::fill(row.begin(), row.end(), 0);
    const std::uint8_t* in = picture.rgba.data() + std::size_t{y} * picture.width * 4;
    for (std::size_t x = 0; x < picture.width; ++x, in += 4) {
      if (indexed) {
        const std::size_t bit = x * bitCount;
        row[bit / 8] |= static_cast<std::uint8_t>(mapper.Index(in) << (8 - bitCount - bit % 8));
      } else if (bitCount == 24) {
        row[x * 3] = in[2], row[x * 3 + 1] = in[1], row[x * 3 + 2] = in[0];
      } else {
        const std::uint32_t v = packer.Pack(in);
        for (std::size_t b = 0; b < bitCount / 8; ++b)
          row[x * bitCount / 8 + b] = static_cast<std::uint8_t>(v >> (8 * b));
      }
    }
    out.insert(out.end(), row.begin(), row.end());
  }
  if (out.size() > UINT32_MAX) Fail(ImageErrc::TooLarge, "the picture is too large for BMP");
  PutLe32(out, 2, static_cast<std::uint32_t>(out.size()));
  PutLe32(out, 10, static_cast<std::uint32_t>(prefix));

  Encoded result;
  result.bytes = std::move(out);
  result.format = "BMP " + std::to_string(bitCount) + "-bit";
  result.paletteMapped = indexed;
  return result;
}

// ---- JPEG ----

// libjpeg's base luminance table, in natural order, which its quality setting scales.
constexpr unsigned kStdLuminance[64] = {
    16, 11, 10, 16, 24,  40,  51,  61,  12, 12, 14, 19, 26,  58,  60,  55,
    14, 13, 16, 24, 40,  57,  69,  56,  14, 17, 22, 29, 51,  87,  80,  62,
    18, 22, 37, 56, 68,  109, 103, 77,  24, 35, 55, 64, 81,  104, 113, 92,
    49, 64, 78, 87, 103, 121, 120, 101, 72, 92, 95, 98, 112, 100, 103, 99};

// What an original JPEG's header says of how it was written.
struct JpegLook {
  int quality = 75;
  int components = 3;
  int hSamp[3] = {1, 1, 1};
  int vSamp[3] = {1, 1, 1};
  bool progressive = false;
};

// libjpeg reports failures by calling error_exit, which must not return; it jumps back,
// so nothing between the setjmp and the jump may need a destructor.
struct JpegErrors {
  jpeg_error_mgr manager{};
  std::jmp_buf jump{};
  char message[JMSG_LENGTH_MAX] = {};

  static void OnError(j_common_ptr info) {
    auto* self = static_cast<JpegErrors*>(info->client_data);
    (*info->err->format_message)(info, self->message);
    std::longjmp(self->jump, 1);
  }
  static void OnMessage(j_common_ptr, int) {}
  jpeg_error_mgr* Install() {
    jpeg_std_error(&manager);
    manager.error_exit = OnError;
    manager.emit_message = OnMessage;
    return &manager;
  }
};

// The inverse of libjpeg's quality scaling, from the mean ratio of the luminance table
// to the base one.
int EstimateQuality(const JQUANT_TBL& table) {
  double scale = 0;
  for (int i = 0; i < 64; ++i)
    scale += 100.0 * table.quantval[i] / kStdLuminance[i];
  scale /= 64;
  const double quality = scale <= 100 ? (200 - scale) / 2 : 5000 / scale;
  return std::clamp(static_cast<int>(std::lround(quality)), 1, 100);
}

JpegLook ReadJpegLook(Bytes original) {
  JpegLook look;
  JpegErrors errors;
  jpeg_decompress_struct info{};
  info.err = errors.Install();
  info.client_data = &errors;
  if (setjmp(errors.jump) != 0) {
    jpeg_destroy_decompress(&info);
    Fail(ImageErrc::Malformed, std::string("the JPEG header is not readable: ") + errors.message);
  }
  jpeg_create_decompress(&info);
  jpeg_mem_src(&info, original.data(), static_cast<unsigned long>(original.size()));
  jpeg_read_header(&info, TRUE);
  look.components = info.num_components;
  look.progressive = info.progressive_mode != 0;
  if (info.quant_tbl_ptrs[0] != nullptr) look.quality = EstimateQuality(*info.quant_tbl_ptrs[0]);
  for (int c = 0; c < std::min(info.num_components, 3); ++c) {
    look.hSamp[c] = info.comp_info[c].h_samp_factor;
    look.vSamp[c] = info.comp_info[c].v_samp_factor;
  }
  jpeg_destroy_decompress(&info);
  if (look.components != 1 && look.components != 3) {
    Fail(ImageErrc::Unsupported,
         "JPEG of " + std::to_string(look.components) + " components (CMYK) is not written");
  }
  return look;
}

std::string Subsampling(const JpegLook& look) {
  if (look.components == 1) return "grey";
  if (look.hSamp[1] != 1 || look.vSamp[1] != 1 || look.hSamp[2] != 1 || look.vSamp[2] != 1) {
    return "subsampled";
  }
  const int h = look.hSamp[0], v = look.vSamp[0];
  if (h == 1 && v == 1) return "4:4:4";
  if (h == 2 && v == 1) return "4:2:2";
  if (h == 2 && v == 2) return "4:2:0";
  if (h == 1 && v == 2) return "4:4:0";
  if (h == 4 && v == 1) return "4:1:1";
  return std::to_string(h) + "x" + std::to_string(v);
}

Encoded EncodeJpeg(const Image& picture, Bytes original) {
  detail::ProbeJpeg(original);
  const JpegLook look = ReadJpegLook(original);
  if (picture.width > JPEG_MAX_DIMENSION || picture.height > JPEG_MAX_DIMENSION) {
    Fail(ImageErrc::TooLarge, "JPEG holds no more than " + std::to_string(JPEG_MAX_DIMENSION) +
                                  " pixels a side, not " + SizeText(picture.width, picture.height));
  }
  const std::size_t channels = look.components == 1 ? 1 : 3;
  std::vector<std::uint8_t> row(picture.width * channels);
  JpegErrors errors;
  jpeg_compress_struct info{};
  unsigned char* buffer = nullptr;
  unsigned long length = 0;
  info.err = errors.Install();
  info.client_data = &errors;
  if (setjmp(errors.jump) != 0) {
    jpeg_destroy_compress(&info);
    std::free(buffer);
    Fail(ImageErrc::Malformed, std::string("the JPEG could not be written: ") + errors.message);
  }
  jpeg_create_compress(&info);
  jpeg_mem_dest(&info, &buffer, &length);
  info.image_width = picture.width;
  info.image_height = picture.height;
  info.input_components = static_cast<int>(channels);
  info.in_color_space = channels == 1 ? JCS_GRAYSCALE : JCS_RGB;
  jpeg_set_defaults(&info);
  jpeg_set_quality(&info, look.quality, TRUE);
  for (int c = 0; c < info.num_components && c < 3; ++c) {
    info.comp_info[c].h_samp_factor = look.hSamp[c];
    info.comp_info[c].v_samp_factor = look.vSamp[c];
  }
  if (look.progressive) jpeg_simple_progression(&info);
  jpeg_start_compress(&info, TRUE);
  while (info.next_scanline < info.image_height) {
    const std::uint8_t* in =
        picture.rgba.data() + std::size_t{info.next_scanline} * picture.width * 4;
    for (std::size_t x = 0; x < picture.width; ++x, in += 4) {
      if (channels == 1) {
        row[x] = Luma(in);
      } else {
        std::memcpy(&row[x * 3], in, 3);
      }
    }
    JSAMPROW rows[1] = {row.data()};
    jpeg_write_scanlines(&info, rows, 1);
  }
  jpeg_finish_compress(&info);
  jpeg_destroy_compress(&info);
  Encoded result;
  result.bytes.assign(buffer, buffer + length);
  std::free(buffer);
  result.format = "JPEG q" + std::to_string(look.quality) + " " + Subsampling(look) +
                  (look.progressive ? " progressive" : "");
  return result;
}

Container Identified(Bytes original, Container hint) {
  auto starts = [&](const char* magic, std::size_t n) {
    return original.size() >= n && std::memcmp(original.data(), magic, n) == 0;
  };
  if (starts("BM", 2)) return Container::Bmp;
  if (starts("\xFF\xD8\xFF", 3)) return Container::Jpeg;
  if (starts("DDS ", 4)) return Container::Dds;
  if (detail::HasTgaFooter(original) || hint == Container::Tga) return Container::Tga;
  Probe(original, hint);  // throws the reader's own error
  Fail(ImageErrc::Unrecognised, "not an image of a known format (BMP, TGA, JPEG or DDS)");
}

}  // namespace

bool StoresAlpha(std::span<const std::uint8_t> bytes, Container hint) {
  const Facts facts = Probe(bytes, hint);
  if (facts.hasAlpha) return true;
  if (facts.format != "DDS/DXT1") return false;
  return Dxt1HasAlpha(detail::ReadDdsHeader(bytes), bytes);
}

std::string StoredLayout(std::span<const std::uint8_t> bytes, Container hint) {
  const Facts facts = Probe(bytes, hint);
  const Container container = Identified(bytes, hint);
  std::string text = facts.format;
  auto hex = [](std::uint32_t v) {
    char digits[16];
    std::snprintf(digits, sizeof digits, "%X", v);
    return std::string(digits);
  };
  if (container == Container::Dds) {
    const detail::DdsHeader h = detail::ReadDdsHeader(bytes);
    // One name stands for channels in any order: the masks tell them apart.
    if (h.layout == detail::DdsLayout::Masks) {
      text += " (masks";
      for (const std::uint32_t mask : h.masks)
        text += " " + hex(mask);
      text += ")";
    }
  } else if (container == Container::Tga) {
    const std::uint32_t type = bytes[2], bits = bytes[16];
    text += std::string((type & 7u) == 1   ? " colour-mapped"
                        : (type & 7u) == 3 ? " grey"
                                           : "") +
            " " + std::to_string(bits) + "-bit" + (type >= 9 ? " RLE" : "");
  } else if (container == Container::Bmp) {
    const std::uint32_t infoSize = Le32(bytes, 14);
    const std::uint32_t bits = infoSize == 12 ? Le16(bytes, 24) : Le16(bytes, 28);
    text += " " + std::to_string(bits) + "-bit, ";
    switch (infoSize) {
      case 12:
        text += "OS/2 header";
        break;
      case 40:
        text += "Windows 3 header";
        break;
      case 108:
        text += "V4 header";
        break;
      case 124:
        text += "V5 header";
        break;
      default:
        text += std::to_string(infoSize) + "-byte header";
        break;
    }
  } else if (container == Container::Jpeg) {
    const JpegLook look = ReadJpegLook(bytes);
    text += " " + Subsampling(look) + (look.progressive ? " progressive" : " baseline");
  }
  return text + (StoresAlpha(bytes, hint) ? " with alpha" : " without alpha");
}

std::string Encoded::Summary() const {
  std::string text = format + ", " + SizeText(width, height);
  if (format.rfind("TGA", 0) != 0 && format.rfind("BMP", 0) != 0 && format.rfind("JPEG", 0) != 0) {
    text += ", " + std::to_string(mipCount) + (mipCount == 1 ? " mip level" : " mip levels");
  }
  for (const std::string& note : notes)
    text += ", " + note;
  return text;
}

Encoded EncodeLike(const Image& picture, std::span<const std::uint8_t> original, Container hint,
                   const EncodeOptions& options, const Limits& limits) {
  if (picture.width == 0 || picture.height == 0 ||
      picture.rgba.size() != std::size_t{picture.width} * picture.height * 4) {
    Fail(ImageErrc::BadArgument, "the picture to encode is empty or inconsistent");
  }
  if (picture.width > limits.maxSide || picture.height > limits.maxSide ||
      std::uint64_t{picture.width} * picture.height > limits.maxPixels) {
    Fail(ImageErrc::TooLarge, "the picture is too large to encode (" +
                                  SizeText(picture.width, picture.height) + "; the limit is " +
                                  std::to_string(limits.maxSide) + " a side and " +
                                  std::to_string(limits.maxPixels) + " pixels)");
  }
  const Container container = Identified(original, hint);
  const Facts facts = Probe(original, container);
  Encoded result;
  switch (container) {
    case Container::Dds:
      result = EncodeDds(picture, original, options);
      break;
    case Container::Tga:
      result = EncodeTga(picture, original);
      break;
    case Container::Bmp:
      result = EncodeBmp(picture, original);
      break;
    case Container::Jpeg:
      result = EncodeJpeg(picture, original);
      break;
    case Container::Unknown:
      Fail(ImageErrc::Unrecognised, "not an image of a known format");
  }
  // A header can pass the probe with fields the decoder refuses (odd bit-field masks,
  // a pixel offset inside the header): what is written must read back, and BMP and TGA
  // decode in a fraction of their encoding's time.
  if (container == Container::Bmp || container == Container::Tga) {
    try {
      Decode(result.bytes, container, limits);
    } catch (const ImageError& e) {
      Fail(ImageErrc::Unsupported,
           std::string("the original's layout does not make a readable file: ") + e.what());
    }
  }
  result.width = picture.width;
  result.height = picture.height;
  if (result.paletteMapped) result.notes.emplace_back("palette mapped");
  if (picture.width != facts.width || picture.height != facts.height) {
    result.resized = true;
    result.notes.push_back("size changed from " + SizeText(facts.width, facts.height));
  }
  return result;
}

}  // namespace zra::image
