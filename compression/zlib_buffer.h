// Whole-buffer zlib calls: one buffer in, one zlib stream out, and back.
#pragma once

#include <climits>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "platform/buffer.h"
#include "platform/failure.h"

namespace compression {

// A failed compression or decompression. The message is zlib's fixed text for the
// code ("data error", "buffer error", ...) or "Out of memory".
class ZlibFailure : public platform::Failure {
 public:
  ZlibFailure(const char* kind, const std::string& message) : platform::Failure(kind, message) {}
};

// zlib's fixed text for a return code: the texts of zError, "need dictionary" for 2.
std::string ZlibText(int code);

// The output buffer CompressBuffer reserves first for `length` input bytes.
std::size_t CompressReservation(std::size_t length);
// The room DecompressBuffer adds each time the output of `length` input bytes outgrows
// its buffer; also its first reservation when there is no estimate.
std::size_t InflateStep(std::size_t length);

// One zlib stream of the `length` bytes at `input`: level 9, 15-bit window, memory
// level 8, default strategy, the whole input in one finishing pass. On failure raises
// ZlibFailure and holds no output.
platform::Buffer CompressBuffer(const std::uint8_t* input, std::size_t length);

// Raised instead of growing the output when the caller's OutputRoom refuses it.
struct OutputLimitReached {};

// Output at or past 2 GiB can't be stored in an archive, nor written as one file.
inline constexpr std::size_t kMaxOutput = INT32_MAX;

// Asked before the output buffer grows: it needs a capacity of at least `smallest` bytes
// and would rather have `larger`. Returns the capacity it may have, from `smallest` to
// `larger`, or anything below `smallest` to refuse the growth.
using OutputRoom = std::function<std::size_t(std::size_t smallest, std::size_t larger)>;

// The bytes held by the zlib stream at `input` (`length` bytes; anything after the
// stream's end is ignored). `estimate` is the expected output size: it sizes the first
// reservation only; the output is as long as the stream's content. A negative estimate
// fails with "stream error", one too large to reserve with "Out of memory", and so does
// output that would reach 2 GiB. The output grows by at least InflateStep(length) at a
// time, geometrically where memory allows; only when even that one step can't be had
// does it fail with "Out of memory", so the failures and where they occur are those of
// growing by single steps. A growth that `room` refuses raises OutputLimitReached, so
// that a caller sharing memory can decide what to do.
platform::Buffer DecompressBuffer(const std::uint8_t* input, std::size_t length,
                                  std::int64_t estimate, const OutputRoom& room = {});

// True when the `length` bytes at `input` are one whole zlib stream, from a valid header
// to a correct checksum that ends exactly at the last byte, whose content is exactly
// `size` bytes. Inflates through a small buffer of its own, so its memory does not grow
// with the sizes. Raises ZlibFailure "Out of memory" when zlib can't get its state.
bool IsStreamOfExactSize(const std::uint8_t* input, std::size_t length, std::size_t size);

// True for the messages of failures that more memory might have avoided.
bool IsMemoryFailure(const ZlibFailure& failure);

}  // namespace compression
