#include "zra/codec.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <new>

#include "zra/error.h"

namespace zra {
namespace {

constexpr std::size_t kGranule = 256;
constexpr std::size_t kChunk = 64 * 1024;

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
  Bytes out;
  try {
    out.resize(std::max<std::size_t>(deflateBound(&z, static_cast<uLong>(length)),
                                     RoundUp(length + length / 10 + 12)));
  } catch (const std::bad_alloc&) {
    throw Error::OutOfMemory();
  }
  z.next_in = const_cast<Bytef*>(data);
  z.avail_in = static_cast<uInt>(length);
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  rc = deflate(&z, Z_FINISH);
  // The output holds deflate's bound, so one finishing call always ends the stream.
  if (rc != Z_STREAM_END) throw Error::FromZlib(rc < 0 ? rc : Z_BUF_ERROR);
  out.resize(z.total_out);
  out.shrink_to_fit();
  return out;
}

bool StoreInstead(std::size_t contentLength, std::size_t streamLength) {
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
  // A zlib header is two bytes whose big-endian value is a multiple of 31, method 8.
  if (length < 2 || (data[0] & 0x0F) != Z_DEFLATED || ((data[0] << 8) | data[1]) % 31 != 0) {
    return false;
  }
  try {
    const InflateResult r = Inflate(data, length, size, nullptr);
    return r.verdict == StreamVerdict::Complete && !r.overLimit && r.size == size;
  } catch (const Error&) {
    return false;
  }
}

}  // namespace zra
