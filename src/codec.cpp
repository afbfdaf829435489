#include "zra/codec.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <new>

#include "zra/error.h"
#include "zra/format.h"

namespace zra {
namespace {

constexpr std::size_t kGranule = 256;
// Eight samples of 16 KiB: enough to rank textures by cost, little enough to stay a
// small part of the work (longer samples predict better, shorter ones cost less).
constexpr std::int64_t kSamples = 8;
constexpr std::size_t kSampleLength = std::size_t{16} * 1024;
constexpr std::size_t kChunk = std::size_t{64} * 1024;
constexpr std::size_t kCompressStep = 1 << 20;

std::size_t RoundUp(std::size_t n) {
  return (n + kGranule - 1) / kGranule * kGranule;
}

struct DeflateGuard {
  z_stream* z;
  ~DeflateGuard() { deflateEnd(z); }
};
struct InflateGuard {
  z_stream* z;
  ~InflateGuard() { inflateEnd(z); }
};

}  // namespace

Bytes Compress(const std::uint8_t* data, std::size_t length) {
  if (length > static_cast<std::size_t>(UINT32_MAX)) throw Error::OutOfMemory();
  z_stream z{};
  int rc = deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, 15, 8, Z_DEFAULT_STRATEGY);
  if (rc != Z_OK) throw Error::FromZlib(rc);
  DeflateGuard guard{&z};
  // Room for deflate's bound is reserved at once, so the stream never moves, but it is
  // taken a step at a time: a well-compressed source of 2 GiB touches no more memory
  // than its stream needs.
  const std::size_t bound = std::max<std::size_t>(deflateBound(&z, static_cast<uLong>(length)),
                                                  RoundUp(length + length / 10 + 12));
  Bytes out;
  try {
    out.reserve(bound);
  } catch (const std::exception&) {
    throw Error::OutOfMemory();
  }
  z.next_in = const_cast<Bytef*>(data);
  z.avail_in = static_cast<uInt>(length);
  do {
    const std::size_t used = out.size();
    out.resize(std::min(bound, used + kCompressStep));  // within the reservation
    z.next_out = out.data() + used;
    z.avail_out = static_cast<uInt>(out.size() - used);
    rc = deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    // Within deflate's bound, one finishing pass always ends the stream.
  } while (rc == Z_OK && out.size() < bound);
  if (rc != Z_STREAM_END) throw Error::FromZlib(rc < 0 ? rc : Z_BUF_ERROR);
  return out;
}

double PredictCompressSeconds(std::int64_t length,
                              const std::function<void(std::int64_t offset, std::uint8_t* buffer,
                                                       std::size_t length)>& readAt) {
  if (length <= 0) return 0;
  const std::size_t sample = std::min<std::size_t>(kSampleLength, static_cast<std::size_t>(length));
  Bytes in(sample);
  z_stream z{};
  int rc = deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, 15, 8, Z_DEFAULT_STRATEGY);
  if (rc != Z_OK) throw Error::FromZlib(rc);
  DeflateGuard guard{&z};
  Bytes out(deflateBound(&z, static_cast<uLong>(sample)));
  std::chrono::steady_clock::duration spent{};
  const auto room = static_cast<std::int64_t>(static_cast<std::size_t>(length) - sample);
  for (std::int64_t k = 0; k < kSamples; ++k) {
    // The middles of kSamples equal parts of the content.
    readAt(room * (2 * k + 1) / (2 * kSamples), in.data(), sample);
    deflateReset(&z);
    z.next_in = in.data();
    z.avail_in = static_cast<uInt>(sample);
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    const auto start = std::chrono::steady_clock::now();
    rc = deflate(&z, Z_FINISH);
    spent += std::chrono::steady_clock::now() - start;
    if (rc != Z_STREAM_END) throw Error::FromZlib(rc < 0 ? rc : Z_BUF_ERROR);
  }
  const double seconds = std::chrono::duration<double>(spent).count();
  return seconds * static_cast<double>(length) / static_cast<double>(sample * kSamples);
}

std::size_t InflateStep(std::size_t length) {
  return RoundUp(length);
}

namespace {

// Grows `out` for more output: doubled, so that output far beyond its estimate costs few
// copies (allocators that move blocks copy the whole output each time), and by at least
// `step`, never past kMaxLength. When the larger capacity can't be had, the smallest is
// tried before failing.
void GrowOutput(Buffer& out, std::size_t step, const OutputRoom& room) {
  const auto limit = static_cast<std::size_t>(kMaxLength);
  const std::size_t smallest = std::min(out.size() + step, limit);
  const std::size_t larger = std::min(out.size() + std::max(step, out.size()), limit);
  const std::size_t granted = room ? std::min(room(smallest, larger), larger) : larger;
  if (granted < smallest) throw Error::OutOfMemory();
  if (out.Resize(granted)) return;
  if (granted > smallest && out.Resize(smallest)) return;
  throw Error::OutOfMemory();
}

}  // namespace

// zlib alone inflates, since its verdict is the one reported: libdeflate, though faster,
// takes streams zlib refuses (length codes 286 and 287, distance codes 30 and 31).
Buffer InflateToBuffer(const std::uint8_t* data, std::size_t length, std::int64_t estimate,
                       const OutputRoom& room) {
  z_stream z{};
  int rc = inflateInit(&z);
  if (rc != Z_OK) throw Error::FromZlib(rc);
  InflateGuard guard{&z};

  const std::size_t step = InflateStep(length);
  Buffer out;
  if (estimate >= 0) {
    const std::size_t first = estimate == 0 ? step : static_cast<std::size_t>(estimate);
    if (first > static_cast<std::size_t>(kMaxLength) || !out.Resize(first))
      throw Error::OutOfMemory();
  }
  // An empty reservation leaves next_out null, which zlib refuses as a stream error.
  z.next_in = const_cast<Bytef*>(data);
  z.avail_in = static_cast<uInt>(length);
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  while ((rc = inflate(&z, Z_NO_FLUSH)) != Z_STREAM_END) {
    if (rc < 0 || rc == Z_NEED_DICT) throw Error::FromZlib(rc);
    const std::size_t used = z.total_out;
    if (out.size() >= static_cast<std::size_t>(kMaxLength)) throw Error::OutOfMemory();
    GrowOutput(out, step, room);
    z.next_out = out.data() + used;
    z.avail_out = static_cast<uInt>(out.size() - used);
  }
  if (!out.Resize(z.total_out)) throw Error::OutOfMemory();
  return out;
}

bool StreamReadsAsStored(std::size_t contentLength, std::size_t streamLength) {
  return contentLength == streamLength;
}

InflateResult Inflate(const std::uint8_t* data, std::size_t length, std::uint64_t limit,
                      const std::function<void(const std::uint8_t*, std::size_t)>& sink) {
  InflateResult result;
  z_stream z{};
  int rc = inflateInit(&z);
  if (rc != Z_OK) throw Error::FromZlib(rc);
  InflateGuard guard{&z};
  std::array<std::uint8_t, kChunk> chunk;
  z.next_in = const_cast<Bytef*>(data);
  z.avail_in = static_cast<uInt>(length);
  for (;;) {
    z.next_out = chunk.data();
    z.avail_out = static_cast<uInt>(chunk.size());
    rc = inflate(&z, Z_NO_FLUSH);
    const std::size_t produced = chunk.size() - z.avail_out;
    if (produced > 0) {
      if (result.size + produced > limit) {
        result.overLimit = true;
        result.size += produced;
        result.verdict = StreamVerdict::Complete;
        return result;
      }
      result.size += produced;
      if (sink) sink(chunk.data(), produced);
    }
    if (rc == Z_STREAM_END) {
      result.verdict = z.avail_in == 0 ? StreamVerdict::Complete : StreamVerdict::Trailing;
      return result;
    }
    if (rc == Z_NEED_DICT || rc == Z_DATA_ERROR || rc == Z_STREAM_ERROR) {
      result.verdict = StreamVerdict::Damaged;
      result.zlibCode = rc;
      return result;
    }
    if (rc == Z_MEM_ERROR) throw Error::OutOfMemory();
    if (rc == Z_BUF_ERROR || (z.avail_in == 0 && produced == 0)) {
      // No input left and the stream has not ended.
      result.verdict = StreamVerdict::Truncated;
      result.zlibCode = Z_BUF_ERROR;
      return result;
    }
  }
}

bool IsStreamOfExactSize(const std::uint8_t* data, std::size_t length, std::uint64_t size) {
  // Most stored payloads fail here, before zlib is asked for its state: a zlib header is
  // two bytes whose big-endian value is a multiple of 31, deflate with a window of at
  // most 32 KiB.
  if (length < 2 || (data[0] & 0x0F) != Z_DEFLATED || (data[0] >> 4) > 7 ||
      ((data[0] << 8) | data[1]) % 31 != 0) {
    return false;
  }
  try {
    const InflateResult r = Inflate(data, length, size, nullptr);
    return r.verdict == StreamVerdict::Complete && !r.overLimit && r.size == size;
  } catch (const Error& e) {
    if (e.code() == Errc::OutOfMemory) throw;
    return false;
  }
}

}  // namespace zra
