// PNG output, written here with zlib: the rows in bands of kBandRows, each band filtered
// and deflated on its own so that bands can be worked on at once, the bands' deflate
// data joined into one zlib stream (each but the last ends on a byte boundary with a
// sync flush, as pigz joins its blocks). The band size is fixed, so the bytes do not
// depend on the number of threads.

#include <zlib.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <climits>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "decoders.h"

namespace zra::image {
namespace {

constexpr std::uint32_t kBandRows = 32;
constexpr int kLevel = 6;
constexpr std::array<std::uint8_t, 8> kSignature = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};

void PutBe32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8)
    out.push_back(static_cast<std::uint8_t>(v >> shift));
}

// A chunk: length, type, data, and the CRC of type and data.
void PutChunk(std::vector<std::uint8_t>& out, const char* type, const std::uint8_t* data,
              std::size_t length) {
  PutBe32(out, static_cast<std::uint32_t>(length));
  const std::size_t typeAt = out.size();
  out.insert(out.end(), type, type + 4);
  out.insert(out.end(), data, data + length);
  const auto crc =
      crc32(0, out.data() + typeAt, static_cast<uInt>(length + 4));  // length < 2^31 here
  PutBe32(out, static_cast<std::uint32_t>(crc));
}

std::uint8_t Paeth(int a, int b, int c) {
  const int p = a + b - c;
  const int pa = std::abs(p - a);
  const int pb = std::abs(p - b);
  const int pc = std::abs(p - c);
  if (pa <= pb && pa <= pc) return static_cast<std::uint8_t>(a);
  return static_cast<std::uint8_t>(pb <= pc ? b : c);
}

struct Band {
  std::vector<std::uint8_t> deflated;  // raw deflate data
  uLong adler = 1;                     // of the filtered bytes
  uLong length = 0;                    // filtered bytes
  bool failed = false;
};

class Encoder {
 public:
  Encoder(const Image& image, bool opaque)
      : image_(image), channels_(opaque ? 3 : 4), rowBytes_(std::size_t{image.width} * channels_) {}

  // Band `b`: its rows filtered, each by the filter whose output has the least sum of
  // absolute values (the choice libpng makes), then deflated.
  Band Encode(std::uint32_t b, bool last) const {
    Band band;
    const std::uint32_t first = b * kBandRows;
    const std::uint32_t end = std::min(image_.height, first + kBandRows);
    std::vector<std::uint8_t> filtered;
    filtered.reserve((rowBytes_ + 1) * (end - first));
    std::vector<std::uint8_t> previous(rowBytes_, 0);
    std::vector<std::uint8_t> row(rowBytes_);
    std::array<std::vector<std::uint8_t>, 5> trial;
    for (auto& t : trial)
      t.resize(rowBytes_);
    if (first > 0) Pixels(first - 1, previous);
    for (std::uint32_t y = first; y < end; ++y) {
      Pixels(y, row);
      std::size_t best = 0;
      unsigned long bestSum = ULONG_MAX;
      for (std::size_t f = 0; f < 5; ++f) {
        std::vector<std::uint8_t>& out = trial[f];
        unsigned long sum = 0;
        for (std::size_t i = 0; i < rowBytes_; ++i) {
          const int a = i >= channels_ ? row[i - channels_] : 0;
          const int up = previous[i];
          const int c = i >= channels_ ? previous[i - channels_] : 0;
          int predicted = 0;
          switch (f) {
            case 1:
              predicted = a;
              break;
            case 2:
              predicted = up;
              break;
            case 3:
              predicted = (a + up) / 2;
              break;
            case 4:
              predicted = Paeth(a, up, c);
              break;
            default:
              break;
          }
          out[i] = static_cast<std::uint8_t>(row[i] - predicted);
          sum += static_cast<unsigned long>(std::abs(static_cast<std::int8_t>(out[i])));
        }
        if (sum < bestSum) {
          bestSum = sum;
          best = f;
        }
      }
      filtered.push_back(static_cast<std::uint8_t>(best));
      filtered.insert(filtered.end(), trial[best].begin(), trial[best].end());
      std::swap(previous, row);
    }
    band.length = static_cast<uLong>(filtered.size());
    band.adler = adler32(1, filtered.data(), static_cast<uInt>(filtered.size()));

    z_stream stream{};
    // Raw deflate: the zlib header and trailer are written once for all bands.
    if (deflateInit2(&stream, kLevel, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
      band.failed = true;
      return band;
    }
    band.deflated.resize(deflateBound(&stream, band.length) + 16);
    stream.next_in = filtered.data();
    stream.avail_in = static_cast<uInt>(filtered.size());
    stream.next_out = band.deflated.data();
    stream.avail_out = static_cast<uInt>(band.deflated.size());
    const int status = deflate(&stream, last ? Z_FINISH : Z_SYNC_FLUSH);
    band.failed = last ? status != Z_STREAM_END : (status != Z_OK || stream.avail_in != 0);
    band.deflated.resize(band.deflated.size() - stream.avail_out);
    deflateEnd(&stream);
    return band;
  }

 private:
  void Pixels(std::uint32_t y, std::vector<std::uint8_t>& out) const {
    const std::uint8_t* src = image_.rgba.data() + std::size_t{y} * image_.width * 4;
    if (channels_ == 4) {
      std::copy(src, src + rowBytes_, out.begin());
      return;
    }
    for (std::size_t x = 0; x < image_.width; ++x)
      std::copy(src + 4 * x, src + 4 * x + 3, out.begin() + static_cast<std::ptrdiff_t>(3 * x));
  }

  const Image& image_;
  std::size_t channels_;
  std::size_t rowBytes_;
};

}  // namespace

std::vector<std::uint8_t> EncodePng(const Image& image, unsigned threads, bool keepAlpha) {
  if (image.width == 0 || image.height == 0 ||
      image.rgba.size() != std::size_t{image.width} * image.height * 4) {
    detail::Fail(ImageErrc::BadArgument, "the image to write as PNG is empty or inconsistent");
  }
  // A band's filtered bytes go to zlib in one call, whose lengths are 32-bit.
  if ((std::uint64_t{image.width} * 4 + 1) * kBandRows > UINT_MAX / 2 || image.width > INT32_MAX ||
      image.height > INT32_MAX) {
    detail::Fail(ImageErrc::TooLarge, "the image is too large to write as PNG");
  }
  bool opaque = !keepAlpha;
  for (std::size_t i = 3; i < image.rgba.size() && opaque; i += 4)
    opaque = image.rgba[i] == 255;

  const Encoder encoder(image, opaque);
  const std::uint32_t count = (image.height + kBandRows - 1) / kBandRows;
  std::vector<Band> bands(count);
  std::atomic<std::uint32_t> next{0};
  auto work = [&] {
    for (std::uint32_t b; (b = next.fetch_add(1)) < count;)
      bands[b] = encoder.Encode(b, b + 1 == count);
  };
  const unsigned helpers = std::min<unsigned>(threads, count) - (threads > 0 ? 1 : 0);
  std::vector<std::thread> pool;
  try {
    for (unsigned t = 0; t < helpers; ++t)
      pool.emplace_back(work);
  } catch (const std::system_error&) {
    // Fewer threads than asked: the rest of the bands are done here.
  }
  work();
  for (std::thread& t : pool)
    t.join();

  std::vector<std::uint8_t> png(kSignature.begin(), kSignature.end());
  std::vector<std::uint8_t> header;
  PutBe32(header, image.width);
  PutBe32(header, image.height);
  header.push_back(8);                // bits per channel
  header.push_back(opaque ? 2 : 6);   // colour type: RGB or RGBA
  header.insert(header.end(), 3, 0);  // deflate, adaptive filtering, no interlace
  PutChunk(png, "IHDR", header.data(), header.size());
  // One IDAT a band: the zlib header before the first, the Adler-32 of all after the last.
  uLong adler = 1;
  for (std::uint32_t b = 0; b < count; ++b) {
    Band& band = bands[b];
    if (band.failed) {
      detail::Fail(ImageErrc::TooLarge, "the PNG could not be written: out of memory");
    }
    adler =
        b == 0 ? band.adler : adler32_combine(adler, band.adler, static_cast<z_off_t>(band.length));
    std::vector<std::uint8_t> data;
    if (b == 0) data = {0x78, 0x9C};  // deflate, 32 KiB window, default level
    data.insert(data.end(), band.deflated.begin(), band.deflated.end());
    if (b + 1 == count) PutBe32(data, static_cast<std::uint32_t>(adler));
    PutChunk(png, "IDAT", data.data(), data.size());
    std::vector<std::uint8_t>().swap(band.deflated);
  }
  PutChunk(png, "IEND", nullptr, 0);
  return png;
}

}  // namespace zra::image
