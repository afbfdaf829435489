// Fuzz target: zra::InflateToBuffer on arbitrary streams, lengths and estimates, against
// plain zlib running the same whole-buffer loop: the same bytes, the same failure
// text, the same point of giving up, whatever the estimate.
//
// Input: 4 bytes that choose the estimate, then the stream.

#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>

#include "zra/buffer.h"
#include "zra/codec.h"
#include "zra/error.h"

namespace {

// Far below the fuzzer's memory limit, with the reference's buffer beside ours; bombs
// stop here instead of growing towards 2 GiB.
constexpr std::size_t kOutputLimit = std::size_t{16} << 20;

struct Outcome {
  enum Kind { Ok, Failed, Limit } kind = Ok;
  std::string text;   // the failure's message
  std::string bytes;  // the output
};

std::string Describe(const Outcome& o) {
  switch (o.kind) {
    case Outcome::Ok:
      return "ok, " + std::to_string(o.bytes.size()) + " bytes";
    case Outcome::Failed:
      return "failed: " + o.text;
    case Outcome::Limit:
      return "output limit reached";
  }
  return "?";
}

[[noreturn]] void Finding(const std::string& what) {
  std::fprintf(stderr, "decompress_fuzz finding: %s\n", what.c_str());
  std::abort();
}

std::string ZlibMessage(int code) {
  switch (code) {
    case Z_NEED_DICT:
      return "need dictionary";
    case Z_STREAM_ERROR:
      return "stream error";
    case Z_DATA_ERROR:
      return "data error";
    case Z_MEM_ERROR:
      return "insufficient memory";
    case Z_BUF_ERROR:
      return "buffer error";
    default:
      return "zlib code " + std::to_string(code);
  }
}

// The whole-buffer loop with zlib alone: a first buffer of the estimate (one step when
// it is 0, nothing when negative), then one more step after every call that ends short
// of the stream end.
Outcome ZlibReference(const std::uint8_t* input, std::size_t length, std::int64_t estimate) {
  const std::size_t step = (length + 255) / 256 * 256;
  std::size_t size = estimate < 0 ? 0 : estimate == 0 ? step : static_cast<std::size_t>(estimate);
  auto* out = static_cast<std::uint8_t*>(size == 0 ? nullptr : std::malloc(size));
  if (size > 0 && out == nullptr) Finding("the reference ran out of memory");
  z_stream z{};
  if (inflateInit(&z) != Z_OK) Finding("inflateInit failed");
  z.next_in = const_cast<Bytef*>(input);
  z.avail_in = static_cast<uInt>(length);
  z.next_out = out;
  z.avail_out = static_cast<uInt>(size);
  Outcome result;
  for (;;) {
    int rc = inflate(&z, Z_NO_FLUSH);
    if (rc == Z_STREAM_END) break;
    if (rc < 0 || rc == Z_NEED_DICT) {
      result.kind = Outcome::Failed;
      result.text = ZlibMessage(rc);
      break;
    }
    if (size + step > kOutputLimit) {
      result.kind = Outcome::Limit;
      break;
    }
    std::size_t used = z.total_out;
    size += step;
    out = static_cast<std::uint8_t*>(std::realloc(out, size));
    if (out == nullptr) Finding("the reference ran out of memory");
    z.next_out = out + used;
    z.avail_out = static_cast<uInt>(size - used);
  }
  if (result.kind == Outcome::Ok) result.bytes.assign(reinterpret_cast<char*>(out), z.total_out);
  inflateEnd(&z);
  std::free(out);
  return result;
}

Outcome Ours(const std::uint8_t* input, std::size_t length, std::int64_t estimate) {
  Outcome result;
  // Growth past the limit is refused, as a caller sharing memory refuses it.
  bool refused = false;
  const zra::OutputRoom room = [&refused](std::size_t smallest, std::size_t larger) {
    if (smallest <= kOutputLimit) return std::min(larger, kOutputLimit);
    refused = true;
    return std::size_t{0};
  };
  try {
    zra::Buffer out = zra::InflateToBuffer(input, length, estimate, room);
    if (out.size() > 0) result.bytes.assign(reinterpret_cast<char*>(out.data()), out.size());
  } catch (const zra::Error& failure) {
    result.kind = refused ? Outcome::Limit : Outcome::Failed;
    result.text = refused ? "" : failure.what();
  }
  return result;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::uint32_t selector = 0;
  const std::size_t head = size < 4 ? size : 4;
  for (std::size_t i = 0; i < head; ++i)
    selector |= static_cast<std::uint32_t>(data[i]) << (8 * i);
  // Two bytes of estimate, shifted left by up to 9 bits (up to 32 MiB, past the output
  // limit) as the third byte says; most estimates stay small, since the sanitizer's cost
  // of a buffer grows with its size. 0xFF on top gives a small negative estimate.
  const unsigned shift = (selector >> 16) & 0x0F;
  const std::int64_t estimate = (selector >> 24) == 0xFF
                                    ? -static_cast<std::int64_t>(selector & 0xFF) - 1
                                    : static_cast<std::int64_t>(selector & 0xFFFF)
                                          << (shift > 9 ? 0 : shift);
  const std::uint8_t* stream = data + head;
  const std::size_t length = size - head;

  const Outcome ours = Ours(stream, length, estimate);
  const Outcome reference = ZlibReference(stream, length, estimate);

  static const std::set<std::string> kTexts = {"need dictionary", "stream error",
                                               "data error",      "insufficient memory",
                                               "buffer error",    "Out of memory"};
  if (ours.kind == Outcome::Failed && kTexts.count(ours.text) == 0) {
    Finding("failure text not one of zlib's fixed texts: " + ours.text);
  }
  if (ours.kind != reference.kind || ours.text != reference.text) {
    Finding("estimate " + std::to_string(estimate) + ": ours " + Describe(ours) + ", zlib " +
            Describe(reference));
  }
  if (ours.bytes != reference.bytes) {
    Finding("estimate " + std::to_string(estimate) + ": output differs from zlib's (" +
            Describe(ours) + ")");
  }
  return 0;
}
