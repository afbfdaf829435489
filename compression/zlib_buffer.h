// Whole-buffer zlib calls: one buffer in, one zlib stream out, and back.
#pragma once

#include <climits>
#include <cstddef>
#include <cstdint>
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

// Raised instead of growing the output past the limit a caller set.
struct OutputLimitReached {};

// Output at or past 2 GiB can't be stored in an archive, nor written as one file.
inline constexpr std::size_t kMaxOutput = INT32_MAX;

// The bytes held by the zlib stream at `input` (`length` bytes; anything after the
// stream's end is ignored). `estimate` is the expected output size: it sizes the first
// reservation only; the output is as long as the stream's content. A negative estimate
// fails with "stream error", one too large to reserve with "Out of memory", and so does
// output that would reach 2 GiB. Output that would grow past `outputLimit` raises
// OutputLimitReached, so that a caller sharing memory can run it again on its own.
platform::Buffer DecompressBuffer(const std::uint8_t* input, std::size_t length,
                                  std::int64_t estimate, std::size_t outputLimit = kMaxOutput);

// True when the `length` bytes at `input` are one whole zlib stream, from a valid header
// to a correct checksum that ends exactly at the last byte, whose content is exactly
// `size` bytes. Inflates through a small buffer of its own, so its memory does not grow
// with the sizes. Raises ZlibFailure "Out of memory" when zlib can't get its state.
bool IsStreamOfExactSize(const std::uint8_t* input, std::size_t length, std::size_t size);

// True for the messages of failures that more memory might have avoided.
bool IsMemoryFailure(const ZlibFailure& failure);

}  // namespace compression
