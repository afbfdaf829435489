// DDS encoding, quality and speed side by side: the pixels of each texture are encoded
// in its own format by zra's encoder (on every processor, and on one) and by nvcompress
// (default and -fast), and each result's top level is decoded again and compared with
// those pixels: for the files given, their decoded pixels; for the generated textures,
// their source pixels (re-encoding pixels decoded from DXT is nearly lossless for any
// encoder that finds the same endpoints, and tells little). Prints one line per texture and
// encoder: PSNR over RGB, over alpha for DXT3 and DXT5, and the best wall time of a few runs.
//
// Usage: dds_encode WORKDIR [FILE.dds...]
// Besides the files given, it generates photographic-like textures (fractal noise in
// colour with hard-edged shapes): 1024x1024 DXT1 without mips and with a full chain,
// 512x512 DXT5 and DXT3 with a soft alpha mask.
#include <squish.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "zra/image.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using zra::image::Image;

double Now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Value noise, smoothly interpolated, summed over octaves: 0..1.
class Noise {
 public:
  explicit Noise(unsigned seed) {
    std::mt19937 random(seed);
    for (float& v : lattice_)
      v = std::uniform_real_distribution<float>(0, 1)(random);
  }
  float Fbm(float x, float y, int octaves) const {
    float sum = 0, amplitude = 0.5f, total = 0;
    for (int o = 0; o < octaves; ++o, x *= 2.03f, y *= 2.03f, amplitude *= 0.55f) {
      sum += amplitude * At(x, y);
      total += amplitude;
    }
    return sum / total;
  }

 private:
  float At(float x, float y) const {
    const int x0 = static_cast<int>(std::floor(x)), y0 = static_cast<int>(std::floor(y));
    const float fx = x - float(x0), fy = y - float(y0);
    const float sx = fx * fx * (3 - 2 * fx), sy = fy * fy * (3 - 2 * fy);
    auto v = [&](int i, int j) { return lattice_[((y0 + j) & 255) * 256 + ((x0 + i) & 255)]; };
    const float top = v(0, 0) + (v(1, 0) - v(0, 0)) * sx;
    const float bottom = v(0, 1) + (v(1, 1) - v(0, 1)) * sx;
    return top + (bottom - top) * sy;
  }
  float lattice_[256 * 256];
};

Image Photographic(std::uint32_t size, unsigned seed, bool alpha) {
  const Noise hue(seed), light(seed + 1), detail(seed + 2), mask(seed + 3);
  std::mt19937 random(seed);
  struct Disc {
    float x, y, r, shade;
  };
  std::vector<Disc> discs;
  for (int i = 0; i < 24; ++i) {
    std::uniform_real_distribution<float> u(0, 1);
    discs.push_back({u(random), u(random), 0.02f + 0.1f * u(random), 0.4f + 1.2f * u(random)});
  }
  Image image{size, size, Bytes(std::size_t{size} * size * 4)};
  for (std::uint32_t y = 0; y < size; ++y) {
    for (std::uint32_t x = 0; x < size; ++x) {
      const float u = float(x) / float(size), v = float(y) / float(size);
      const float h = hue.Fbm(u * 3, v * 3, 4);
      float l = 0.25f + 0.6f * light.Fbm(u * 6, v * 6, 6) +
                0.25f * (detail.Fbm(u * 64, v * 64, 4) - 0.5f);
      for (const Disc& d : discs) {
        if ((u - d.x) * (u - d.x) + (v - d.y) * (v - d.y) < d.r * d.r) l *= d.shade;
      }
      const float rgb[3] = {l * (0.6f + 0.8f * h), l * (0.9f + 0.2f * (1 - h)),
                            l * (1.4f - 0.9f * h)};
      std::uint8_t* p = image.rgba.data() + (std::size_t{y} * size + x) * 4;
      for (int c = 0; c < 3; ++c)
        p[c] = static_cast<std::uint8_t>(std::clamp(rgb[c], 0.0f, 1.0f) * 255 + 0.5f);
      const float a = std::clamp((mask.Fbm(u * 4, v * 4, 5) - 0.35f) * 4, 0.0f, 1.0f);
      p[3] = alpha ? static_cast<std::uint8_t>(a * 255 + 0.5f) : 255;
    }
  }
  return image;
}

// A DDS header for the FourCC and mip count; the pixels come from EncodeLike.
Bytes Header(std::uint32_t size, const char* fourCc, std::uint32_t mips) {
  Bytes h(128, 0);
  auto set = [&](std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i)
      h[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
  };
  std::memcpy(h.data(), "DDS ", 4);
  set(4, 124);
  set(8, 0x1 | 0x2 | 0x4 | 0x1000 | 0x80000 | (mips > 1 ? 0x20000 : 0));
  set(12, size);
  set(16, size);
  set(28, mips);
  set(76, 32);
  set(80, 0x4);
  std::memcpy(h.data() + 84, fourCc, 4);
  set(108, 0x1000 | (mips > 1 ? 0x400008 : 0));
  const std::size_t blocks = std::size_t{size / 4} * (size / 4) * (fourCc[3] == '1' ? 8 : 16);
  h.resize(128 + blocks, 0);
  return h;
}

double Psnr(const Image& a, const Image& b, bool alpha) {
  double sum = 0;
  std::size_t n = 0;
  for (std::size_t i = 0; i < a.rgba.size(); ++i) {
    if ((i % 4 == 3) != alpha) continue;
    const double d = double(a.rgba[i]) - double(b.rgba[i]);
    sum += d * d;
    ++n;
  }
  return sum == 0 ? std::numeric_limits<double>::infinity()
                  : 10 * std::log10(255.0 * 255.0 / (sum / double(n)));
}

Bytes ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}
void WriteFile(const std::string& path, const Bytes& bytes) {
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
}

// A 32-bit top-down TGA, which every peer reads.
Bytes Tga(const Image& image) {
  Bytes out(18, 0);
  out[2] = 2;
  out[12] = static_cast<std::uint8_t>(image.width),
  out[13] = static_cast<std::uint8_t>(image.width >> 8);
  out[14] = static_cast<std::uint8_t>(image.height),
  out[15] = static_cast<std::uint8_t>(image.height >> 8);
  out[16] = 32;
  out[17] = 0x28;
  for (std::size_t i = 0; i < image.rgba.size(); i += 4) {
    out.insert(out.end(), {image.rgba[i + 2], image.rgba[i + 1], image.rgba[i], image.rgba[i + 3]});
  }
  return out;
}

struct Figures {
  double rgb = 0, alpha = 0, seconds = 0;
  bool ok = false;
};

void Print(const std::string& name, const std::string& format, const char* encoder,
           const Figures& f, bool alpha) {
  if (!f.ok) {
    std::printf("%-22s %-7s %-18s %9s\n", name.c_str(), format.c_str(), encoder, "failed");
    return;
  }
  char a[32] = "-";
  if (alpha) std::snprintf(a, sizeof a, "%.2f", f.alpha);
  std::printf("%-22s %-7s %-18s %9.2f %9s %9.3f\n", name.c_str(), format.c_str(), encoder, f.rgb, a,
              f.seconds);
}

struct Totals {
  double sum = 0, worst = std::numeric_limits<double>::infinity(), alphaSum = 0,
         alphaWorst = std::numeric_limits<double>::infinity(), seconds = 0;
  int count = 0, alphaCount = 0;
  void Add(const Figures& f, bool alpha) {
    if (!f.ok) return;
    sum += f.rgb, worst = std::min(worst, f.rgb), seconds += f.seconds, ++count;
    if (alpha) alphaSum += f.alpha, alphaWorst = std::min(alphaWorst, f.alpha), ++alphaCount;
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: dds_encode WORKDIR [FILE.dds...]\n");
    return 2;
  }
  const std::string work = argv[1];
  struct Texture {
    std::string name;
    Bytes original;
    Image pixels;
  };
  std::vector<Texture> textures;
  {
    const Image photo = Photographic(1024, 7, false);
    const Image leaves = Photographic(512, 11, true);
    struct Made {
      const char* name;
      const Image* picture;
      const char* fourCc;
      std::uint32_t mips;
    } made[] = {{"photo1024 DXT1", &photo, "DXT1", 1},
                {"photo1024 DXT1 mips", &photo, "DXT1", 11},
                {"alpha512 DXT5 mips", &leaves, "DXT5", 10},
                {"alpha512 DXT3", &leaves, "DXT3", 1}};
    for (const Made& m : made) {
      textures.push_back({m.name, Header(m.picture->width, m.fourCc, m.mips), *m.picture});
    }
  }
  for (int i = 2; i < argc; ++i)
    textures.push_back({argv[i], ReadFile(argv[i]), {}});

  const int runs = 3;
  std::printf("%-22s %-7s %-18s %9s %9s %9s\n", "texture", "format", "encoder", "RGB dB",
              "alpha dB", "seconds");
  Totals totals[4];
  const char* names[4] = {"zra (all cpus)", "zra (1 cpu)", "nvcompress", "nvcompress -fast"};
  for (const Texture& t : textures) {
    const zra::image::Facts facts = zra::image::Probe(t.original);
    const Image pixels = t.pixels.width != 0 ? t.pixels : zra::image::Decode(t.original);
    const std::string format = facts.format.substr(4);
    const bool alpha = format == "DXT3" || format == "DXT5";
    Figures figures[4];
    for (int e = 0; e < 2; ++e) {
      zra::image::EncodeOptions options;
      options.threads = e == 0 ? 0 : 1;
      Figures& f = figures[e];
      f.seconds = 1e9;
      Bytes out;
      for (int r = 0; r < runs; ++r) {
        const double start = Now();
        out = zra::image::EncodeLike(pixels, t.original, zra::image::Container::Dds, options).bytes;
        f.seconds = std::min(f.seconds, Now() - start);
      }
      const Image back = zra::image::Decode(out);
      f.rgb = Psnr(pixels, back, false), f.alpha = Psnr(pixels, back, true), f.ok = true;
    }
    const char* flag = format == "DXT1"   ? "-bc1"
                       : format == "DXT3" ? "-bc2"
                       : format == "DXT5" ? "-bc3"
                                          : nullptr;
    if (flag != nullptr) {
      const std::string in = work + "/in.tga", out = work + "/out.dds";
      WriteFile(in, Tga(pixels));
      for (int e = 2; e < 4; ++e) {
        const std::string command = std::string("nvcompress ") + flag + (alpha ? " -alpha" : "") +
                                    (e == 3 ? " -fast" : "") +
                                    (facts.mipCount > 1 ? "" : " -nomips") + " " + in + " " + out +
                                    " >/dev/null 2>&1";
        Figures& f = figures[e];
        f.seconds = 1e9;
        f.ok = true;
        for (int r = 0; r < runs && f.ok; ++r) {
          std::remove(out.c_str());
          const double start = Now();
          f.ok = std::system(command.c_str()) == 0;
          f.seconds = std::min(f.seconds, Now() - start);
        }
        if (!f.ok) continue;
        const Image back = zra::image::Decode(ReadFile(out));
        f.rgb = Psnr(pixels, back, false), f.alpha = Psnr(pixels, back, true);
      }
    }
    for (int e = 0; e < 4; ++e) {
      if (e >= 2 && flag == nullptr) continue;
      Print(t.name, format, names[e], figures[e], alpha);
      // The summary covers the textures every encoder wrote.
      if (flag != nullptr) totals[e].Add(figures[e], alpha);
    }
  }
  std::printf("\n%-18s %10s %10s %10s %10s %10s\n", "encoder", "mean RGB", "worst RGB", "mean a",
              "worst a", "seconds");
  for (int e = 0; e < 4; ++e) {
    const Totals& t = totals[e];
    if (t.count == 0) continue;
    std::printf("%-18s %10.2f %10.2f %10.2f %10.2f %10.3f\n", names[e], t.sum / t.count, t.worst,
                t.alphaCount ? t.alphaSum / t.alphaCount : 0.0, t.alphaCount ? t.alphaWorst : 0.0,
                t.seconds);
  }
  return 0;
}
