// Whole-buffer zlib: one buffer in, one zlib stream out, and back, with the settings
// every archive uses (level 9, 15-bit window, memory level 8, default strategy).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "zra/buffer.h"

namespace zra {

using Bytes = std::vector<std::uint8_t>;

// One zlib stream of `length` bytes. Raises Error (Stream or OutOfMemory).
Bytes Compress(const std::uint8_t* data, std::size_t length);

// Whether a stream of `streamLength` bytes for content of `contentLength` bytes would be
// read as a stored payload: equal sizes mean "stored", so every reader would copy such a
// stream out raw, and the writer stores the content itself instead.
bool StreamReadsAsStored(std::size_t contentLength, std::size_t streamLength);

// Content at least this long is worth a prediction of its compression time: bytes alone
// don't tell it, since level 9 spends from under 0.02 s to over 0.3 s a megabyte.
inline constexpr std::int64_t kPredictFrom = 1 << 20;

// A prediction of Compress's time over `length` bytes of content, in seconds: the time
// it takes over a few short samples spread evenly over the content, read by `readAt`
// (offset, buffer, length), scaled up to the whole. Good for ranking contents by cost,
// within a few tens of per cent; costs about 2 % of compressing them. Raises what
// `readAt` raises, or Error (OutOfMemory).
double PredictCompressSeconds(std::int64_t length,
                              const std::function<void(std::int64_t offset, std::uint8_t* buffer,
                                                       std::size_t length)>& readAt);

// How a payload inflated, checked against everything a reader can check.
enum class StreamVerdict {
  Complete,   // one valid stream, ending exactly at the payload's end, checksum good
  Damaged,    // zlib refused it (data error, need dictionary, ...)
  Truncated,  // the payload ends before the stream does
  Trailing,   // bytes after the stream's end
};

struct InflateResult {
  StreamVerdict verdict = StreamVerdict::Damaged;
  int zlibCode = 0;        // zlib's code when Damaged or Truncated
  std::uint64_t size = 0;  // bytes of content produced
  bool overLimit = false;  // stopped after `limit` bytes of content
};

// Inflates `length` bytes at `data`, giving each piece of content to `sink` as it comes
// (a null sink only counts). Stops with overLimit once more than `limit` bytes of
// content appear. Memory stays bounded whatever the stream holds.
InflateResult Inflate(const std::uint8_t* data, std::size_t length, std::uint64_t limit,
                      const std::function<void(const std::uint8_t*, std::size_t)>& sink);

// The room InflateToBuffer adds each time the output of `length` input bytes outgrows
// its buffer: `length` rounded up to a multiple of 256. Also its first reservation when
// there is no estimate.
std::size_t InflateStep(std::size_t length);

// Asked before InflateToBuffer's output grows: it needs a capacity of at least
// `smallest` bytes and would rather have `larger`. Returns the capacity it may have,
// from `smallest` to `larger`; anything below `smallest` refuses the growth.
using OutputRoom = std::function<std::size_t(std::size_t smallest, std::size_t larger)>;

// The content of the zlib stream at `data` (`length` bytes; anything after the stream's
// end is ignored), whole in one buffer. `estimate` is the expected content size: it sizes
// the first reservation only, and the output is as long as the stream's content. The
// output grows by at least InflateStep(length) at a time, geometrically where memory
// allows; only when even that one step can't be had does it fail, so the failures and
// where they occur are those of growing by single steps.
// Raises Error: Stream (zlibCode(); "data error" for a damaged stream, "buffer error"
// for one cut short, "need dictionary", "stream error" for a negative estimate, which
// reserves nothing), OutOfMemory ("Out of memory") for an estimate too large to reserve,
// output that would reach kMaxLength, a growth that can't be had or that `room`
// refuses.
Buffer InflateToBuffer(const std::uint8_t* data, std::size_t length, std::int64_t estimate,
                       const OutputRoom& room = {});

// True when the payload of a stored entry (Size == PackedSize == length) is in fact one
// complete, valid zlib stream whose content is exactly `size` bytes: the archive was
// written by a packer that stored a stream as long as its file. Such a payload is
// inflated by readers; anything else that merely looks like a stream is copied. Memory
// stays bounded whatever the sizes; raises Error (OutOfMemory) when zlib can't get its
// state, since the payload's reading then is not known.
bool IsStreamOfExactSize(const std::uint8_t* data, std::size_t length, std::uint64_t size);

}  // namespace zra
