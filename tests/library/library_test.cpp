// The library on its own: archives written and read in memory, damaged directories and
// payloads, a file system that fails on purpose, and reads from several threads.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "env_wrapper.h"
#include "files.h"
#include "test_envs.h"
#include "zra/codec.h"
#include "zra/env.h"
#include "zra/error.h"
#include "zra/folder.h"
#include "zra/format.h"
#include "zra/pack_ahead.h"
#include "zra/reader.h"
#include "zra/writer.h"

namespace zra {

using testing_support::FaultyEnv;
using testing_support::MemoryFileBytes;
using testing_support::PutMemoryFile;
namespace {

Bytes Text(std::string_view s) {
  return Bytes(s.begin(), s.end());
}

Bytes Pattern(std::size_t length, unsigned seed) {
  Bytes b(length);
  unsigned x = seed * 2654435761u + 1;
  for (std::size_t i = 0; i < length; ++i) {
    x = x * 1103515245u + 12345u;
    // Half noise, half runs: compressible, but not trivially.
    b[i] = static_cast<std::uint8_t>(i % 64 < 32 ? (x >> 16) : (i / 64));
  }
  return b;
}

// An archive put together field by field, for directories no writer would produce.
struct RawEntry {
  std::string name;
  std::int32_t kind = 18;
  std::int32_t offset = 0;
  std::int32_t size = 0;
  std::int32_t packedSize = 0;
};

Bytes RawArchive(const std::vector<RawEntry>& entries, const Bytes& data,
                 std::optional<std::uint32_t> count = std::nullopt) {
  ArchiveHeader h = MakeHeader(count.value_or(static_cast<std::uint32_t>(entries.size())));
  h.DataSize = static_cast<std::int32_t>(data.size());
  Bytes out;
  const HeaderBytes hb = EncodeHeader(h);
  out.insert(out.end(), hb.begin(), hb.end());
  for (const RawEntry& e : entries) {
    DirEntry d;
    d.Kind = e.kind;
    d.Offset = e.offset;
    d.Size = e.size;
    d.PackedSize = e.packedSize;
    std::memcpy(d.Name.data(), e.name.data(), e.name.size());
    const EntryBytes eb = EncodeEntry(d);
    out.insert(out.end(), eb.begin(), eb.end());
  }
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

// An archive of one entry whose payload is `payload`, with the sizes given.
Bytes OneEntry(const Bytes& payload, std::int32_t size) {
  return RawArchive({{"A.BMP", 18, 0, size, static_cast<std::int32_t>(payload.size())}}, payload);
}

Reader OpenBytes(Bytes bytes, Validation v = Validation::Strict) {
  auto env = NewMemoryEnv();
  PutMemoryFile(*env, "a.zra", std::move(bytes));
  return Reader::Open(*env, "a.zra", v);
}

TEST(LibraryRoundTrip, EntriesComeBackAsWritten) {
  auto env = NewMemoryEnv();
  PutMemoryFile(*env, "src/c.tga", Pattern(70000, 3));
  std::vector<NewEntry> entries;
  entries.push_back(NewEntry::FromBytes("a.bmp", 18, Pattern(100000, 1)));
  entries.push_back(NewEntry::FromBytes("empty.zmd", 17, {}));
  entries.push_back(NewEntry::FromFile("c.tga", 20, "src/c.tga"));
  entries.push_back(NewEntry::FromBytes("d.jpg", 22, Text("tiny")));
  const WriteResult written = WriteArchive(*env, "out.zra", entries, {}, 4);

  const Reader r = Reader::Open(*env, "out.zra");
  ASSERT_EQ(r.entries().size(), 4u);
  EXPECT_EQ(r.fileLength(), written.length);
  EXPECT_EQ(r.header().DataSize, written.header.DataSize);
  const char* names[] = {"A.BMP", "EMPTY.ZMD", "C.TGA", "D.JPG"};
  const std::int32_t kinds[] = {18, 17, 20, 22};
  const Bytes contents[] = {Pattern(100000, 1), {}, Pattern(70000, 3), Text("tiny")};
  std::int64_t offset = 0;
  for (std::size_t i = 0; i < 4; ++i) {
    const Entry& e = r.entry(i);
    EXPECT_EQ(e.storedName, names[i]);
    EXPECT_EQ(e.kind, kinds[i]);
    EXPECT_EQ(e.offset, offset);
    EXPECT_TRUE(e.inside);
    EXPECT_EQ(r.ReadContent(i), contents[i]) << names[i];
    EXPECT_TRUE(r.Check(i).ok) << r.Check(i).reason;
    offset += e.packedSize;
  }
  EXPECT_EQ(r.Find("c.tga"), 2u);
  EXPECT_EQ(r.Find("nothing.bmp"), std::nullopt);
}

TEST(LibraryRoundTrip, OneThreadAndManyWriteTheSameBytes) {
  std::vector<NewEntry> entries;
  for (unsigned i = 0; i < 40; ++i) {
    entries.push_back(
        NewEntry::FromBytes("f" + std::to_string(i) + ".dds", 55, Pattern(1000 + i * 3001, i)));
  }
  auto env = NewMemoryEnv();
  WriteArchive(*env, "one.zra", entries, {}, 1);
  WriteArchive(*env, "many.zra", entries, {}, 8);
  EXPECT_EQ(MemoryFileBytes(*env, "one.zra"), MemoryFileBytes(*env, "many.zra"));
}

TEST(LibraryRoundTrip, RawCopyKeepsThePayloadBytes) {
  auto env = NewMemoryEnv();
  WriteArchive(*env, "a.zra",
               {NewEntry::FromBytes("x.bmp", 18, Pattern(5000, 7)),
                NewEntry::FromBytes("y.bmp", 18, Pattern(9000, 8))});
  auto source = std::make_shared<const Reader>(Reader::Open(*env, "a.zra"));
  WriteArchive(*env, "b.zra", {NewEntry::FromArchive(source, 1), NewEntry::FromArchive(source, 0)});
  const Reader b = Reader::Open(*env, "b.zra");
  EXPECT_EQ(b.entry(0).storedName, "Y.BMP");
  EXPECT_EQ(b.ReadPayload(0), source->ReadPayload(1));
  EXPECT_EQ(b.ReadPayload(1), source->ReadPayload(0));
  EXPECT_EQ(b.ReadContent(0), Pattern(9000, 8));
}

TEST(LibraryRoundTrip, NamesAreUpperCasedCutAndShownAsUtf8) {
  auto env = NewMemoryEnv();
  const std::string longName(300, 'n');
  WriteArchive(*env, "a.zra",
               {NewEntry::FromBytes("\xE9t\xE9.bmp", 18, Text("x")),
                NewEntry::FromBytes(longName, 18, Text("y"))});
  const Reader r = Reader::Open(*env, "a.zra");
  EXPECT_EQ(r.entry(0).storedName, "\xE9T\xE9.BMP");  // only ASCII letters change case
  EXPECT_EQ(r.entry(0).name(), "\xC3\xA9T\xC3\xA9.BMP");
  EXPECT_EQ(r.entry(1).storedName, std::string(kMaxNameLength, 'N'));
}

TEST(LibraryRoundTrip, ContentGoesToASinkInPieces) {
  auto env = NewMemoryEnv();
  const Bytes content = Pattern(300000, 9);
  WriteArchive(*env, "a.zra", {NewEntry::FromBytes("a.bmp", 18, content)});
  const Reader r = Reader::Open(*env, "a.zra");
  Bytes got;
  int pieces = 0;
  r.ReadContent(0, [&](const std::uint8_t* p, std::size_t n) {
    got.insert(got.end(), p, p + n);
    ++pieces;
  });
  EXPECT_EQ(got, content);
  EXPECT_GT(pieces, 1);
}

// A byte source of the caller's own: the reader needs nothing but ReadAt and Size.
class SpanFile : public RandomAccessFile {
 public:
  explicit SpanFile(Bytes bytes) : bytes_(std::move(bytes)) {}
  std::int64_t Size() override { return static_cast<std::int64_t>(bytes_.size()); }
  void ReadAt(std::int64_t offset, void* buffer, std::size_t length) override {
    if (offset < 0 || static_cast<std::size_t>(offset) + length > bytes_.size()) {
      throw Error::FromFile(zra::FileErrc::EndOfFile, "");
    }
    std::memcpy(buffer, bytes_.data() + offset, length);
  }

 private:
  Bytes bytes_;
};

TEST(LibraryReader, ReadsFromAnyByteSourceAndFromManyThreads) {
  auto env = NewMemoryEnv();
  std::vector<NewEntry> entries;
  for (unsigned i = 0; i < 32; ++i) {
    entries.push_back(
        NewEntry::FromBytes("e" + std::to_string(i) + ".bmp", 18, Pattern(20000 + i * 100, i)));
  }
  WriteArchive(*env, "a.zra", entries);
  const Reader r = Reader::Open(std::make_unique<SpanFile>(MemoryFileBytes(*env, "a.zra")));
  std::vector<int> good(8, 0);
  std::vector<std::thread> threads;
  for (unsigned t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 4; ++round) {
        for (unsigned j = 0; j < 32; ++j) {
          const unsigned i = (j + t * 4) % 32;
          if (r.ReadContent(i) == Pattern(20000 + i * 100, i)) ++good[t];
        }
      }
    });
  }
  for (auto& t : threads)
    t.join();
  for (int g : good)
    EXPECT_EQ(g, 4 * 32);
}

// An empty payload is no read at all: a byte source may copy into the buffer it is
// given, and an empty payload has none (the sanitizers' build catches it).
TEST(LibraryReader, EmptyPayloadsAskTheByteSourceForNothing) {
  const Reader r = Reader::Open(std::make_unique<SpanFile>(
      RawArchive({{"A.BMP", 18, 0, 1, 1}, {"E.BMP", 18, 1, 0, 0}}, Text("a"))));
  EXPECT_EQ(r.ReadPayload(1), Bytes());
  EXPECT_EQ(r.ReadContent(1), Bytes());
  EXPECT_TRUE(r.Check(1).ok) << r.Check(1).reason;
  EXPECT_EQ(r.ReadContent(0), Text("a"));
}

TEST(LibraryReader, DamagedDirectoriesFailBeforeAnythingIsReserved) {
  const Bytes payload = Text("abcd");
  struct Case {
    const char* what;
    Bytes archive;
    Errc code;
  } cases[] = {
      {"shorter than a header", Bytes(10, 0), Errc::Directory},
      {"no magic",
       [] {
         Bytes b = RawArchive({}, {});
         b[0] = 'X';
         return b;
       }(),
       Errc::Directory},
      {"count past the file", RawArchive({}, {}, 1000), Errc::Directory},
      {"count past 2 GiB", RawArchive({}, {}, 0xFFFFFFFFu), Errc::Range},
      {"payload past the end", RawArchive({{"A.BMP", 18, 2, 4, 4}}, payload), Errc::Bounds},
      {"negative offset", RawArchive({{"A.BMP", 18, -1, 4, 4}}, payload), Errc::Bounds},
      {"negative packed size", RawArchive({{"A.BMP", 18, 0, 4, -4}}, payload), Errc::Bounds},
      {"negative size", RawArchive({{"A.BMP", 18, 0, -4, 4}}, payload), Errc::Bounds},
      {"empty name", RawArchive({{"", 18, 0, 4, 4}}, payload), Errc::Name},
      {"path in the name", RawArchive({{"..\\A.BMP", 18, 0, 4, 4}}, payload), Errc::Name},
      {"drive in the name", RawArchive({{"C:A.BMP", 18, 0, 4, 4}}, payload), Errc::Name},
      {"one payload for two entries",
       RawArchive({{"A.BMP", 18, 0, 4, 4}, {"B.BMP", 18, 0, 4, 4}}, payload), Errc::Bounds},
  };
  for (const Case& c : cases) {
    try {
      OpenBytes(c.archive);
      ADD_FAILURE() << c.what << ": opened";
    } catch (const Error& e) {
      EXPECT_EQ(e.code(), c.code) << c.what << ": " << e.what();
    }
  }
  // Without the strict checks the directory still opens, and Check tells what is wrong.
  const Reader r =
      OpenBytes(RawArchive({{"A.BMP", 18, 2, 4, 4}}, payload), Validation::DirectoryOnly);
  EXPECT_FALSE(r.entry(0).inside);
  EXPECT_EQ(r.Check(0).reason, "payload outside the file");
  EXPECT_THROW(r.ReadPayload(0), Error);
}

TEST(LibraryReader, MissingFileCarriesItsCodeAndPath) {
  auto env = NewMemoryEnv();
  try {
    Reader::Open(*env, "nowhere.zra");
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_EQ(e.code(), Errc::File);
    EXPECT_EQ(e.fileError(), zra::FileErrc::NoSuchFile);
    // Tested as the system's codes are.
    EXPECT_EQ(e.fileError(), std::errc::no_such_file_or_directory);
    EXPECT_STREQ(e.what(), "File not found");
    EXPECT_EQ(e.path(), "nowhere.zra");
  }
}

// A failure the system gave no code for is tested as the system's codes are, by the
// std::errc nearest it, yet stays apart from the system's own code of that name.
TEST(LibraryErrors, TheLibrarysFileCodesCompareToTheStandardConditions) {
  const struct {
    zra::FileErrc code;
    std::errc near;
  } cases[] = {
      {zra::FileErrc::EndOfFile, std::errc::io_error},
      {zra::FileErrc::DiskFull, std::errc::no_space_on_device},
      {zra::FileErrc::NoSuchFile, std::errc::no_such_file_or_directory},
      {zra::FileErrc::Refused, std::errc::permission_denied},
      {zra::FileErrc::NegativePosition, std::errc::invalid_argument},
      {zra::FileErrc::NegativeLength, std::errc::invalid_argument},
      {zra::FileErrc::Changed, std::errc::io_error},
  };
  std::vector<std::string> messages;
  for (const auto& c : cases) {
    const std::error_code code = c.code;
    SCOPED_TRACE(code.message());
    EXPECT_EQ(code.category(), zra::FileCategory());
    EXPECT_EQ(code, c.near);
    EXPECT_NE(code, std::make_error_code(c.near));
    const Error e = Error::FromFile(code, "a.zra");
    EXPECT_EQ(e.code(), Errc::File);
    EXPECT_EQ(e.fileError(), c.code);
    EXPECT_EQ(e.what(), code.message());
    messages.push_back(e.what());
  }
  std::sort(messages.begin(), messages.end());
  EXPECT_EQ(std::adjacent_find(messages.begin(), messages.end()), messages.end());
  // A failure of another kind has no file code.
  EXPECT_FALSE(Error::OutOfMemory().fileError());
}

// Payloads lie one after another; where one shares bytes with another's, both are
// marked, whatever the directory's order, and nothing else is.
TEST(LibraryReader, OverlappingPayloadsAreFoundAtOpen) {
  constexpr std::optional<std::size_t> no;
  struct Case {
    const char* what;
    std::vector<RawEntry> entries;  // over a data area of 100 bytes
    std::vector<std::optional<std::size_t>> overlaps;
  } cases[] = {
      {"back to back",
       {{"A.BMP", 18, 0, 10, 10}, {"B.BMP", 18, 10, 10, 10}, {"C.BMP", 18, 20, 80, 80}},
       {no, no, no}},
      {"one payload three times",
       {{"A.BMP", 18, 5, 10, 10}, {"B.BMP", 18, 5, 10, 10}, {"C.BMP", 18, 5, 10, 10}},
       {1, 0, 0}},
      {"one byte shared", {{"A.BMP", 18, 0, 11, 11}, {"B.BMP", 18, 10, 10, 10}}, {1, 0}},
      {"later in the directory, earlier in the file",
       {{"A.BMP", 18, 50, 10, 10}, {"B.BMP", 18, 0, 10, 10}, {"C.BMP", 18, 0, 55, 55}},
       {2, 2, 1}},
      {"two inside a long one",
       {{"A.BMP", 18, 0, 100, 100}, {"B.BMP", 18, 10, 5, 5}, {"C.BMP", 18, 90, 5, 5}},
       {1, 0, 0}},
      {"empty payloads overlap nothing",
       {{"A.BMP", 18, 0, 10, 10}, {"E.BMP", 18, 5, 0, 0}, {"F.BMP", 18, 0, 0, 0}},
       {no, no, no}},
      {"a payload outside the file overlaps nothing",
       {{"A.BMP", 18, 0, 10, 10}, {"FAR.BMP", 18, 5, 200, 200}},
       {no, no}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Bytes data = Pattern(100, 5);
    const Reader r = OpenBytes(RawArchive(c.entries, data), Validation::DirectoryOnly);
    std::size_t marked = 0;
    for (std::size_t i = 0; i < c.entries.size(); ++i) {
      EXPECT_EQ(r.entry(i).overlaps, c.overlaps[i]) << i;
      if (!c.overlaps[i]) continue;
      ++marked;
      EXPECT_EQ(r.Check(i).reason, "payload overlaps entry " + std::to_string(*c.overlaps[i]));
    }
    EXPECT_EQ(r.overlapping(), marked);
    if (marked > 0) {
      EXPECT_THROW(OpenBytes(RawArchive(c.entries, data)), Error);
    }
  }
}

// An overlapping payload is read only when the caller asks for it; checking one reads
// nothing, so thousands of entries on one payload cost nothing to test.
TEST(LibraryReader, OverlappingPayloadsAreReadOnlyWhenAllowed) {
  const Bytes content = Pattern(5000, 9);
  const Bytes stream = Compress(content.data(), content.size());
  const auto n = static_cast<std::int32_t>(stream.size());
  std::vector<RawEntry> entries(2000, RawEntry{"SAME.BMP", 18, 0, 5000, n});
  auto env = NewMemoryEnv();
  PutMemoryFile(*env, "a.zra", RawArchive(entries, stream));
  FaultyEnv counting(*env, 0, testing_support::AccessDenied());
  Reader r = Reader::Open(counting, "a.zra", Validation::DirectoryOnly);
  EXPECT_EQ(r.overlapping(), 2000u);
  const std::size_t opened = counting.operationCount();
  for (std::size_t i = 0; i < entries.size(); ++i)
    EXPECT_FALSE(r.Check(i).ok);
  try {
    r.ReadContent(7);
    ADD_FAILURE() << "read";
  } catch (const Error& e) {
    EXPECT_EQ(e.code(), Errc::Bounds);
    EXPECT_EQ(e.entry(), 7u);
    EXPECT_STREQ(e.what(), "payload overlaps entry 0");
  }
  EXPECT_THROW(r.ReadPayload(0), Error);
  EXPECT_EQ(counting.operationCount(), opened);
  r.AllowOverlapping(true);
  EXPECT_EQ(r.ReadContent(7), content);
  EXPECT_EQ(r.ReadPayload(0), stream);
  EXPECT_FALSE(r.Check(7).ok);
}

TEST(LibraryReader, DamagedStreamsAreToldApart) {
  const Bytes content = Pattern(4000, 4);
  const Bytes stream = Compress(content.data(), content.size());
  const auto size = static_cast<std::int32_t>(content.size());
  Bytes badChecksum = stream;
  badChecksum.back() ^= 1;
  Bytes trailing = stream;
  trailing.push_back(0);
  const Bytes cut(stream.begin(), stream.end() - 6);
  Bytes garbage = stream;
  garbage[2] = 0xFF;  // an invalid block type right after the header
  struct Case {
    const char* what;
    Bytes payload;
    std::int32_t size;
    Errc code;
  } cases[] = {
      {"checksum", badChecksum, size, Errc::Stream},
      {"bytes after the end", trailing, size, Errc::Stream},
      {"cut short", cut, size, Errc::Stream},
      {"not deflate data", garbage, size, Errc::Stream},
      {"longer than stated", stream, size - 1, Errc::Size},
      {"shorter than stated", stream, size + 1, Errc::Size},
  };
  for (const Case& c : cases) {
    const Reader r = OpenBytes(OneEntry(c.payload, c.size));
    try {
      r.ReadContent(0);
      ADD_FAILURE() << c.what << ": read";
    } catch (const Error& e) {
      EXPECT_EQ(e.code(), c.code) << c.what << ": " << e.what();
      EXPECT_EQ(e.entry(), 0u) << c.what;
    }
    const EntryVerdict verdict = r.Check(0);
    EXPECT_FALSE(verdict.ok) << c.what;
    EXPECT_EQ(verdict.code, c.code) << c.what;
  }
}

// A byte source whose disk fails under the payloads: the directory reads, no payload does.
class FailingPayloads : public SpanFile {
 public:
  using SpanFile::SpanFile;
  void ReadAt(std::int64_t offset, void* buffer, std::size_t length) override {
    if (offset >= zra::DataStart(1)) {
      throw Error::FromFile(std::error_code(EIO, std::system_category()), "");
    }
    SpanFile::ReadAt(offset, buffer, length);
  }
};

// What Check finds without reading, by its code; and an index past the last entry is
// the library's error, not the standard library's.
TEST(LibraryReader, CheckTellsTheDamageByCodeAndEntryPastTheEndRaises) {
  const Bytes data = Text("abcdefgh");
  const Reader r = OpenBytes(RawArchive({{"SOUND.BMP", 18, 0, 4, 4},
                                         {"OUT.BMP", 18, 6, 4, 4},
                                         {"OVER.BMP", 18, 2, 4, 4},
                                         {"MINUS.BMP", 18, 8, -1, 0},
                                         {"..", 18, 8, 0, 0}},
                                        data),
                             Validation::DirectoryOnly);
  struct Case {
    std::size_t index;
    bool ok;
    Errc code;
  } cases[] = {
      {0, false, Errc::Bounds},  // overlapped by OVER.BMP
      {1, false, Errc::Bounds},  // runs past the end
      {2, false, Errc::Bounds}, {3, false, Errc::Size}, {4, false, Errc::Name},
  };
  for (const Case& c : cases) {
    const EntryVerdict v = r.Check(c.index);
    EXPECT_EQ(v.ok, c.ok) << c.index;
    EXPECT_EQ(v.code, c.code) << c.index << ": " << v.reason;
    EXPECT_FALSE(v.reason.empty()) << c.index;
  }
  for (const std::function<void()>& past : std::initializer_list<std::function<void()>>{
           [&] { (void)r.entry(5); }, [&] { (void)r.ReadPayload(5); },
           [&] { (void)r.ReadContent(99); }, [&] { (void)r.Check(5); }}) {
    try {
      past();
      ADD_FAILURE() << "no error";
    } catch (const Error& e) {
      EXPECT_EQ(e.code(), Errc::NotFound) << e.what();
    }
  }
  EXPECT_TRUE(OpenBytes(OneEntry(Text("abcd"), 4)).Check(0).ok);
  // A read that fails is the file's failure, told by the system's code, not damage.
  const Reader failing = Reader::Open(std::make_unique<FailingPayloads>(OneEntry(Text("abcd"), 4)));
  const EntryVerdict v = failing.Check(0);
  EXPECT_FALSE(v.ok);
  EXPECT_EQ(v.code, Errc::File);
  EXPECT_EQ(v.fileError, std::error_code(EIO, std::system_category())) << v.reason;
  EXPECT_EQ(v.reason, std::error_code(EIO, std::system_category()).message());
  EXPECT_FALSE(r.Check(1).fileError);
}

// Content whose level-9 stream is exactly as long as itself: noise then zeros, with the
// share of noise searched until the lengths meet.
Bytes ContentAsLongAsItsStream() {
  constexpr std::size_t n = 3000;
  for (std::size_t noise = n; noise > n - 400; --noise) {
    Bytes candidate = Pattern(n, 11);
    unsigned x = 99;
    for (std::size_t i = 0; i < n; ++i) {
      x = x * 1103515245u + 12345u;
      candidate[i] = i < noise ? static_cast<std::uint8_t>(x >> 16) : 0;
    }
    if (Compress(candidate.data(), candidate.size()).size() == n) return candidate;
  }
  return {};
}

TEST(LibraryCodec, AStreamAsLongAsItsContentIsStoredAsTheContent) {
  const Bytes content = ContentAsLongAsItsStream();
  ASSERT_FALSE(content.empty());
  const PackedPayload p = PackContent(content.data(), content.size());
  EXPECT_EQ(p.payload, content);
  EXPECT_EQ(p.size, p.packedSize);
  auto env = NewMemoryEnv();
  WriteArchive(*env, "a.zra", {NewEntry::FromBytes("a.jpg", 22, content)});
  EXPECT_EQ(Reader::Open(*env, "a.zra").ReadContent(0), content);
}

// An older packer stored such a stream in place of its content: readers inflate it, but
// only a payload that is truly one complete stream of exactly that size.
TEST(LibraryReader, AStoredPayloadIsInflatedOnlyWhenItIsAnExactStream) {
  auto stored = [](const Bytes& payload) {
    return OneEntry(payload, static_cast<std::int32_t>(payload.size()));
  };
  const Bytes content = ContentAsLongAsItsStream();
  ASSERT_FALSE(content.empty());
  const Bytes exactStream = Compress(content.data(), content.size());
  EXPECT_EQ(OpenBytes(stored(exactStream)).ReadContent(0), content);

  Bytes badChecksum = exactStream;
  badChecksum.back() ^= 1;
  Bytes trailing(exactStream.begin(), exactStream.end() - 1);  // a byte cut, one added
  trailing.push_back(0);
  const Bytes other = Pattern(3000, 5);
  const Bytes shorterContent = Compress(other.data(), other.size());  // inflates to more
  const Bytes zlibLike = {0x78, 0xDA, 1, 2, 3, 4};
  for (const Bytes& payload : {badChecksum, trailing, shorterContent, zlibLike}) {
    EXPECT_EQ(OpenBytes(stored(payload)).ReadContent(0), payload);
  }
}

TEST(LibraryCodec, IsStreamOfExactSizeNearMisses) {
  const Bytes content = Pattern(2500, 6);
  const Bytes stream = Compress(content.data(), content.size());
  Bytes badChecksum = stream;
  badChecksum.back() ^= 0x80;
  Bytes trailing = stream;
  trailing.push_back(7);
  const std::uint64_t n = content.size();
  EXPECT_TRUE(IsStreamOfExactSize(stream.data(), stream.size(), n));
  EXPECT_FALSE(IsStreamOfExactSize(stream.data(), stream.size(), n - 1));
  EXPECT_FALSE(IsStreamOfExactSize(stream.data(), stream.size(), n + 1));
  EXPECT_FALSE(IsStreamOfExactSize(badChecksum.data(), badChecksum.size(), n));
  EXPECT_FALSE(IsStreamOfExactSize(trailing.data(), trailing.size(), n));
  EXPECT_FALSE(IsStreamOfExactSize(stream.data(), stream.size() - 1, n));
}

TEST(LibraryCodec, PackContentStoresWhatWouldNotShrinkToADifferentLength) {
  const Bytes content = Pattern(10000, 2);
  const PackedPayload p = PackContent(content.data(), content.size());
  EXPECT_EQ(p.size, 10000);
  EXPECT_EQ(p.packedSize, static_cast<std::int32_t>(p.payload.size()));
  EXPECT_NE(p.size, p.packedSize);
  EXPECT_TRUE(StreamReadsAsStored(100, 100));
  EXPECT_FALSE(StreamReadsAsStored(100, 111));
}

// Every file operation of a write may fail; whichever does, the old archive stays as it
// was and nothing is left beside it.
TEST(LibraryWriter, AFailureAtAnyStepLeavesTheOldArchiveAlone) {
  auto base = NewMemoryEnv();
  PutMemoryFile(*base, "dir/old.zra", Text("the old archive"));
  PutMemoryFile(*base, "dir/src/b.bmp", Pattern(40000, 1));
  PutMemoryFile(*base, "dir/src/c.dds", Pattern(60000, 2));
  const std::vector<NewEntry> entries = {
      NewEntry::FromFile("b.bmp", 18, "dir/src/b.bmp"),
      NewEntry::FromFile("c.dds", 55, "dir/src/c.dds"),
  };
  std::size_t operations = 0;
  {
    auto copy = NewMemoryEnv();
    PutMemoryFile(*copy, "dir/src/b.bmp", Pattern(40000, 1));
    PutMemoryFile(*copy, "dir/src/c.dds", Pattern(60000, 2));
    FaultyEnv counting(*copy, 0, testing_support::AccessDenied());
    WriteArchive(counting, "dir/old.zra", entries, {}, 1);
    operations = counting.operationCount();
  }
  ASSERT_GT(operations, 4u);
  for (std::size_t k = 1; k <= operations; ++k) {
    FaultyEnv faulty(*base, k, testing_support::NoSpace());
    EXPECT_THROW(WriteArchive(faulty, "dir/old.zra", entries, {}, 2), Error) << k;
    EXPECT_EQ(MemoryFileBytes(*base, "dir/old.zra"), Text("the old archive")) << k;
    std::vector<std::string> names;
    for (const FolderItem& item : base->ListFolder("dir"))
      names.push_back(item.name);
    EXPECT_EQ(names, std::vector<std::string>({"old.zra"})) << k;
  }
  WriteArchive(*base, "dir/old.zra", entries);
  EXPECT_EQ(Reader::Open(*base, "dir/old.zra").ReadContent(1), Pattern(60000, 2));
}

TEST(LibraryWriter, AMissingSourceIsReportedForItsEntry) {
  auto env = NewMemoryEnv();
  try {
    WriteArchive(*env, "a.zra",
                 {NewEntry::FromBytes("a.bmp", 18, Text("x")),
                  NewEntry::FromFile("gone.bmp", 18, "gone.bmp")});
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_EQ(e.code(), Errc::File);
    EXPECT_EQ(e.fileError(), zra::FileErrc::NoSuchFile);
    EXPECT_EQ(e.entry(), 1u);
  }
  bool found = true;
  MemoryFileBytes(*env, "a.zra", &found);
  EXPECT_FALSE(found);
}

// A file handed to the engine, counting what is asked of it beyond writing.
class HandedFile : public WritableFile {
 public:
  explicit HandedFile(std::unique_ptr<WritableFile> file) : file_(std::move(file)) {}
  void Append(const void* data, std::size_t length) override { file_->Append(data, length); }
  void WriteAt(std::int64_t offset, const void* data, std::size_t length) override {
    file_->WriteAt(offset, data, length);
  }
  void AppendFrom(RandomAccessFile& from, std::int64_t offset, std::int64_t length) override {
    file_->AppendFrom(from, offset, length);
  }
  void Sync() override { ++syncs; }
  void Close() override {
    ++closes;
    file_->Close();
  }
  int syncs = 0;
  int closes = 0;

 private:
  std::unique_ptr<WritableFile> file_;
};

// The engine writes the bytes the path's policy writes, into the file it is handed,
// and leaves syncing, closing and naming it to its caller; a failure leaves the file
// as far as it was written, for the caller to deal with.
TEST(LibraryWriter, TheEngineWritesIntoAHandedFileWhatThePolicyWrites) {
  auto env = NewMemoryEnv();
  PutMemoryFile(*env, "src/b.dds", Pattern(70000, 3));
  WriteArchive(*env, "old.zra", {NewEntry::FromBytes("x.tga", 20, Pattern(3000, 4))});
  auto old = std::make_shared<const Reader>(Reader::Open(*env, "old.zra"));
  const std::vector<NewEntry> entries = {
      NewEntry::FromBytes("a.bmp", 18, Pattern(20000, 5)),
      NewEntry::FromFile("b.dds", 55, "src/b.dds"),
      NewEntry::FromArchive(old, 0),
  };
  WriteArchive(*env, "policy.zra", entries, {}, 2);

  HandedFile handed(env->Create("handed.zra"));
  const WriteResult written = WriteArchiveTo(*env, handed, entries, {}, 2);
  EXPECT_EQ(handed.syncs, 0);
  EXPECT_EQ(handed.closes, 0);
  handed.Close();
  const Bytes bytes = MemoryFileBytes(*env, "handed.zra");
  EXPECT_EQ(bytes, MemoryFileBytes(*env, "policy.zra"));
  EXPECT_EQ(written.length, static_cast<std::int64_t>(bytes.size()));
  EXPECT_EQ(written.copied, (std::vector<bool>{false, false, true}));

  HandedFile failing(env->Create("failing.zra"));
  try {
    WriteArchiveTo(*env, failing,
                   {NewEntry::FromBytes("a.bmp", 18, Text("a")),
                    NewEntry::FromFile("gone.bmp", 18, "src/gone.bmp")},
                   {}, 1);
    ADD_FAILURE() << "written";
  } catch (const Error& e) {
    EXPECT_EQ(e.fileError(), zra::FileErrc::NoSuchFile);
    EXPECT_EQ(e.entry(), 1u);
  }
  EXPECT_EQ(failing.closes, 0);
  failing.Close();
  // The front with names and kinds only, and the payload of the entry before.
  const Bytes left = MemoryFileBytes(*env, "failing.zra");
  ASSERT_GT(left.size(), static_cast<std::size_t>(DataStart(2)));
  EXPECT_EQ(DecodeHeader(left.data()).DataSize, 0);
  EXPECT_EQ(DecodeEntry(left.data() + kHeaderSize).PackedSize, 0);
}

// A name no file may have is refused before anything is written, since no reader
// would take the archive whole; whatever source the entry has.
TEST(LibraryWriter, NamesNoFileMayHaveAreRefusedBeforeWriting) {
  auto env = NewMemoryEnv();
  WriteArchive(*env, "dir/src.zra", {NewEntry::FromBytes("a.bmp", 18, Text("a"))});
  auto source = std::make_shared<const Reader>(Reader::Open(*env, "dir/src.zra"));
  const std::string names[] = {
      "", "../x.bmp", "a\\b.bmp", "c:x.bmp", "..", "sub/x.bmp", std::string("x.bmp\0.dds", 10)};
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    std::vector<NewEntry> entries;
    entries.push_back(NewEntry::FromBytes("good.bmp", 18, Text("g")));
    entries.push_back(NewEntry::FromArchive(source, 0));
    entries.back().name = name;
    try {
      WriteArchive(*env, "dir/out.zra", entries);
      ADD_FAILURE() << "written";
    } catch (const Error& e) {
      EXPECT_EQ(e.code(), Errc::Name);
      EXPECT_EQ(e.entry(), 1u);
      EXPECT_EQ(std::string(e.what()), "entry 1: " + NameRefusal(name));
    }
    std::vector<std::string> left;
    for (const FolderItem& item : env->ListFolder("dir"))
      left.push_back(item.name);
    EXPECT_EQ(left, std::vector<std::string>{"src.zra"});
  }
}

// The name checked is the one stored, under the rules asked for: what a test of the
// archive on that system would call damaged is never written.
TEST(LibraryWriter, NamesAreCheckedAsStoredUnderTheRulesAsked) {
  struct Case {
    std::string name;
    NameRules rules;
    bool refused;
  };
  const std::string cut(kMaxNameLength, 'a');
  const Case cases[] = {
      {"con.bmp", NameRules::Portable, false},
      {"con.bmp", NameRules::Windows, true},
      {"road.bmp.", NameRules::Windows, true},
      {"what?.bmp", NameRules::Windows, true},
      {"road.bmp", NameRules::Windows, false},
      // What lies past the cut is never stored.
      {cut + "/x", NameRules::Portable, false},
      {cut.substr(1) + "./", NameRules::Windows, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto env = NewMemoryEnv();
    WriteOptions options;
    options.nameRules = c.rules;
    try {
      WriteArchive(*env, "out.zra", {NewEntry::FromBytes(c.name, 18, Text("x"))}, options);
      EXPECT_FALSE(c.refused) << "written";
      const Reader r = Reader::Open(*env, "out.zra");
      EXPECT_EQ(NameRefusal(r.entry(0).storedName, c.rules), "");
    } catch (const Error& e) {
      EXPECT_TRUE(c.refused) << e.what();
      EXPECT_EQ(e.code(), Errc::Name);
    }
  }
}

// The removal a signal handler makes takes the system Env's temporary files still being
// written, and never a name they had once they were renamed or removed, which someone
// else may hold by then.
TEST(LibraryWriter, TemporariesInFlightAreRemovedAndNoOthers) {
  testing_support::TempDir dir;
  Env& env = Env::Default();
  const std::string target = dir / "a.zra";
  testing_support::WriteFile(target, "old");
  auto write = [&](std::string& tempPath) {
    std::unique_ptr<WritableFile> file = env.CreateTemporary(target, tempPath);
    file->Append("new", 3);
    file->Close();
  };

  std::string inFlight;
  write(inFlight);
  std::string renamed;
  write(renamed);
  env.Rename(renamed, target);
  testing_support::WriteFile(renamed, "another file under the name");
  std::string removed;
  write(removed);
  env.Remove(removed);
  testing_support::WriteFile(removed, "another file under the name");

  RemoveTemporariesInFlight();
  EXPECT_FALSE(testing_support::Exists(inFlight));
  EXPECT_EQ(testing_support::ReadFile(target), "new");
  EXPECT_TRUE(testing_support::Exists(renamed));
  EXPECT_TRUE(testing_support::Exists(removed));
  EXPECT_FALSE(env.Remove(inFlight));
}

// The system Env's collation in the locale `locale` (LC_ALL), which it reads once.
std::unique_ptr<Env> SystemEnvIn(const char* locale) {
  const char* inherited = std::getenv("LC_ALL");
  const std::string kept = inherited != nullptr ? inherited : "";
  setenv("LC_ALL", locale, 1);
  auto env = NewSystemEnv({});
  if (inherited != nullptr) {
    setenv("LC_ALL", kept.c_str(), 1);
  } else {
    unsetenv("LC_ALL");
  }
  return env;
}

TEST(LibraryCollation, CLocaleOrdersFoldedBytesThenExactBytes) {
  auto env = SystemEnvIn("C");
  auto before = [&](const char* a, const char* b) { return env->CompareNames(a, b) < 0; };
  EXPECT_TRUE(before("a.bmp", "B.bmp"));   // case ignored
  EXPECT_TRUE(before("_x.bmp", "a.bmp"));  // '_' sorts before the letters
  EXPECT_TRUE(before("A.bmp", "a.bmp"));   // equal when folded: the bytes decide
  EXPECT_FALSE(before("a.bmp", "A.bmp"));
  EXPECT_EQ(env->CompareNames("same", "same"), 0);
  EXPECT_TRUE(before("z.bmp", "\xC3\xA9.bmp"));  // non-ASCII after ASCII in the C locale
}

TEST(LibraryCollation, UserLocaleFoldsLettersBeyondAscii) {
  auto env = SystemEnvIn("C.UTF-8");
  // E acute upper and lower case fold alike, so the letters after them decide; by the
  // bytes alone the upper-case one would sort first.
  EXPECT_GT(env->CompareNames("\xC3\x89x",
                              "\xC3\xA9"
                              "a"),
            0);
  EXPECT_LT(env->CompareNames("\xC3\x89", "\xC3\xA9"), 0);  // then by bytes
}

// The system Env sorts by weighing each name once; the order must be its comparison's,
// in the C locale and in a UTF-8 one.
TEST(LibraryCollation, SortNamesGivesTheOrderOfCompareNames) {
  const std::vector<std::string> names = {"b.bmp",
                                          "A.bmp",
                                          "a.bmp",
                                          "_x.bmp",
                                          "a_b.bmp",
                                          "ab.bmp",
                                          "a-b.bmp",
                                          "10.bmp",
                                          "9.bmp",
                                          "\xC3\xA9t\xC3\xA9.bmp",
                                          "\xC3\x89T\xC3\x89.bmp",
                                          "zed.bmp",
                                          "a\xE9z.bmp",
                                          "",
                                          "a"};
  for (const char* locale : {"C", "C.UTF-8"}) {
    SCOPED_TRACE(locale);
    auto env = SystemEnvIn(locale);
    std::vector<std::string> sorted = names;
    SortNames(*env, sorted);
    std::vector<std::string> expected = names;
    std::sort(expected.begin(), expected.end(), [&](const std::string& a, const std::string& b) {
      return env->CompareNames(a, b) < 0;
    });
    EXPECT_EQ(sorted, expected);
  }
}

TEST(LibraryFolder, ScanTakesTheSevenPatternsInGroupOrder) {
  auto env = NewMemoryEnv();
  for (const char* name :
       {"b.dds", "a.DDS", "z.bmp", "m.mag", "k.anm", "x.txt", "q.jpg", "t.tga", "w.zmd", "noext"}) {
    PutMemoryFile(*env, std::string("f/") + name, Text(name));
  }
  std::vector<std::string> got;
  for (const FolderFile& f : ScanFolder(*env, "f"))
    got.push_back(f.storedName);
  EXPECT_EQ(got, std::vector<std::string>(
                     {"Z.BMP", "W.ZMD", "T.TGA", "K.ANM", "M.MAG", "Q.JPG", "A.DDS", "B.DDS"}));
}

// The system's folder as ZraPack takes it: by the extension, ASCII case ignored, files
// and links to files only, each by its path in the folder.
TEST(LibraryFolder, ScanOfASystemFolderKeepsFilesAndLinksToThemByExtension) {
  testing_support::TempDir dir;
  const std::string src = dir / "src";
  testing_support::MakeDir(src);
  for (const char* name : {"a.bmp", "B.BMP", ".hidden.bmp", ".bmp", "c.Bmp", "d.bmpx", "ebmp",
                           "walk.MAG", "x.mag.bmp"}) {
    testing_support::WriteFile(src + "/" + name, "x");
  }
  testing_support::MakeDir(src + "/folder.bmp");
  ASSERT_EQ(symlink("a.bmp", (src + "/link.bmp").c_str()), 0);
  ASSERT_EQ(symlink("nowhere", (src + "/dangling.bmp").c_str()), 0);
  ASSERT_EQ(symlink("folder.bmp", (src + "/linked_folder.mag").c_str()), 0);
  ASSERT_EQ(mkfifo((src + "/pipe.bmp").c_str(), 0600), 0);
  std::vector<std::string> bmp, mag;
  for (const FolderFile& f : ScanFolder(Env::Default(), src)) {
    EXPECT_EQ(f.path, src + "/" + f.foundName);
    (f.group == 0 ? bmp : mag).push_back(f.foundName);
    EXPECT_TRUE(f.group == 0 || f.group == 3) << f.foundName;
  }
  std::sort(bmp.begin(), bmp.end());
  EXPECT_EQ(bmp, (std::vector<std::string>{".bmp", ".hidden.bmp", "B.BMP", "a.bmp", "c.Bmp",
                                           "link.bmp", "x.mag.bmp"}));
  EXPECT_EQ(mag, (std::vector<std::string>{"walk.MAG"}));
}

// Where names have 8.3 aliases (Windows), a file is found by either, under every pattern
// that finds it, as a search per pattern lists it; it keeps its long name.
TEST(LibraryFolder, ScanFindsFilesByTheirShortNamesToo) {
  class WithAliases : public testing_support::EnvWrapper {
   public:
    explicit WithAliases(Env& base) : EnvWrapper(base) {}
    std::vector<FolderItem> ListFolder(const std::string& path) override {
      std::vector<FolderItem> items = EnvWrapper::ListFolder(path);
      for (FolderItem& item : items) {
        if (item.name == "picture.bmpx") item.shortName = "PICTUR~1.BMP";
        if (item.name == "long name.dds") item.shortName = "LONGNA~1.DDS";
        if (item.name == "walk.anm") item.shortName = "WALK.MAG";  // set by hand
        if (item.name == "x.bmp") item.shortName = "X.DDS";        // set by hand
        if (item.name == "notes.txt") item.shortName = "NOTES~1.TXT";
      }
      return items;
    }
  };
  auto memory = NewMemoryEnv();
  WithAliases env(*memory);
  for (const char* name :
       {"picture.bmpx", "long name.dds", "walk.anm", "x.bmp", "notes.txt", "plain.tga"}) {
    PutMemoryFile(env, std::string("f/") + name, Text(name));
  }
  std::vector<std::string> got;
  for (const FolderFile& f : ScanFolder(env, "f")) {
    EXPECT_EQ(f.path, "f/" + f.foundName);
    got.push_back(f.storedName + " " + std::to_string(f.group));
  }
  EXPECT_EQ(got, (std::vector<std::string>{"PICTURE.BMPX 0", "X.BMP 0", "PLAIN.TGA 2", "WALK.ANM 3",
                                           "WALK.ANM 3", "LONG NAME.DDS 5", "X.BMP 5"}));
  EXPECT_EQ(GroupOfName("picture.bmpx", "PICTUR~1.BMP"), 0u);
  EXPECT_EQ(GroupOfName("picture.bmpx"), std::nullopt);
  EXPECT_EQ(GroupOfName("notes.txt", "NOTES~1.TXT"), std::nullopt);
}

// A path read from within a folder, as a program that entered it would read it.
TEST(LibraryFolder, PathsFromAFolderJoinUnlessTheyStandAlone) {
  struct Case {
    std::string folder, path, from;
  } cases[] = {
      {"src", "src.ZRA", "src/src.ZRA"},
      {"src/", "src/.ZRA", "src/src/.ZRA"},
      {"/data/tex", "/data/tex.ZRA", "/data/tex.ZRA"},
      {"", "x.zra", "x.zra"},
  };
  auto memory = NewMemoryEnv();
  for (Env* env : {&Env::Default(), memory.get()}) {
    for (const Case& c : cases)
      EXPECT_EQ(env->PathFrom(c.folder, c.path), c.from) << c.folder << " " << c.path;
  }
}

// Made absolute against the current folder by the text alone; a trailing delimiter stays.
TEST(LibraryFolder, FullPathsAreExpandedLexically) {
  char buf[4096];
  ASSERT_NE(getcwd(buf, sizeof buf), nullptr);
  const std::string cwd = buf;
  struct Case {
    std::string in, out;
  } cases[] = {
      {"x.zra", cwd + "/x.zra"}, {"./a//b/../x.zra", cwd + "/a/x.zra"},
      {"out/", cwd + "/out/"},   {"/data/textures/", "/data/textures/"},
      {"/../../x", "/x"},        {"/", "/"},
      {"/a/./b/.", "/a/b"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(Env::Default().FullPath(c.in), c.out) << c.in;
}

TEST(LibraryFolder, PathsSplitIntoFolderAndName) {
  struct Case {
    std::string path, name;
  } cases[] = {
      {"/game/cars.zra", "cars.zra"},
      {"cars.zra", "cars.zra"},
      {"/game/", ""},
      {"", ""},
  };
  auto memory = NewMemoryEnv();
  for (Env* env : {&Env::Default(), memory.get()}) {
    for (const Case& c : cases)
      EXPECT_EQ(env->NameInPath(c.path), c.name) << c.path;
  }
}

// What entering a folder would answer, asked without entering it.
TEST(LibraryFolder, OnlyAFolderReachedCanBeEntered) {
  testing_support::TempDir dir;
  testing_support::MakeDir(dir / "folder");
  testing_support::WriteFile(dir / "file", "x");
  ASSERT_EQ(symlink("folder", (dir / "to_folder").c_str()), 0);
  ASSERT_EQ(symlink("file", (dir / "to_file").c_str()), 0);
  ASSERT_EQ(symlink("nowhere", (dir / "dangling").c_str()), 0);
  struct Case {
    std::string name;
    bool enters;
  } cases[] = {
      {"folder", true},   {"to_folder", true},   {"folder/", true},
      {"file", false},    {"to_file", false},    {"dangling", false},
      {"missing", false}, {"file/inner", false}, {"folder/../folder", true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(Env::Default().CanEnterFolder(dir / c.name), c.enters) << c.name;
}

TEST(LibraryFormat, HeaderAndEntryRoundTrip) {
  DirEntry d;
  d.Kind = 55;
  d.Offset = 0x01020304;
  d.Size = 7;
  d.PackedSize = -1;
  d.Name = MakeNameField("abc.dds");
  const EntryBytes b = EncodeEntry(d);
  EXPECT_EQ(b[4], 0x04);  // little-endian
  const DirEntry back = DecodeEntry(b.data());
  EXPECT_EQ(back.Offset, d.Offset);
  EXPECT_EQ(back.PackedSize, -1);
  EXPECT_EQ(NameText(back), "ABC.DDS");
  const HeaderBytes hb = EncodeHeader(MakeHeader(3));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(hb.data()), 11), "TAVRINMAS10");
  EXPECT_EQ(DecodeHeader(hb.data()).EntryCount, 3u);
  EXPECT_EQ(KindLabel(31), "anm/mag");
  EXPECT_EQ(GroupOfName("x.JPG"), 4u);
  EXPECT_EQ(GroupOfName("x.jpeg"), std::nullopt);
}

}  // namespace
}  // namespace zra
