#include "compression/zlib_buffer.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <climits>

namespace compression {
namespace {

constexpr const char* kCompressKind = "EZCompressionError";
constexpr const char* kDecompressKind = "EZDecompressionError";
constexpr std::size_t kGranule = 256;

std::size_t RoundUp(std::size_t n) {
  return (n + kGranule - 1) / kGranule * kGranule;
}

// Ends the zlib stream whatever way the work ends.
struct DeflateGuard {
  z_stream* z;
  ~DeflateGuard() { deflateEnd(z); }
};
struct InflateGuard {
  z_stream* z;
  ~InflateGuard() { inflateEnd(z); }
};

[[noreturn]] void Fail(const char* kind, int code) {
  throw ZlibFailure(kind, ZlibText(code));
}
[[noreturn]] void OutOfMemory(const char* kind) {
  throw ZlibFailure(kind, "Out of memory");
}

// Grows `out` for more output: doubled, so that output far beyond its estimate costs few
// copies (allocators that move blocks copy the whole output each time), and by at least
// `step`, never past kMaxOutput. When the larger capacity can't be had, the smallest is
// tried before failing.
void GrowOutput(platform::Buffer& out, std::size_t step, const OutputRoom& room) {
  const std::size_t smallest = std::min(out.size() + step, kMaxOutput);
  const std::size_t larger = std::min(out.size() + std::max(step, out.size()), kMaxOutput);
  const std::size_t granted = room ? std::min(room(smallest, larger), larger) : larger;
  if (granted < smallest) throw OutputLimitReached{};
  if (out.Resize(granted)) return;
  if (granted > smallest && out.Resize(smallest)) return;
  OutOfMemory(kDecompressKind);
}

}  // namespace

std::string ZlibText(int code) {
  // zError gives no text for Z_NEED_DICT, which is a failure here all the same.
  if (code == Z_NEED_DICT) return "need dictionary";
  return zError(code);
}

std::size_t CompressReservation(std::size_t length) {
  return RoundUp(length + length / 10 + 12);
}

std::size_t InflateStep(std::size_t length) {
  return RoundUp(length);
}

bool IsMemoryFailure(const ZlibFailure& failure) {
  const std::string message = failure.what();
  return message == "Out of memory" || message == ZlibText(Z_MEM_ERROR);
}

platform::Buffer CompressBuffer(const std::uint8_t* input, std::size_t length) {
  z_stream z{};
  int rc = deflateInit(&z, Z_BEST_COMPRESSION);
  if (rc != Z_OK) Fail(kCompressKind, rc);
  DeflateGuard guard{&z};

  platform::Buffer out;
  if (!out.Resize(CompressReservation(length))) OutOfMemory(kCompressKind);
  z.next_in = const_cast<Bytef*>(input);
  z.avail_in = static_cast<uInt>(length);
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  while ((rc = deflate(&z, Z_FINISH)) != Z_STREAM_END) {
    if (rc < 0) Fail(kCompressKind, rc);
    // The first reservation already exceeds deflate's bound, so this is rare.
    std::size_t used = z.total_out;
    if (!out.Resize(out.size() + kGranule)) OutOfMemory(kCompressKind);
    z.next_out = out.data() + used;
    z.avail_out = static_cast<uInt>(out.size() - used);
  }
  std::size_t total = z.total_out;
  if (!out.Resize(total)) OutOfMemory(kCompressKind);
  return out;
}

// zlib alone inflates, since its verdict is the one reported: libdeflate, though faster,
// takes streams zlib refuses (length codes 286 and 287, distance codes 30 and 31).
platform::Buffer DecompressBuffer(const std::uint8_t* input, std::size_t length,
                                  std::int64_t estimate, const OutputRoom& room) {
  z_stream z{};
  int rc = inflateInit(&z);
  if (rc != Z_OK) Fail(kDecompressKind, rc);
  InflateGuard guard{&z};

  const std::size_t step = InflateStep(length);
  platform::Buffer out;
  if (estimate >= 0) {
    auto first = estimate == 0 ? step : static_cast<std::size_t>(estimate);
    if (first > kMaxOutput || !out.Resize(first)) OutOfMemory(kDecompressKind);
  }
  // An empty reservation leaves next_out null, which zlib refuses as a stream error.
  z.next_in = const_cast<Bytef*>(input);
  z.avail_in = static_cast<uInt>(length);
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  while ((rc = inflate(&z, Z_NO_FLUSH)) != Z_STREAM_END) {
    if (rc < 0 || rc == Z_NEED_DICT) Fail(kDecompressKind, rc);
    const std::size_t used = z.total_out;
    if (out.size() >= kMaxOutput) OutOfMemory(kDecompressKind);
    GrowOutput(out, step, room);
    z.next_out = out.data() + used;
    z.avail_out = static_cast<uInt>(out.size() - used);
  }
  std::size_t total = z.total_out;
  if (!out.Resize(total)) OutOfMemory(kDecompressKind);
  return out;
}

bool IsStreamOfExactSize(const std::uint8_t* input, std::size_t length, std::size_t size) {
  // Most stored payloads fail here, before zlib is asked for its state: a zlib header is
  // deflate with a window of at most 32 KiB, and a multiple of 31 read big-endian.
  if (length < 2 || (input[0] & 0x0F) != Z_DEFLATED || (input[0] >> 4) > 7 ||
      ((input[0] << 8) | input[1]) % 31 != 0) {
    return false;
  }
  z_stream z{};
  int rc = inflateInit(&z);
  if (rc == Z_MEM_ERROR) OutOfMemory(kDecompressKind);
  if (rc != Z_OK) Fail(kDecompressKind, rc);
  InflateGuard guard{&z};
  std::array<std::uint8_t, std::size_t{16} * 1024> chunk;
  z.next_in = const_cast<Bytef*>(input);
  z.avail_in = static_cast<uInt>(length);
  std::size_t total = 0;
  for (;;) {
    z.next_out = chunk.data();
    z.avail_out = static_cast<uInt>(chunk.size());
    rc = inflate(&z, Z_NO_FLUSH);
    total += chunk.size() - z.avail_out;
    if (total > size) return false;
    // inflate checks the trailer's Adler-32 before it reports the end.
    if (rc == Z_STREAM_END) return z.avail_in == 0 && total == size;
    if (rc == Z_MEM_ERROR) OutOfMemory(kDecompressKind);
    if (rc != Z_OK) return false;  // damaged, cut short, or asking for a dictionary
  }
}

}  // namespace compression
