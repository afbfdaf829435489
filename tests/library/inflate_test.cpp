#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "archive_builder.h"
#include "files.h"
#include "zra/buffer.h"
#include "zra/codec.h"
#include "zra/error.h"
#include "zra/format.h"

namespace {

using zra::InflateToBuffer;

std::string AsString(const zra::Buffer& b) {
  return b.size() == 0 ? std::string() : std::string(reinterpret_cast<char*>(b.data()), b.size());
}
std::string AsString(const zra::Bytes& b) {
  return std::string(b.begin(), b.end());
}

const std::uint8_t* Bytes(const std::string& s) {
  return reinterpret_cast<const std::uint8_t*>(s.data());
}

// The message InflateToBuffer fails with, or "ok: <output>".
std::string Outcome(const std::string& input, std::int64_t estimate) {
  try {
    return "ok: " + AsString(InflateToBuffer(Bytes(input), input.size(), estimate));
  } catch (const zra::Error& f) {
    return f.what();
  }
}

TEST(Compress, EmptyInputGivesTheEightByteStream) {
  const zra::Bytes out = zra::Compress(nullptr, 0);
  EXPECT_EQ(AsString(out), std::string("\x78\xDA\x03\x00\x00\x00\x00\x01", 8));
}

TEST(Compress, LevelNineStreamsInflateBackWhateverTheData) {
  for (size_t length : {1u, 255u, 256u, 70000u, 1u << 20}) {
    std::string content = testing_support::SampleBytes(length, static_cast<unsigned>(length));
    std::string stream = AsString(zra::Compress(Bytes(content), content.size()));
    ASSERT_GE(stream.size(), 2u);
    EXPECT_EQ(stream.substr(0, 2), "\x78\xDA") << length;
    EXPECT_EQ(testing_support::Inflate(stream), content) << length;
  }
  // Random bytes do not compress: the stream outgrows the input and still completes.
  std::string noise(100000, '\0');
  unsigned x = 7;
  for (char& c : noise)
    c = static_cast<char>((x = x * 1664525u + 1013904223u) >> 24);
  EXPECT_EQ(testing_support::Inflate(AsString(zra::Compress(Bytes(noise), noise.size()))), noise);
}

TEST(InflateToBuffer, OutputIsTheStreamsContentWhateverTheEstimate) {
  std::string content = testing_support::SampleBytes(100000, 3);
  std::string stream = testing_support::Deflate(content);
  for (std::int64_t estimate : {0LL, 1LL, 99999LL, 100000LL, 5000000LL}) {
    EXPECT_EQ(Outcome(stream, estimate), "ok: " + content) << estimate;
  }
  EXPECT_EQ(Outcome(stream + "trailing bytes", 10), "ok: " + content);
}

std::string WithDictionary() {
  z_stream z{};
  deflateInit(&z, 9);
  deflateSetDictionary(&z, reinterpret_cast<const Bytef*>("dictionary"), 10);
  std::string in = "dictionary dictionary", out(256, '\0');
  z.next_in = reinterpret_cast<Bytef*>(in.data());
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// Deflate data written bit by bit, for streams no compressor makes.
class DeflateBits {
 public:
  // `count` bits of `value`, least significant first: header fields and extra bits.
  DeflateBits& Field(unsigned value, int count) {
    for (int i = 0; i < count; ++i)
      bits_.push_back((value >> i) & 1);
    return *this;
  }
  // A Huffman code, most significant bit first.
  DeflateBits& Code(unsigned code, int length) {
    for (int i = length - 1; i >= 0; --i)
      bits_.push_back((code >> i) & 1);
    return *this;
  }
  // A symbol of the fixed literal/length code.
  DeflateBits& Fixed(unsigned symbol) {
    if (symbol < 144) return Code(0x30 + symbol, 8);
    if (symbol < 256) return Code(0x190 + symbol - 144, 9);
    if (symbol < 280) return Code(symbol - 256, 7);
    return Code(0xC0 + symbol - 280, 8);
  }
  DeflateBits& Byte(unsigned char b) { return Field(b, 8); }
  DeflateBits& AlignToByte() {
    while (bits_.size() % 8 != 0)
      bits_.push_back(0);
    return *this;
  }
  // The zlib stream around the data: header 78 01, the data, the Adler-32 of `content`.
  std::string ZlibStream(const std::string& content) const {
    std::string out = "\x78\x01";
    for (std::size_t i = 0; i < bits_.size(); i += 8) {
      unsigned byte = 0;
      for (std::size_t k = 0; k < 8 && i + k < bits_.size(); ++k)
        byte |= static_cast<unsigned>(bits_[i + k]) << k;
      out += static_cast<char>(byte);
    }
    const uLong check =
        adler32(adler32(0, nullptr, 0), Bytes(content), static_cast<uInt>(content.size()));
    for (int shift = 24; shift >= 0; shift -= 8)
      out += static_cast<char>((check >> shift) & 0xFF);
    return out;
  }

 private:
  std::vector<int> bits_;
};

// Streams that zlib refuses and a laxer inflater takes. Each carries the Adler-32 of what
// the lax reading makes of it, so that only the refused code tells the two apart.

// Fixed codes (final block, type 1): "A", then length code 286, which deflate leaves
// unused and a lax inflater reads as 258 bytes at distance 1 (distance code 0).
std::string LengthCode286() {
  return DeflateBits()
      .Field(1, 1)
      .Field(1, 2)
      .Fixed('A')
      .Fixed(286)
      .Code(0, 5)
      .Fixed(256)
      .ZlibStream(std::string(259, 'A'));
}

// A stored block of 24577 bytes, then fixed codes: length 3 (code 257) at distance code
// 30, which deflate leaves unused and a lax inflater reads as code 29 with its 13 extra
// bits, here 24577 bytes back: the stream's first bytes.
std::string DistanceCode30() {
  std::string stored;
  for (int i = 0; i < 24577; ++i)
    stored += static_cast<char>(i % 251);
  DeflateBits bits;
  bits.Field(0, 1).Field(0, 2).AlignToByte();  // not final, stored
  bits.Field(24577, 16).Field(24577 ^ 0xFFFF, 16);
  for (char c : stored)
    bits.Byte(static_cast<unsigned char>(c));
  bits.Field(1, 1).Field(1, 2).Fixed(257).Code(30, 5).Field(0, 13).Fixed(256);
  return bits.ZlibStream(stored + stored.substr(0, 3));
}

// A dynamic block (final, type 2) that declares 32 distance codes, two more than deflate
// has, all unused: 257 literal/length codes, 32 distance codes, 18 code-length codes.
std::string ThirtyTwoDistanceCodes() {
  DeflateBits bits;
  bits.Field(1, 1).Field(2, 2).Field(0, 5).Field(31, 5).Field(14, 4);
  // Code-length code, in its fixed order 16 17 18 0 8 7 9 6 10 5 11 4 12 3 13 2 14 1:
  // 18 (a run of zeros) "0", 0 "10", 1 "11".
  for (unsigned length : {0, 0, 1, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2})
    bits.Field(length, 3);
  auto zeros = [&](unsigned n) { bits.Code(0, 1).Field(n - 11, 7); };
  zeros(65);                   // symbols 0-64
  bits.Code(3, 2);             // 'A' (65): length 1
  zeros(138);                  // 66-203
  zeros(52);                   // 204-255
  bits.Code(3, 2);             // end of block (256): length 1
  zeros(32);                   // the distance codes
  bits.Code(0, 1).Code(1, 1);  // "A", end of block
  return bits.ZlibStream("A");
}

TEST(InflateToBuffer, FailuresCarryZlibsFixedTexts) {
  std::string stream = testing_support::Deflate(testing_support::SampleBytes(5000, 1));
  std::string damaged = stream;
  damaged[1] = static_cast<char>(damaged[1] ^ 0x01);  // header check fails
  std::string flipped = stream;
  flipped[stream.size() / 2] = static_cast<char>(flipped[stream.size() / 2] ^ 0x55);
  struct Case {
    const char* what;
    std::string input;
    std::int64_t estimate;
    std::string expected;
  } cases[] = {
      {"damaged header", damaged, 5000, "data error"},
      {"flipped data", flipped, 5000, "data error"},
      {"cut short", stream.substr(0, stream.size() / 2), 5000, "buffer error"},
      {"no input", "", 10, "buffer error"},
      {"negative estimate", stream, -1, "stream error"},
      {"estimate too large to reserve", stream, 1LL << 40, "Out of memory"},
      {"preset dictionary", WithDictionary(), 100, "need dictionary"},
      // A known size must not let a laxer inflater in: zlib's verdict stands.
      {"length code 286", LengthCode286(), 1000, "data error"},
      {"distance code 30", DistanceCode30(), 30000, "data error"},
      {"32 distance codes", ThirtyTwoDistanceCodes(), 100, "data error"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(Outcome(c.input, c.estimate), c.expected) << c.what;
}

// Told apart by their codes, whatever their texts.
TEST(InflateToBuffer, FailuresCarryTheirCodes) {
  const std::string stream = testing_support::Deflate(testing_support::SampleBytes(5000, 1));
  struct Case {
    const char* what;
    std::string input;
    std::int64_t estimate;
    zra::Errc code;
    int zlibCode;
  } cases[] = {
      {"no input", "", 1, zra::Errc::Stream, Z_BUF_ERROR},
      {"damaged", "\x78\xDB" + stream.substr(2), 5000, zra::Errc::Stream, Z_DATA_ERROR},
      {"negative estimate", stream, -1, zra::Errc::Stream, Z_STREAM_ERROR},
      {"estimate too large to reserve", stream, 1LL << 40, zra::Errc::OutOfMemory, 0},
  };
  for (const Case& c : cases) {
    try {
      InflateToBuffer(Bytes(c.input), c.input.size(), c.estimate);
      ADD_FAILURE() << c.what << ": no failure";
    } catch (const zra::Error& e) {
      EXPECT_EQ(e.code(), c.code) << c.what;
      EXPECT_EQ(e.zlibCode(), c.zlibCode) << c.what;
    }
  }
}

// Byte-aligned deflate blocks, neither final, that inflate to `length` zero bytes after
// any zero byte: repeated, they make a stream of any multiple of `length`.
std::string ZeroBlocks(std::size_t length) {
  z_stream z{};
  deflateInit2(&z, 9, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
  std::string zeros(length, '\0'), out(length / 100 + 4096, '\0');
  z.next_in = reinterpret_cast<Bytef*>(zeros.data());
  z.avail_in = static_cast<uInt>(zeros.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FULL_FLUSH);  // byte-aligned, and no match reaches back past it
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// A zlib stream of `chunks` times `chunkLength` zero bytes.
std::string ZeroBomb(std::size_t chunkLength, std::size_t chunks) {
  const std::string blocks = ZeroBlocks(chunkLength);
  std::string stream = "\x78\xDA";
  stream.reserve(blocks.size() * chunks + 16);
  for (std::size_t i = 0; i < chunks; ++i)
    stream += blocks;
  stream += std::string("\x03\x00", 2);  // the final block, empty
  // Adler-32 of n zero bytes: the first sum stays 1, the second gains 1 per byte.
  const std::uint64_t check = (chunkLength * chunks % 65521) << 16 | 1;
  for (int shift = 24; shift >= 0; shift -= 8)
    stream += static_cast<char>((check >> shift) & 0xFF);
  return stream;
}

// Every growth the output asks for, granted in full or only by its smallest step.
struct GrowthLog {
  bool smallestOnly = false;
  std::vector<std::pair<std::size_t, std::size_t>> asked;  // smallest, larger
  zra::OutputRoom Room() {
    return [this](std::size_t smallest, std::size_t larger) {
      asked.emplace_back(smallest, larger);
      return smallestOnly ? smallest : larger;
    };
  }
};

TEST(InflateToBuffer, OutputBeyondTheEstimateGrowsInFewSteps) {
  const std::string content(8 << 20, '\0');
  const std::string stream = ZeroBomb(1 << 20, 8);
  const std::size_t step = zra::InflateStep(stream.size());
  ASSERT_LT(step * 500, content.size()) << "single steps must be many";
  const auto size = static_cast<std::int64_t>(content.size());
  struct Case {
    const char* what;
    std::int64_t estimate;
    std::size_t mostGrowths;  // doubling from the first reservation, plus one short step
  } cases[] = {
      {"no estimate", 0, 12}, {"understated", 1000, 15},   {"understated by a byte", size - 1, 1},
      {"exact", size, 0},     {"overstated", 3 * size, 0},
  };
  for (const Case& c : cases) {
    GrowthLog log;
    const zra::Buffer out = InflateToBuffer(Bytes(stream), stream.size(), c.estimate, log.Room());
    EXPECT_TRUE(AsString(out) == content) << c.what;
    EXPECT_LE(log.asked.size(), c.mostGrowths) << c.what;
    for (const auto& [smallest, larger] : log.asked) {
      EXPECT_GE(larger, smallest) << c.what;
      EXPECT_LE(larger, static_cast<std::size_t>(zra::kMaxLength)) << c.what;
    }
  }
}

// Granted only one step at a time, the output grows as it always did: by exactly one
// step after each call that ends short, to the same bytes.
TEST(InflateToBuffer, GrowsBySingleStepsWhenNoMoreIsGranted) {
  const std::string content(1 << 19, '\0');
  const std::string stream = ZeroBomb(1 << 19, 1);
  const std::size_t step = zra::InflateStep(stream.size());
  GrowthLog log;
  log.smallestOnly = true;
  const zra::Buffer out = InflateToBuffer(Bytes(stream), stream.size(), 1000, log.Room());
  EXPECT_TRUE(AsString(out) == content);
  ASSERT_FALSE(log.asked.empty());
  for (std::size_t k = 0; k < log.asked.size(); ++k)
    EXPECT_EQ(log.asked[k].first, 1000 + (k + 1) * step) << k;
  EXPECT_EQ(log.asked.size(), (content.size() - 1000 + step - 1) / step);
}

TEST(InflateToBuffer, ARefusedGrowthFailsAsMemoryThatCantBeHad) {
  const std::string stream = ZeroBomb(1 << 20, 1);
  int calls = 0;
  const zra::OutputRoom refuseThird = [&](std::size_t smallest, std::size_t larger) {
    return ++calls < 3 ? larger : smallest - 1;
  };
  try {
    InflateToBuffer(Bytes(stream), stream.size(), 10, refuseThird);
    ADD_FAILURE() << "no failure";
  } catch (const zra::Error& e) {
    EXPECT_EQ(e.code(), zra::Errc::OutOfMemory);
  }
  EXPECT_EQ(calls, 3);
}

// Output reaching 2 GiB fails as a failed allocation, however it grows.
TEST(InflateToBuffer, ABombFailsAtTheTwoGiBLimit) {
  const std::string bomb = ZeroBomb(std::size_t{1} << 24, 129);  // 2 GiB + 16 MiB
  GrowthLog log;
  EXPECT_EQ(
      [&] {
        try {
          InflateToBuffer(Bytes(bomb), bomb.size(), 1, log.Room());
          return std::string("no failure");
        } catch (const zra::Error& f) {
          return std::string(f.what());
        }
      }(),
      "Out of memory");
  // The last growth reached the limit, one byte short of 2 GiB, and no further.
  ASSERT_FALSE(log.asked.empty());
  EXPECT_EQ(log.asked.back().second, static_cast<std::size_t>(zra::kMaxLength));
  EXPECT_LE(log.asked.size(), 40u);
}

#if !defined(__SANITIZE_ADDRESS__)
// In a child whose address space leaves `room` bytes beyond what it uses now, inflates
// `stream` and returns "ok: " and the output's length, or the failure's text.
std::string InflateWithAddressSpace(const std::string& stream, std::int64_t estimate,
                                    std::size_t room) {
  int fds[2];
  if (pipe(fds) != 0) return "no pipe";
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    std::string text;
    long pages = 0;
    FILE* statm = std::fopen("/proc/self/statm", "r");
    if (statm == nullptr || std::fscanf(statm, "%ld", &pages) != 1) _exit(2);
    std::fclose(statm);
    const rlim_t limit = static_cast<rlim_t>(pages) * sysconf(_SC_PAGESIZE) + room;
    const rlimit rl{limit, limit};
    if (setrlimit(RLIMIT_AS, &rl) != 0) _exit(2);
    try {
      text =
          "ok: " + std::to_string(InflateToBuffer(Bytes(stream), stream.size(), estimate).size());
    } catch (const zra::Error& f) {
      text = f.what();
    }
    if (write(fds[1], text.data(), text.size()) < 0) _exit(2);
    _exit(0);
  }
  close(fds[1]);
  std::string text;
  char buffer[256];
  for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) > 0;)
    text.append(buffer, static_cast<std::size_t>(n));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? text : "child failed";
}

// Where doubling the output can't be had but one more step can, the output still comes
// whole: it fails only where growing by single steps would.
TEST(InflateToBuffer, FallsBackToSingleStepsWhenMemoryIsShort) {
  constexpr std::size_t kMiB = 1 << 20;
  const std::string bomb = ZeroBomb(kMiB, 40);
  // Reserved at 36 MiB, the output asks to double to 72 MiB; the address space leaves
  // room for 56.
  const std::int64_t estimate = 36 * kMiB;
  EXPECT_EQ(InflateWithAddressSpace(bomb, estimate, 56 * kMiB), "ok: " + std::to_string(40 * kMiB));
  EXPECT_EQ(InflateWithAddressSpace(ZeroBomb(kMiB, 64), estimate, 56 * kMiB), "Out of memory");
}
#endif

TEST(IsStreamOfExactSize, OnlyAWholeSoundStreamOfThatSize) {
  using testing_support::ContentWithStreamLonger;
  using testing_support::Deflate;
  const std::string content = ContentWithStreamLonger(0, 3000, 1);
  const std::string stream = Deflate(content);
  std::string badCheck = stream;
  badCheck.back() = static_cast<char>(badCheck.back() ^ 0x01);
  const std::string shorter =
      Deflate(ContentWithStreamLonger(1, 3000, 2));  // content one byte short
  const std::string longer = Deflate(ContentWithStreamLonger(-1, 3000, 3));  // one byte long
  struct Case {
    const char* what;
    std::string input;
    std::size_t size;
    bool expected;
  } cases[] = {
      {"whole stream of that size", stream, content.size(), true},
      {"empty stream, size 0", Deflate(""), 0, true},
      {"checksum wrong", badCheck, content.size(), false},
      {"a byte after the end", stream + "x", content.size(), false},
      {"content one byte shorter", shorter, shorter.size(), false},
      {"content one byte longer", longer, longer.size(), false},
      {"cut short", stream.substr(0, stream.size() - 1), content.size(), false},
      {"preset dictionary", WithDictionary(), 21, false},
      {"starts like a stream", std::string("\x78\xDA") + content, content.size() + 2, false},
      {"not a zlib header", content, content.size(), false},
      {"nothing", "", 0, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(zra::IsStreamOfExactSize(Bytes(c.input), c.input.size(), c.size), c.expected)
        << c.what;
  }
}

TEST(ZlibText, MatchesTheFixedTable) {
  EXPECT_EQ(zra::ZlibText(2), "need dictionary");
  EXPECT_EQ(zra::ZlibText(-1), "file error");
  EXPECT_EQ(zra::ZlibText(-2), "stream error");
  EXPECT_EQ(zra::ZlibText(-3), "data error");
  EXPECT_EQ(zra::ZlibText(-4), "insufficient memory");
  EXPECT_EQ(zra::ZlibText(-5), "buffer error");
  EXPECT_EQ(zra::ZlibText(-6), "incompatible version");
}

}  // namespace
