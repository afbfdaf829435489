/*
 * Makes synthetic RGBA test pictures, encodes them in memory as BMP, TGA, DDS and JPEG, and
 * compares pictures with each other. An Image holds four bytes per pixel in row order from the
 * top, and the encoders read it either through PixelAt or straight from its buffer. BMP, TGA and
 * the DDS header are written byte by byte through the little-endian helpers, while DXT blocks,
 * JPEG data and PNG decoding come from squish, libjpeg and stb. The stb implementations are
 * compiled here with internal linkage, so they cannot clash with other copies in the same program.
 */
#include "fixtures.h"

#include <squish.h>

#include <jpeglib.h>
#include <cstdio>  // jpeglib.h needs FILE and size_t first

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <map>
#include <stdexcept>

#define STB_IMAGE_IMPLEMENTATION
#define STB_IMAGE_STATIC
#define STBI_ONLY_PNG
#define STBI_NO_STDIO
#define STB_IMAGE_WRITE_IMPLEMENTATION
#define STB_IMAGE_WRITE_STATIC
#define STBI_WRITE_NO_STDIO
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-function"
#endif
#include <stb_image.h>
#include <stb_image_write.h>
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

namespace image_fixtures {
namespace {

// Appends the low 16 bits, low byte first, and drops the higher ones: 0x1234 becomes 34 12. The
// byte order is the same on every host because it comes from shifts, not from a memory copy.
void Put16(Bytes& out, std::uint32_t v) {
  out.push_back(static_cast<std::uint8_t>(v));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
}
void Put32(Bytes& out, std::uint32_t v) {
  Put16(out, v & 0xFFFF);
  Put16(out, v >> 16);
}
// Overwrites four bytes in place, low byte first. The buffer must already reach at + 4, since
// nothing here grows it.
void Set32(Bytes& out, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i)
    out[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (8 * i));
}

// Rounds to nearest, then clamps before narrowing, so 300 gives 255 and -3 gives 0 instead of
// wrapping round.
std::uint8_t ToByte(double v) {
  return static_cast<std::uint8_t>(std::clamp(std::lround(v), 0L, 255L));
}

// The value of `v` (8 bits) placed in `mask`, scaled to the mask's width.
std::uint32_t IntoMask(std::uint8_t v, std::uint32_t mask) {
  // An absent channel contributes no bits. The early return also keeps the shift search below from
  // running forever on a mask with no set bit.
  if (mask == 0) return 0;
  unsigned shift = 0;
  while (((mask >> shift) & 1) == 0)
    ++shift;
  // The shifted mask doubles as the channel's largest value, so its bits must be contiguous.
  // Adding 127 before dividing by 255 rounds to nearest: for mask 0xF800 the shift is 11 and top
  // is 31, so 128 becomes 4095 / 255 = 16, stored as 0x8000.
  const std::uint32_t top = mask >> shift;
  return ((v * top + 127) / 255) << shift;
}

}  // namespace

// Calls the callback once per pixel, left to right and top to bottom, so a callback that keeps
// state sees a fixed order.
Image MakeImage(std::uint32_t width, std::uint32_t height,
                const std::function<Rgba(std::uint32_t, std::uint32_t)>& pixel) {
  Image image;
  image.width = width;
  image.height = height;
  // Widening the first factor makes the whole product size_t arithmetic instead of 32-bit.
  image.rgba.reserve(std::size_t{width} * height * 4);
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      const Rgba p = pixel(x, y);
      image.rgba.insert(image.rgba.end(), {p.r, p.g, p.b, p.a});
    }
  }
  return image;
}

// The coordinates are not checked, so x and y must lie inside the image. With width 4, pixel (2,
// 1) starts at byte (1 * 4 + 2) * 4 = 24.
Rgba PixelAt(const Image& image, std::uint32_t x, std::uint32_t y) {
  const std::uint8_t* p = &image.rgba[(std::size_t{y} * image.width + x) * 4];
  return {p[0], p[1], p[2], p[3]};
}

// The result depends on the arguments alone, so equal calls give equal pictures. seed % 4 picks
// the pattern, seed % 3 the ring density and the seed itself the hue offset: seed 7 gives plasma
// with rings 3 and phase 11.9.
Image Colourful(std::uint32_t width, std::uint32_t height, unsigned seed, bool alpha) {
  const double phase = seed * 1.7;
  const double rings = 2.0 + seed % 3;
  return MakeImage(width, height, [&](std::uint32_t x, std::uint32_t y) {
    // Samples at pixel centres, with the origin in the middle of the picture. A width of 4 gives u
    // = -0.375, -0.125, 0.125 and 0.375.
    const double u = (x + 0.5) / width - 0.5;
    const double v = (y + 0.5) / height - 0.5;
    const double r = std::sqrt(u * u + v * v);
    double hue = std::atan2(v, u) + phase;
    double shade = 0.5 + 0.5 * std::cos(r * rings * 6.2832);
    switch (seed % 4) {
      case 1:  // diagonal stripes
        hue = (u + v) * 4 + phase;
        shade = 0.5 + 0.5 * std::cos((u - v) * 6.2832 * rings);
        break;
      case 2:  // tiles
        hue = std::floor(u * 4 + 2) * 1.3 + std::floor(v * 4 + 2) * 0.7 + phase;
        // The offset of 4 brings both floors into 0 to 7, so the remainder is 0 or 1 and never
        // negative. Tiles therefore alternate between shade 0.4 and 1.0.
        shade =
            ((static_cast<int>(std::floor(u * 8 + 4)) + static_cast<int>(std::floor(v * 8 + 4))) %
             2) *
                0.6 +
            0.4;
        break;
      case 3:  // plasma
        hue = std::sin(u * 9 + phase) + std::cos(v * 7) + phase;
        shade = 0.5 + 0.5 * std::sin(u * 13 * rings + std::cos(v * 11));
        break;
      default:  // rings
        break;
    }
    Rgba p;
    // The three channels follow the same cosine a third of a turn apart. The shade scales them
    // between 35% and 100%, so dark areas keep some of their hue.
    p.r = ToByte(255 * (0.5 + 0.5 * std::cos(hue)) * (0.35 + 0.65 * shade));
    p.g = ToByte(255 * (0.5 + 0.5 * std::cos(hue + 2.094)) * (0.35 + 0.65 * shade));
    p.b = ToByte(255 * (0.5 + 0.5 * std::cos(hue + 4.189)) * (0.35 + 0.65 * shade));
    // Opaque up to a third of the picture's size from the centre, then fading to transparent at
    // one half. At r = 0.4 the factor is 0.6, which gives 153.
    p.a = alpha ? ToByte(255 * std::clamp((0.5 - r) * 6, 0.0, 1.0)) : 255;
    return p;
  });
}

Bytes BmpFile(const Image& image, int bits, bool topDown) {
  const std::size_t pixelBytes = static_cast<std::size_t>(bits) / 8;
  // BMP rows are padded to a multiple of four bytes: three 24-bit pixels take 9 bytes and become
  // 12.
  const std::size_t stride = (image.width * pixelBytes + 3) / 4 * 4;
  const std::size_t dataSize = stride * image.height;
  Bytes out;
  out.push_back('B');
  out.push_back('M');
  Put32(out, static_cast<std::uint32_t>(54 + dataSize));  // file size
  Put32(out, 0);                                          // reserved
  Put32(out, 54);                                         // pixel data offset
  Put32(out, 40);                                         // info header size
  Put32(out, image.width);
  const auto height = static_cast<std::int32_t>(image.height);
  // A negative height is how BMP marks rows stored from the top down. The cast keeps its two's
  // complement bits for Put32.
  Put32(out, static_cast<std::uint32_t>(topDown ? -height : height));
  Put16(out, 1);  // planes
  Put16(out, static_cast<std::uint32_t>(bits));
  Put32(out, 0);  // BI_RGB
  Put32(out, static_cast<std::uint32_t>(dataSize));
  Put32(out, 2835);  // pixels per metre, across and down
  Put32(out, 2835);
  Put32(out, 0);  // colours used
  Put32(out, 0);  // colours important
  for (std::uint32_t row = 0; row < image.height; ++row) {
    // Bottom-up files start with the last row, so in a picture of height 3 the first row written
    // is y = 2.
    const std::uint32_t y = topDown ? row : image.height - 1 - row;
    std::size_t written = 0;
    for (std::uint32_t x = 0; x < image.width; ++x) {
      const Rgba p = PixelAt(image, x, y);
      out.insert(out.end(), {p.b, p.g, p.r});
      if (bits == 32) out.push_back(p.a);
      written += pixelBytes;
    }
    for (; written < stride; ++written)
      out.push_back(0);
  }
  return out;
}

Bytes TgaFile(const Image& image, const TgaOptions& options) {
  // Types 9, 10 and 11 are the run-length forms of 1, 2 and 3. Type 10, for instance, splits into
  // base type 2 with runLength set.
  const int baseType = options.imageType & 7;
  const bool runLength = options.imageType >= 8;
  // Colour-mapped: the distinct colours in their order of appearance.
  std::map<std::uint32_t, std::uint8_t> indexOf;
  std::vector<Rgba> map;
  if (baseType == 1) {
    for (std::uint32_t y = 0; y < image.height; ++y) {
      for (std::uint32_t x = 0; x < image.width; ++x) {
        const Rgba p = PixelAt(image, x, y);
        const std::uint32_t key = (p.r << 16) | (p.g << 8) | p.b;
        // emplace leaves a colour seen before untouched, so each colour keeps the index of its
        // first appearance, which is also its position in map. Alpha is not part of the key, so
        // pixels differing only in alpha share an entry.
        if (indexOf.emplace(key, static_cast<std::uint8_t>(map.size())).second) map.push_back(p);
      }
    }
    // Indices are one byte and would wrap after 255. This check comes before anything is encoded,
    // so no wrapped index reaches the output.
    if (map.size() > 256) throw std::invalid_argument("too many colours for a mapped TGA");
  }
  Bytes out;
  out.push_back(0);                      // ID length
  out.push_back(baseType == 1 ? 1 : 0);  // colour map type
  out.push_back(static_cast<std::uint8_t>(options.imageType));
  Put16(out, 0);                                       // first map entry
  Put16(out, static_cast<std::uint32_t>(map.size()));  // map length
  out.push_back(baseType == 1 ? 24 : 0);               // map entry bits
  Put16(out, 0);                                       // x origin
  Put16(out, 0);                                       // y origin
  Put16(out, image.width);
  Put16(out, image.height);
  out.push_back(static_cast<std::uint8_t>(options.bits));
  // The low four bits of the descriptor give the number of alpha bits per pixel: 8 for 32-bit
  // pixels and for grey with alpha, 1 for 16-bit colour. The origin flags share the same byte.
  const std::uint8_t alphaBits = options.bits == 32 || (baseType == 3 && options.bits == 16) ? 8
                                 : options.bits == 16                                        ? 1
                                                                                             : 0;
  out.push_back(static_cast<std::uint8_t>(options.origin | alphaBits));
  for (const Rgba& p : map)
    out.insert(out.end(), {p.b, p.g, p.r});

  // Turns one pixel into its stored bytes. Grey takes the red channel alone, so the picture should
  // already be grey if nothing is to be lost.
  auto encode = [&](const Rgba& p) {
    Bytes px;
    if (baseType == 1) {
      px.push_back(indexOf.at((p.r << 16) | (p.g << 8) | p.b));
    } else if (baseType == 3) {
      px.push_back(p.r);
      if (options.bits == 16) px.push_back(p.a);
    } else if (options.bits == 16) {
      // Packs 1-5-5-5 by dropping the low three bits of each colour. Alpha shrinks to one bit, set
      // from 128 upwards.
      const std::uint32_t v =
          (p.a >= 128 ? 0x8000u : 0) | ((p.r >> 3) << 10) | ((p.g >> 3) << 5) | (p.b >> 3);
      Put16(px, v);
    } else {
      px.insert(px.end(), {p.b, p.g, p.r});
      if (options.bits == 32) px.push_back(p.a);
    }
    return px;
  };
  const bool right = (options.origin & 0x10) != 0;
  const bool top = (options.origin & 0x20) != 0;
  // Reads the source in the order the origin flags declare, so a decoder that honours them gets
  // the picture back upright and unmirrored.
  for (std::uint32_t row = 0; row < image.height; ++row) {
    const std::uint32_t y = top ? row : image.height - 1 - row;
    std::vector<Bytes> pixels;
    for (std::uint32_t i = 0; i < image.width; ++i)
      pixels.push_back(encode(PixelAt(image, right ? image.width - 1 - i : i, y)));
    if (!runLength) {
      for (const Bytes& px : pixels)
        out.insert(out.end(), px.begin(), px.end());
      continue;
    }
    // Runs of equal pixels as run packets, the rest as raw packets, within the row.
    for (std::size_t i = 0; i < pixels.size();) {
      std::size_t run = 1;
      // Compares encoded bytes, not source colours, so two colours that become equal in 16 bits
      // still form a run. A packet holds at most 128 pixels because its count has seven bits.
      while (i + run < pixels.size() && run < 128 && pixels[i + run] == pixels[i])
        ++run;
      if (run >= 2) {
        // The high bit marks a run and the rest holds the count less one: five equal pixels give
        // 0x84, followed by a single copy of the pixel.
        out.push_back(static_cast<std::uint8_t>(0x80 | (run - 1)));
        out.insert(out.end(), pixels[i].begin(), pixels[i].end());
        i += run;
        continue;
      }
      std::size_t raw = 1;
      // Stops before a pixel that equals its successor, leaving that pair to a run packet. A B B C
      // becomes raw A, run of two B, raw C.
      while (i + raw < pixels.size() && raw < 128 &&
             (i + raw + 1 >= pixels.size() || pixels[i + raw] != pixels[i + raw + 1]))
        ++raw;
      out.push_back(static_cast<std::uint8_t>(raw - 1));
      for (std::size_t k = 0; k < raw; ++k)
        out.insert(out.end(), pixels[i + k].begin(), pixels[i + k].end());
      i += raw;
    }
  }
  if (options.footer) {
    Put32(out, 0);  // extension area offset
    Put32(out, 0);  // developer directory offset
    const char signature[] = "TRUEVISION-XFILE.";
    // The 18 signature bytes follow two 4-byte offsets, making the 26-byte footer that readers
    // look for at the very end of the file.
    out.insert(out.end(), signature, signature + sizeof signature);  // with its NUL
  }
  return out;
}

// Offsets count from the start of the file: 4 bytes of magic, then the 124-byte header. Fields not
// set here stay zero.
Bytes DdsHeader(const DdsHeaderFields& f) {
  Bytes out(128, 0);
  out[0] = 'D';
  out[1] = 'D';
  out[2] = 'S';
  out[3] = ' ';
  Set32(out, 4, 124);                              // header size
  std::uint32_t flags = 0x1 | 0x2 | 0x4 | 0x1000;  // caps, height, width, pixel format
  if (f.mipCount > 1) flags |= 0x20000;            // DDSD_MIPMAPCOUNT
  if (f.depth > 0) flags |= 0x800000;              // DDSD_DEPTH
  Set32(out, 8, flags);
  Set32(out, 12, f.height);
  Set32(out, 16, f.width);
  Set32(out, 24, f.depth);
  Set32(out, 28, f.mipCount);
  Set32(out, 76, 32);  // pixel format size
  Set32(out, 80, f.pfFlags);
  std::uint32_t code = 0;
  // Packs up to four characters with the first in the lowest byte, so "DXT1" becomes 0x31545844
  // and reads in order in the file. A shorter code leaves its upper bytes zero.
  for (std::size_t i = 0; i < 4 && i < f.fourCc.size(); ++i)
    code |= static_cast<std::uint32_t>(static_cast<unsigned char>(f.fourCc[i])) << (8 * i);
  // The code is stored only when pfFlags has the FourCC bit, so masked formats leave this field
  // zero.
  if ((f.pfFlags & 0x4) != 0) Set32(out, 84, code);
  Set32(out, 88, f.bitCount);
  for (std::size_t i = 0; i < 4; ++i)
    Set32(out, 92 + 4 * i, f.masks[i]);
  Set32(out, 108, 0x1000 | (f.mipCount > 1 ? 0x400008u : 0u));  // caps: texture, mipmap
  Set32(out, 112, f.caps2);
  return out;
}

Bytes DdsMasked(const Image& image, std::uint32_t pfFlags, std::uint32_t bitCount,
                std::uint32_t red, std::uint32_t green, std::uint32_t blue, std::uint32_t alpha) {
  DdsHeaderFields fields;
  fields.width = image.width;
  fields.height = image.height;
  fields.pfFlags = pfFlags;
  fields.fourCc.clear();
  fields.bitCount = bitCount;
  fields.masks[0] = red;
  fields.masks[1] = green;
  fields.masks[2] = blue;
  fields.masks[3] = alpha;
  Bytes out = DdsHeader(fields);
  for (std::uint32_t y = 0; y < image.height; ++y) {
    for (std::uint32_t x = 0; x < image.width; ++x) {
      const Rgba p = PixelAt(image, x, y);
      const std::uint32_t v =
          IntoMask(p.r, red) | IntoMask(p.g, green) | IntoMask(p.b, blue) | IntoMask(p.a, alpha);
      // Writes the low bitCount / 8 bytes of the packed value, low byte first. Rows follow each
      // other without padding.
      for (std::uint32_t b = 0; b < bitCount / 8; ++b)
        out.push_back(static_cast<std::uint8_t>(v >> (8 * b)));
    }
  }
  return out;
}

// Size and code are the only fields set, so the pixel format flags, mip count and depth come from
// the defaults of DdsHeaderFields. The blocks are appended as given, without checking their length
// against the size.
Bytes DdsBlocks(std::uint32_t width, std::uint32_t height, const std::string& fourCc,
                const Bytes& blocks) {
  DdsHeaderFields fields;
  fields.width = width;
  fields.height = height;
  fields.fourCc = fourCc;
  Bytes out = DdsHeader(fields);
  out.insert(out.end(), blocks.begin(), blocks.end());
  return out;
}

Bytes DdsCompressed(const Image& image, const std::string& fourCc) {
  // Codes other than DXT1 and DXT3 are compressed as DXT5, while the header carries the code as
  // passed in.
  const int flags = fourCc == "DXT1"   ? squish::kDxt1
                    : fourCc == "DXT3" ? squish::kDxt3
                                       : squish::kDxt5;
  const int w = static_cast<int>(image.width);
  const int h = static_cast<int>(image.height);
  // Storage is counted in whole 4x4 blocks: a 5x5 picture needs 2x2 blocks, 32 bytes in DXT1 or 64
  // in DXT5.
  Bytes blocks(static_cast<std::size_t>(squish::GetStorageRequirements(w, h, flags)));
  squish::CompressImage(image.rgba.data(), w, h, blocks.data(), flags);
  return DdsBlocks(image.width, image.height, fourCc, blocks);
}

Bytes JpegFile(const Image& image, int quality) {
  Bytes out;
  // stb delivers the file in pieces, so each call appends. The lambda captures nothing, which lets
  // it convert to the plain function pointer stb expects, and it reaches the output through
  // context.
  const auto append = [](void* context, void* data, int size) {
    auto* bytes = static_cast<Bytes*>(context);
    const auto* p = static_cast<const std::uint8_t*>(data);
    bytes->insert(bytes->end(), p, p + size);
  };
  if (stbi_write_jpg_to_func(append, &out, static_cast<int>(image.width),
                             static_cast<int>(image.height), 4, image.rgba.data(), quality) == 0) {
    throw std::runtime_error("stb_image_write failed");
  }
  return out;
}

Bytes LibjpegFile(const Image& image, const LibjpegSettings& settings) {
  jpeg_compress_struct info{};
  jpeg_error_mgr errors{};
  // The error manager must be in place before jpeg_create_compress, which can already report
  // errors through it.
  info.err = jpeg_std_error(&errors);  // a failure exits: the settings are the test's own
  jpeg_create_compress(&info);
  unsigned char* buffer = nullptr;
  unsigned long length = 0;
  // Starting from a null buffer and zero length makes libjpeg allocate the memory. It keeps both
  // addresses and writes the final values to them when compression finishes.
  jpeg_mem_dest(&info, &buffer, &length);
  // A scan script forces grey, because the scans built below name component 0 alone and would
  // leave the other components of a colour file uncoded.
  const bool grey = settings.grey || !settings.scans.empty();
  const int components = grey ? 1 : 3;
  info.image_width = image.width;
  info.image_height = image.height;
  info.input_components = components;
  info.in_color_space = grey ? JCS_GRAYSCALE : JCS_RGB;
  // Defaults depend on in_color_space, so that is set first. The sampling factors come afterwards
  // because this call fills in comp_info and would overwrite them.
  jpeg_set_defaults(&info);
  jpeg_set_quality(&info, settings.quality, TRUE);
  info.comp_info[0].h_samp_factor = settings.h;
  info.comp_info[0].v_samp_factor = settings.v;
  std::vector<jpeg_scan_info> scans;
  for (const JpegScan& s : settings.scans) {
    jpeg_scan_info scan{};
    scan.comps_in_scan = 1;
    scan.component_index[0] = 0;
    scan.Ss = s.ss;
    scan.Se = s.se;
    scan.Ah = s.ah;
    scan.Al = s.al;
    scans.push_back(scan);
  }
  if (!scans.empty()) {
    // libjpeg keeps this pointer instead of copying the script, so scans must outlive the
    // compression and must not grow from here on.
    info.scan_info = scans.data();
    info.num_scans = static_cast<int>(scans.size());
  } else if (settings.progressive) {
    jpeg_simple_progression(&info);
  }
  jpeg_start_compress(&info, TRUE);
  // Sized for three components and reused for every row. Grey fills the first third, taking the
  // red channel.
  std::vector<std::uint8_t> row(std::size_t{image.width} * 3);
  while (info.next_scanline < info.image_height) {
    const std::uint8_t* source =
        image.rgba.data() + std::size_t{info.next_scanline} * image.width * 4;
    for (std::uint32_t x = 0; x < image.width; ++x) {
      for (int c = 0; c < components; ++c)
        row[x * components + c] = source[x * 4 + c];
    }
    JSAMPROW rows[1] = {row.data()};
    jpeg_write_scanlines(&info, rows, 1);
  }
  jpeg_finish_compress(&info);
  jpeg_destroy_compress(&info);
  // The buffer and length are final only after jpeg_finish_compress. Destroying the compressor
  // does not release the buffer, so it is copied and then freed here.
  Bytes out(buffer, buffer + length);
  std::free(buffer);
  return out;
}

Bytes ProgressiveJpeg(const Image& image, const std::vector<JpegScan>& script) {
  LibjpegSettings settings;
  // Full-size chroma, so that flat areas decode to their colour up to their edges.
  settings.h = settings.v = 1;
  // Matters only when the script is empty, where it selects libjpeg's standard progression.
  // Otherwise the script decides the scans.
  settings.progressive = true;
  settings.scans = script;
  return LibjpegFile(image, settings);
}

// Measures either the alpha bytes or the colour bytes, never both together. b must hold at least
// as many bytes as a, since a's size drives the loop.
double Psnr(const Image& a, const Image& b, bool alpha) {
  double sum = 0;
  std::size_t n = 0;
  for (std::size_t i = 0; i < a.rgba.size(); ++i) {
    if ((i % 4 == 3) != alpha) continue;
    const double d = double(a.rgba[i]) - double(b.rgba[i]);
    sum += d * d;
    ++n;
  }
  // Identical pictures would divide by a zero error, and an empty one by a zero count. Both end
  // here as infinity.
  if (sum == 0) return std::numeric_limits<double>::infinity();
  // Mean squared error against the peak of 255, in decibels: if every byte is off by 1 the result
  // is about 48.1.
  return 10 * std::log10(255.0 * 255.0 / (sum / double(n)));
}

Image ReadPng(const Bytes& png) {
  int w = 0;
  int h = 0;
  int channels = 0;
  // Asking for four channels makes stb expand any PNG to RGBA, whatever its own count, which lands
  // in channels and is not used.
  stbi_uc* pixels =
      stbi_load_from_memory(png.data(), static_cast<int>(png.size()), &w, &h, &channels, 4);
  Image image;
  // Data that fails to decode gives a default-constructed Image, not an exception.
  if (pixels == nullptr) return image;
  image.width = static_cast<std::uint32_t>(w);
  image.height = static_cast<std::uint32_t>(h);
  image.rgba.assign(pixels, pixels + std::size_t{image.width} * image.height * 4);
  stbi_image_free(pixels);
  return image;
}

// Returns an empty string on a match, otherwise a description of the first difference found. A
// channel may differ by exactly tolerance and still pass.
std::string CompareImages(const Image& expected, const Image& actual, int tolerance) {
  if (expected.width != actual.width || expected.height != actual.height) {
    return "size " + std::to_string(actual.width) + "x" + std::to_string(actual.height) +
           ", expected " + std::to_string(expected.width) + "x" + std::to_string(expected.height);
  }
  // Checked before the loop, which indexes actual by the length of expected. The buffer of
  // expected is taken to fit its own dimensions.
  if (actual.rgba.size() != std::size_t{actual.width} * actual.height * 4) {
    return "buffer of " + std::to_string(actual.rgba.size()) + " bytes";
  }
  for (std::size_t i = 0; i < expected.rgba.size(); ++i) {
    if (std::abs(expected.rgba[i] - actual.rgba[i]) > tolerance) {
      // Turns the byte index back into a position: at width 10, byte 57 is pixel 14, reported as
      // (4, 1) channel 1.
      const std::size_t pixel = i / 4;
      return "pixel (" + std::to_string(pixel % expected.width) + ", " +
             std::to_string(pixel / expected.width) + ") channel " + std::to_string(i % 4) + ": " +
             std::to_string(actual.rgba[i]) + ", expected " + std::to_string(expected.rgba[i]);
    }
  }
  return {};
}

}  // namespace image_fixtures
