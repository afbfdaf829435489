// Test support for the image library: image files of known pixels written field by
// field, independent of the decoders they check, and a PNG reader to check its output.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "zra/image.h"

namespace image_fixtures {

using Bytes = std::vector<std::uint8_t>;
using zra::image::Image;

struct Rgba {
  std::uint8_t r = 0, g = 0, b = 0, a = 255;
  bool operator==(const Rgba&) const = default;
};

// An image of width × height whose pixel (x, y), from the top left, is `pixel(x, y)`.
Image MakeImage(std::uint32_t width, std::uint32_t height,
                const std::function<Rgba(std::uint32_t, std::uint32_t)>& pixel);
Rgba PixelAt(const Image& image, std::uint32_t x, std::uint32_t y);

// A picture with something to see: rings, stripes, tiles or plasma in bands of hue as
// `seed` chooses, with a soft round alpha edge when `alpha`.
Image Colourful(std::uint32_t width, std::uint32_t height, unsigned seed, bool alpha);

// Windows bitmap with a 40-byte info header: 24 bits (BGR) or 32 bits (BGRA), rows
// bottom up unless `topDown` (a negative height).
Bytes BmpFile(const Image& image, int bits, bool topDown = false);

// Targa. `imageType` 1 (colour-mapped, 8-bit indices into a 24-bit map of the image's
// distinct colours), 2 (true colour) or 3 (grey, from the red channel); +8 run-length
// coded. `bits`: 16 (A1R5G5B5, or grey and alpha), 24, 32, or 8 for grey and mapped.
// `origin`: the descriptor's bits 4 (right to left) and 5 (top down).
struct TgaOptions {
  int imageType = 2;
  int bits = 24;
  std::uint8_t origin = 0x20;
  bool footer = false;  // end with a Targa 2.0 footer
};
Bytes TgaFile(const Image& image, const TgaOptions& options);

// DDS. The 128-byte header: "DDS " and the DDS_HEADER with the pixel format given.
struct DdsHeaderFields {
  std::uint32_t width = 4;
  std::uint32_t height = 4;
  std::uint32_t mipCount = 1;  // written with DDSD_MIPMAPCOUNT when above 1
  std::uint32_t depth = 0;
  std::uint32_t pfFlags = 0x4;  // DDPF_FOURCC
  std::string fourCc = "DXT1";
  std::uint32_t bitCount = 0;
  std::uint32_t masks[4] = {};  // red, green, blue, alpha
  std::uint32_t caps2 = 0;
};
Bytes DdsHeader(const DdsHeaderFields& fields);
// A DDS of the image by its masks (pfFlags DDPF_RGB 0x40, DDPF_LUMINANCE 0x20000, with
// DDPF_ALPHAPIXELS 0x1; luminance taken from red).
Bytes DdsMasked(const Image& image, std::uint32_t pfFlags, std::uint32_t bitCount,
                std::uint32_t red, std::uint32_t green, std::uint32_t blue, std::uint32_t alpha);
// A DDS of the image compressed by libsquish: "DXT1", "DXT3" or "DXT5".
Bytes DdsCompressed(const Image& image, const std::string& fourCc);
// A DDS of raw blocks as given, `fourCc` naming them.
Bytes DdsBlocks(std::uint32_t width, std::uint32_t height, const std::string& fourCc,
                const Bytes& blocks);

// JPEG by stb_image_write at `quality` (1..100).
Bytes JpegFile(const Image& image, int quality);

// JPEG by libjpeg at quality 90: progressive by libjpeg's own scan script when `script`
// is empty, else a grey image (from the red channel) sent in the scans of `script`, each
// its spectral band Ss..Se and its successive approximation bits Ah, Al.
struct JpegScan {
  int ss = 0, se = 0, ah = 0, al = 0;
};
Bytes ProgressiveJpeg(const Image& image, const std::vector<JpegScan>& script = {});

// JPEG by libjpeg, with libjpeg's defaults but for these.
struct LibjpegSettings {
  int quality = 90;
  int h = 2, v = 2;             // the luma's sampling against chroma's (2, 2: 4:2:0)
  bool progressive = false;     // in libjpeg's own progressive scans
  bool grey = false;            // one channel, the red one
  std::vector<JpegScan> scans;  // a grey image's scans of its own, in place of libjpeg's
};
Bytes LibjpegFile(const Image& image, const LibjpegSettings& settings);

// The peak signal-to-noise ratio of `b` against `a` (of the same size) in dB, over the
// RGB channels or the alpha channel alone; infinity for equal images.
double Psnr(const Image& a, const Image& b, bool alpha);

// stb_image's decoding of a PNG file to RGBA; width 0 when it refuses it.
Image ReadPng(const Bytes& png);

// Each channel of each pixel within `tolerance`; the first difference otherwise.
std::string CompareImages(const Image& expected, const Image& actual, int tolerance = 0);

}  // namespace image_fixtures
