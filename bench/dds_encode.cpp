// DDS encoding, quality and speed side by side: the pixels of each texture are encoded
// in its own format by zra's encoder (on every processor, and on one), by nvcompress
// (default and -fast) and by ImageMagick's DDS writer with cluster fit, and each
// result's top level is decoded again and compared with those pixels: for the files
// given, their decoded pixels; for the generated textures, their source pixels. Prints
// one line per texture and encoder: PSNR over RGB, over alpha for DXT3 and DXT5, and the
// best wall time of a few runs; then the mean and worst of each encoder over the textures
// every one of them wrote.
//
// Usage: dds_encode WORKDIR [FILE.dds...]
//        dds_encode --compare DIR_A DIR_B   (the round trip: same-named DDS files compared)
// Besides the files given, it generates photographic-like textures (fractal noise in
// colour with hard-edged shapes): 1024x1024 DXT1 without mips and with a full chain,
// 512x512 DXT5 and DXT3 with a soft alpha mask, and 64x64 DXT1 and DXT5 for ImageMagick.
//
// ImageMagick's OpenMP threads spin against each other on a busy machine (a 256x256
// DXT1 texture took 95 s of wall time on 15 loaded processors, 0.27 s on one), so it
// runs on IM_THREADS processors (default 1: its figures are one processor's), once
// (not the best of three), on textures of at most IM_PIXELS pixels (default all) while
// IM_SECONDS (default 300) have not gone; its summary covers those textures, beside the
// others' figures on the same ones. It writes no
// DXT3. CONVERT names its convert (default: /usr/bin/convert when it is ImageMagick's).
#include <squish.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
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
  // Equal pixels (infinite PSNR) count as 99 dB in the means.
  void Add(const Figures& f, bool alpha) {
    if (!f.ok) return;
    sum += std::min(f.rgb, 99.0), worst = std::min(worst, f.rgb), seconds += f.seconds, ++count;
    if (alpha) {
      alphaSum += std::min(f.alpha, 99.0), alphaWorst = std::min(alphaWorst, f.alpha);
      ++alphaCount;
    }
  }
};

// The round trip: every DDS file of A beside its namesake in B, of the same format,
// size and mip count, and the PSNR of B's top level against A's.
int Compare(const std::string& a, const std::string& b) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(a)) {
    std::string ext = e.path().extension().string();
    std::transform(ext.begin(), ext.end(), ext.begin(),
                   [](unsigned char c) { return std::tolower(c); });
    if (e.is_regular_file() && ext == ".dds") names.push_back(e.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  Totals totals;
  int differing = 0;
  for (const std::string& name : names) {
    const Bytes was = ReadFile(a + "/" + name), is = ReadFile(b + "/" + name);
    try {
      const zra::image::Facts fw = zra::image::Probe(was), fi = zra::image::Probe(is);
      const std::string format = fw.format.substr(4);
      const bool alpha = format == "DXT3" || format == "DXT5";
      const bool same = fw.format == fi.format && fw.width == fi.width && fw.height == fi.height &&
                        fw.mipCount == fi.mipCount;
      const Image before = zra::image::Decode(was), after = zra::image::Decode(is);
      Figures f{Psnr(before, after, false), Psnr(before, after, true), 0, true};
      if (!same) {
        ++differing;
        std::printf("%s: %s %ux%u %u mips became %s %ux%u %u mips\n", name.c_str(),
                    fw.format.c_str(), fw.width, fw.height, fw.mipCount, fi.format.c_str(),
                    fi.width, fi.height, fi.mipCount);
      }
      totals.Add(f, alpha);
    } catch (const std::exception& e) {
      ++differing;
      std::printf("%s: %s\n", name.c_str(), e.what());
    }
  }
  std::printf(
      "%zu textures, %d of another format, size or mip count; RGB PSNR mean %.2f worst "
      "%.2f dB",
      names.size(), differing, totals.sum / std::max(1, totals.count), totals.worst);
  if (totals.alphaCount > 0) {
    std::printf("; alpha mean %.2f worst %.2f dB", totals.alphaSum / totals.alphaCount,
                totals.alphaWorst);
  }
  std::printf(" (inf: equal; 99 dB in the means)\n");
  return differing == 0 ? 0 : 1;
}

// The real ImageMagick convert, or "".
std::string FindConvert() {
  std::string c = std::getenv("CONVERT") != nullptr ? std::getenv("CONVERT") : "/usr/bin/convert";
  const std::string probe = c + " -version 2>/dev/null | grep -q ImageMagick";
  return std::system(probe.c_str()) == 0 ? c : "";
}

double EnvNumber(const char* name, double fallback) {
  const char* v = std::getenv(name);
  return v != nullptr ? std::atof(v) : fallback;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--compare") return Compare(argv[2], argv[3]);
  if (argc < 2) {
    std::fprintf(stderr,
                 "usage: dds_encode WORKDIR [FILE.dds...]\n"
                 "       dds_encode --compare DIR_A DIR_B\n");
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
    const Image photo = Photographic(1024, 7, false), small = Photographic(64, 13, false);
    const Image leaves = Photographic(512, 11, true), leaf = Photographic(64, 17, true);
    struct Made {
      const char* name;
      const Image* picture;
      const char* fourCc;
      std::uint32_t mips;
    } made[] = {
        {"photo1024 DXT1", &photo, "DXT1", 1},       {"photo1024 DXT1 mips", &photo, "DXT1", 11},
        {"alpha512 DXT5 mips", &leaves, "DXT5", 10}, {"alpha512 DXT3", &leaves, "DXT3", 1},
        {"photo64 DXT1", &small, "DXT1", 1},         {"alpha64 DXT5", &leaf, "DXT5", 1}};
    for (const Made& m : made) {
      textures.push_back({m.name, Header(m.picture->width, m.fourCc, m.mips), *m.picture});
    }
  }
  for (int i = 2; i < argc; ++i)
    textures.push_back({argv[i], ReadFile(argv[i]), {}});

  const std::string convert = FindConvert();
  const double imPixels = EnvNumber("IM_PIXELS", 1e18), imSeconds = EnvNumber("IM_SECONDS", 300);
  const std::string imThreads = std::to_string(static_cast<int>(EnvNumber("IM_THREADS", 1)));
  double imSpent = 0;
  if (convert.empty()) std::printf("ImageMagick's convert not found: its column is left out\n");
  const int runs = 3;
  constexpr int kEncoders = 5, kMagick = 4;
  const char* names[kEncoders] = {"zra (all cpus)", "zra (1 cpu)", "nvcompress", "nvcompress -fast",
                                  "ImageMagick"};
  std::printf("%-22s %-7s %-18s %9s %9s %9s\n", "texture", "format", "encoder", "RGB dB",
              "alpha dB", "seconds");
  // Over the textures every encoder but ImageMagick wrote; over those it wrote, all five.
  Totals totals[kEncoders], magickTotals[kEncoders];
  for (const Texture& t : textures) {
    zra::image::Facts facts;
    Image pixels;
    try {
      facts = zra::image::Probe(t.original);
      pixels = t.pixels.width != 0 ? t.pixels : zra::image::Decode(t.original);
    } catch (const std::exception& e) {
      std::printf("%-22s %s\n", t.name.c_str(), e.what());
      continue;
    }
    const std::string format = facts.format.substr(4);
    const bool alpha = format == "DXT3" || format == "DXT5";
    Figures figures[kEncoders];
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
    const std::string in = work + "/in.tga", out = work + "/out.dds";
    // Runs a peer's command `count` times; its output's top level against the pixels.
    auto peer = [&](const std::string& command, int count, Figures& f) {
      f.seconds = 1e9;
      f.ok = true;
      for (int r = 0; r < count && f.ok; ++r) {
        std::remove(out.c_str());
        const double start = Now();
        f.ok = std::system(command.c_str()) == 0;
        f.seconds = std::min(f.seconds, Now() - start);
      }
      if (!f.ok) return;
      try {
        const Image back = zra::image::Decode(ReadFile(out));
        f.ok = back.width == pixels.width && back.height == pixels.height;
        if (f.ok) f.rgb = Psnr(pixels, back, false), f.alpha = Psnr(pixels, back, true);
      } catch (const std::exception&) {
        f.ok = false;
      }
    };
    bool magick = false;
    if (flag != nullptr) {
      WriteFile(in, Tga(pixels));
      for (int e = 2; e < 4; ++e) {
        peer(std::string("nvcompress ") + flag + (alpha ? " -alpha" : "") +
                 (e == 3 ? " -fast" : "") + (facts.mipCount > 1 ? "" : " -nomips") + " " + in +
                 " " + out + " >/dev/null 2>&1",
             runs, figures[e]);
      }
      magick = !convert.empty() && format != "DXT3" &&
               double(pixels.width) * pixels.height <= imPixels && imSpent < imSeconds;
      if (magick) {
        peer("OMP_NUM_THREADS=" + imThreads + " " + convert + " " + in +
                 " -define dds:compression=" + (format == "DXT1" ? "dxt1" : "dxt5") +
                 " -define dds:cluster-fit=true -define dds:mipmaps=" +
                 std::to_string(facts.mipCount - 1) + " " + out + " >/dev/null 2>&1",
             1, figures[kMagick]);
        imSpent += figures[kMagick].seconds;
      }
    }
    for (int e = 0; e < kEncoders; ++e) {
      if (e >= 2 && flag == nullptr) continue;
      if (e == kMagick && !magick) continue;
      Print(t.name, format, names[e], figures[e], alpha);
      // The summaries cover the textures every encoder of theirs wrote.
      if (flag != nullptr && e != kMagick) totals[e].Add(figures[e], alpha);
      if (magick && figures[kMagick].ok) magickTotals[e].Add(figures[e], alpha);
    }
  }
  auto summary = [&](const char* title, const Totals(&all)[kEncoders]) {
    std::printf("\n%s\n%-18s %8s %10s %10s %10s %10s %10s\n", title, "encoder", "textures",
                "mean RGB", "worst RGB", "mean a", "worst a", "seconds");
    for (int e = 0; e < kEncoders; ++e) {
      const Totals& t = all[e];
      if (t.count == 0) continue;
      char mean[16] = "-", worst[16] = "-";
      if (t.alphaCount > 0) {
        std::snprintf(mean, sizeof mean, "%.2f", t.alphaSum / t.alphaCount);
        std::snprintf(worst, sizeof worst, "%.2f", t.alphaWorst);
      }
      std::printf("%-18s %8d %10.2f %10.2f %10s %10s %10.3f\n", names[e], t.count, t.sum / t.count,
                  t.worst, mean, worst, t.seconds);
    }
  };
  summary("DXT textures (alpha over DXT3 and DXT5):", totals);
  if (magickTotals[0].count > 0) {
    const std::string title = "The textures ImageMagick wrote too (one run on " + imThreads +
                              " processor(s), against the others' best of three):";
    summary(title.c_str(), magickTotals);
  }
  return 0;
}
