// The reading commands of zra, run as a user runs them: the real program on archives
// built field by field, standard output compared as exact bytes (long transcripts with
// the files in golden/), standard error, the exit status and the files left behind.
// The Linux build, or zra.exe under Wine when the Windows programs are tested (ctest
// --preset windows).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "archive_builder.h"
#include "cli.h"
#include "env_wrapper.h"
#include "files.h"
#include "output.h"
#include "process.h"
#include "target.h"
#include "transcript.h"
#include "zra/env.h"
#include "zra_in_process.h"

namespace {

using testing_support::ArchiveBuilder;
using testing_support::Deflate;
using testing_support::ListDir;
using testing_support::MakeDir;
using testing_support::RawEntry;
using testing_support::ReadFile;
using testing_support::RunResult;
using testing_support::SampleBytes;
using testing_support::TempDir;
using testing_support::WriteFile;

// Text with the Linux line ends, whichever zra wrote it; what cat writes is bytes and
// keeps its own.
RunResult Zra(const std::vector<std::string>& args, const std::string& cwd, int processors = 0) {
  testing_support::RunOptions options;
  options.processors = processors;
  options.timeoutSeconds = 120;
  RunResult r = testing_support::Run(ZRA_BIN, args, cwd, options);
  // What cat prints is an entry's content, where a carriage return is data: converting it would
  // make the comparison with the expected bytes meaningless. Help text is text for cat too, so
  // `cat --help` is converted like the rest. The emptiness test must come first, as the exit
  // status table runs zra with no arguments at all and args[0] would then not exist.
  const bool bytes = !args.empty() && args[0] == "cat" &&
                     std::find(args.begin(), args.end(), "--help") == args.end();
  if (!bytes) r.out = testing_support::LinuxLineEnds(r.out);
  r.err = testing_support::LinuxLineEnds(r.err);
  return r;
}

// Compares `actual` with the transcript golden/NAME; ZRA_UPDATE_GOLDEN=1 rewrites it.
void ExpectGolden(const std::string& name, const std::string& actual) {
  // EXPECT_TRUE rather than an assertion that ends the test, so a loop over several transcripts
  // reports each one that differs in a single run.
  EXPECT_TRUE(testing_support::MatchesGoldenFile(actual, std::string(GOLDEN_DIR) + "/" + name));
}

// The archive the transcripts show: every kind, a stored entry, an empty one, a kind no
// pattern gives, a Windows-1252 letter and two of the five bytes Windows-1252 leaves
// undefined (0x81 and 0x8D, shown as U+0081 and U+008D).
std::string ShowcaseArchive() {
  // The order of these entries is part of the expected output: the transcripts show it and
  // ListNullSeparated spells the same eight names out in UTF-8. An entry added, moved or renamed
  // here means changing that list and the golden files together.
  ArchiveBuilder b;
  b.Add("ROAD.BMP", std::string(900, 'r') + "oad", true, 18);
  b.Add("WHEEL.ZMD", "wheel model, wheel model, wheel model", true, 17);
  b.Add("CAF\xC9.TGA", "caf\xE9 sign", true, 20);
  b.Add("EMPTY.ANM", "", true, 31);
  b.Add("\x81ODD\x8D.MAG", "odd bytes", false, 31);
  b.Add("LOGO.JPG", "stored as it is", false, 22);
  b.Add("SKY.DDS", std::string(300, 's'), true, 55);
  b.Add("NOTES.TXT", "a kind of its own", true, 99);
  return b.Build();
}

// --- Transcripts -------------------------------------------------------------------

// A DDS file of `side` x `side` pixels in DXT1 with every mip level, its blocks zero.
std::string Dxt1(std::uint32_t side) {
  // Counts the levels and adds up their sizes, each level being at least one block of 4 x 4 pixels
  // in 8 bytes. A side of 16 gives 4 x 4, 2 x 2, 1, 1 and 1 blocks for the sides 16, 8, 4, 2 and
  // 1: 128 + 32 + 8 + 8 + 8 = 184 bytes in 5 levels. Without the minimum of one, the sides 2 and 1
  // would add nothing and the data would end short of what the header states.
  std::uint32_t mips = 0;
  std::size_t data = 0;
  for (std::uint32_t s = side; s > 0; s /= 2, ++mips) {
    const std::size_t blocks = std::max<std::uint32_t>(1, s / 4);
    data += blocks * blocks * 8;
  }
  std::string head(128, '\0');
  // Writes four bytes, the lowest first, whatever the byte order of the machine. Offsets count
  // from the start of the file, the four bytes of "DDS " included, and must leave room for all
  // four bytes within the 128 of `head`.
  auto put = [&](std::size_t at, std::uint32_t v) {
    for (std::size_t i = 0; i < 4; ++i)
      head[at + i] = static_cast<char>(v >> (8 * i));
  };
  head.replace(0, 4, "DDS ");
  put(4, 124);
  put(8, 0x1 | 0x2 | 0x4 | 0x1000 | 0x20000 | 0x80000);  // caps height width format mips size
  put(12, side);
  put(16, side);
  // The size of the largest level alone, not of all the data: 4 * 4 * 8 = 128 for a side of 16,
  // while 184 bytes follow the header.
  put(20, std::max<std::uint32_t>(1, side / 4) * std::max<std::uint32_t>(1, side / 4) * 8);
  put(28, mips);
  put(76, 32);   // the pixel format's size
  put(80, 0x4);  // a FourCC
  head.replace(84, 4, "DXT1");
  put(108, 0x401008);  // complex, mip map, texture
  return head + std::string(data, '\0');
}

// A 24-bit BMP file of `width` x `height` grey pixels.
std::string Bmp24(std::uint32_t width, std::uint32_t height) {
  // Each row of a BMP is padded to a multiple of four bytes. A width of 3 needs 9 bytes, and (9 +
  // 3) & ~3 makes that 12; two such rows are 24 bytes of pixels and the whole file 78.
  const std::uint32_t row = (width * 3 + 3) & ~3u;
  const std::uint32_t pixels = row * height;
  std::string head(54, '\0');
  // The width in bytes is a parameter here, unlike in Dxt1, because the BMP header mixes fields of
  // two and of four bytes: a four-byte write at 26 would run over the bit count at 28.
  auto put = [&](std::size_t at, std::uint32_t v, std::size_t bytes) {
    for (std::size_t i = 0; i < bytes; ++i)
      head[at + i] = static_cast<char>(v >> (8 * i));
  };
  head.replace(0, 2, "BM");
  put(2, 54 + pixels, 4);
  // Pixels begin right after the two headers, 14 + 40 = 54 bytes, the same number that sizes
  // `head` and enters the file size above.
  put(10, 54, 4);
  put(14, 40, 4);
  put(18, width, 4);
  put(22, height, 4);
  put(26, 1, 2);
  put(28, 24, 2);
  put(34, pixels, 4);
  return head + std::string(pixels, '\x80');
}

// Images with their facts, one that is not what its kind says, and a model.
std::string PicturesArchive() {
  // FAKE.DDS carries the same kind number as SKY.DDS but text for content, so image facts have to
  // come from the content and not from the kind or the name. TINY.DDS is stored uncompressed, so
  // that both ways of holding a picture are read.
  ArchiveBuilder b;
  b.Add("ROAD.BMP", Bmp24(3, 2), true, 18);
  b.Add("WHEEL.ZMD", "a model", true, 17);
  b.Add("SKY.DDS", Dxt1(16), true, 55);
  b.Add("FAKE.DDS", "no header here", true, 55);
  b.Add("TINY.DDS", Dxt1(4), false, 55);
  return b.Build();
}

// Each row demands status 0 and a silent standard error besides its transcript. The two spellings
// --long and -l share one golden file, which is what proves them equal; rewriting the golden files
// keeps that check only as long as the rows go on sharing it.
TEST(ZraTranscripts, ListInfoAndTheirJson) {
  TempDir dir;
  WriteFile(dir / "show.zra", ShowcaseArchive());
  struct Case {
    std::vector<std::string> args;
    std::string golden;
  };
  const Case cases[] = {
      {{"list", "show.zra"}, "list.txt"},
      {{"list", "--long", "show.zra"}, "list_long.txt"},
      {{"list", "-l", "show.zra"}, "list_long.txt"},
      {{"list", "--json", "show.zra"}, "list.json"},
      {{"info", "show.zra"}, "info.txt"},
      {{"info", "--json", "show.zra"}, "info.json"},
      {{"test", "show.zra"}, "test_sound.txt"},
      {{"test", "-q", "show.zra"}, "test_sound_quiet.txt"},
      // Patterns choose the entries, and the count is of those listed.
      {{"list", "--json", "show.zra", "*.?ga", "r*", "-x", "*.zmd"}, "list_chosen.json"},
      {{"list", "--json", "--images", "pictures.zra"}, "list_images.json"},
      {{"info", "--json", "pictures.zra", "sky.dds"}, "info_entry.json"},
  };
  // Has to be written before the loop starts, since the last two rows read it.
  WriteFile(dir / "pictures.zra", PicturesArchive());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.golden);
    const RunResult r = Zra(c.args, dir.path());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    ExpectGolden(c.golden, r.out);
  }
}

// With no directory entries the data begins right behind the 24 bytes of the header, hence the
// data_start of 24. An empty archive is a valid one: both forms end with status 0, and the plain
// list prints nothing, not even an empty line.
TEST(ZraTranscripts, ListOfNoEntries) {
  TempDir dir;
  WriteFile(dir / "empty.zra", ArchiveBuilder().Build());
  const RunResult json = Zra({"list", "--json", "empty.zra"}, dir.path());
  EXPECT_EQ(json.status, 0);
  EXPECT_EQ(json.out, "{\n  \"entry_count\": 0,\n  \"data_start\": 24,\n  \"entries\": []\n}\n");
  const RunResult plain = Zra({"list", "empty.zra"}, dir.path());
  EXPECT_EQ(plain.status, 0);
  EXPECT_EQ(plain.out, "");
}

TEST(ZraTranscripts, ListNullSeparated) {
  TempDir dir;
  WriteFile(dir / "show.zra", ShowcaseArchive());
  const RunResult r = Zra({"list", "-0", "show.zra"}, dir.path());
  EXPECT_EQ(r.status, 0);
  std::string expected;
  for (const char* name : {"ROAD.BMP", "WHEEL.ZMD", "CAF\xC3\x89.TGA", "EMPTY.ANM",
                           "\xC2\x81ODD\xC2\x8D.MAG", "LOGO.JPG", "SKY.DDS", "NOTES.TXT"}) {
    // Appending a C string stops at its terminating zero, so the separator has to be pushed by
    // itself. Each name is followed by one, the last included, which lets a script treat the zero
    // as an end and not as something between two names.
    expected += name;
    expected.push_back('\0');
  }
  EXPECT_EQ(r.out, expected);
}

TEST(ZraTranscripts, Help) {
  TempDir dir;
  const RunResult top = Zra({"--help"}, dir.path());
  EXPECT_EQ(top.status, 0);
  EXPECT_EQ(top.err, "");
  // view is there only in builds with the web server library.
  std::string shown = top.out;
  const std::size_t view = shown.find("\n  view ");
  // `view` is the position of the line end before the line, so the erase starts one later and its
  // length takes in the line's own end. With line ends at 100 and 140 it removes the 40 characters
  // from 101 to 140, and the lines around it stay whole. The same golden file then serves builds
  // with and without that command.
  if (view != std::string::npos) shown.erase(view + 1, shown.find('\n', view + 1) - view);
  ExpectGolden("help.txt", shown);
  for (const std::string command : {"list", "info", "extract", "cat", "test", "diff"}) {
    SCOPED_TRACE(command);
    const RunResult r = Zra({command, "--help"}, dir.path());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    ExpectGolden("help_" + command + ".txt", r.out);
  }
  const RunResult version = Zra({"--version"}, dir.path());
  EXPECT_EQ(version.status, 0);
  // Searching backwards from position 0 can match only at the very start, so this checks the
  // prefix and leaves the version itself free to change.
  EXPECT_EQ(version.out.rfind("zra ", 0), 0u) << version.out;
}

// --- test: a table of damaged archives ------------------------------------------------

// Two sound entries around the damaged one, so that the damage is found where it is.
struct Damage {
  // A row's callback must add exactly one entry: the test reads the damaged name back from index 1
  // and expects a total of 3 entries.
  const char* label;
  std::function<void(ArchiveBuilder&)> damaged;  // adds entry 1
  std::string reason;                            // as printed for entry 1
};

// Every row goes through two commands, test and then extract, and both must give the same reason
// in the same words. The rows differ in where the damage lies: the directory's numbers, the
// compressed stream, the stated size or the name.
TEST(ZraTest, EachDamageIsNamedWithItsReason) {
  const std::string content = SampleBytes(5000, 7);
  const std::string stream = Deflate(content);
  // Builds a directory record whose sizes are whatever the row claims, with no tie to the payload
  // handed to AddRaw. The kind and the offset keep their defaults unless the row sets them.
  auto raw = [&](const std::string& name, int32_t size, int32_t packed) {
    RawEntry e;
    e.name = name;
    e.size = size;
    e.packedSize = packed;
    return e;
  };
  // The true sizes of the stream and of the content. Rows stray from them by small steps, such as
  // len - 1 or n + 2, so that one fact at a time is wrong and the reason printed can be only the
  // one meant.
  const int32_t n = static_cast<int32_t>(stream.size());
  const int32_t len = static_cast<int32_t>(content.size());
  const Damage damages[] = {
      {"payload past the end",
       [&](ArchiveBuilder& b) { b.AddRaw(raw("BAD.BMP", len, 1 << 20), stream); },
       "payload outside the file"},
      {"negative offset",
       [&](ArchiveBuilder& b) {
         // An entry that brings its own offset is added with true as the last argument, here and
         // in the overlap test.
         RawEntry e = raw("BAD.BMP", len, n);
         e.offset = -4;
         b.AddRaw(e, stream, true);
       },
       "payload outside the file"},
      {"negative packed size",
       [&](ArchiveBuilder& b) { b.AddRaw(raw("BAD.BMP", len, -1), stream); },
       "payload outside the file"},
      {"negative size", [&](ArchiveBuilder& b) { b.AddRaw(raw("BAD.BMP", -5, n), stream); },
       "negative size"},
      {"flipped byte in the stream",
       [&](ArchiveBuilder& b) {
         std::string s = stream;
         // XOR with a mask that is not zero changes the byte whatever its value, so the damage
         // does not depend on what the compressor produced; a fixed byte written here could by
         // chance equal the old one.
         s[s.size() / 2] = static_cast<char>(s[s.size() / 2] ^ 0x55);
         b.AddRaw(raw("BAD.BMP", len, n), s);
       },
       "data error"},
      {"wrong checksum",
       [&](ArchiveBuilder& b) {
         std::string s = stream;
         // A zlib stream ends with the Adler-32 of its content, so this touches the checksum
         // alone: all 5000 bytes still inflate correctly, and just a reader that goes on to the
         // end of the stream notices.
         s.back() = static_cast<char>(s.back() ^ 1);
         b.AddRaw(raw("BAD.BMP", len, n), s);
       },
       "data error"},
      {"stream cut short",
       [&](ArchiveBuilder& b) { b.AddRaw(raw("BAD.BMP", len, n - 3), stream.substr(0, n - 3)); },
       "stream cut short"},
      {"bytes after the stream",
       [&](ArchiveBuilder& b) { b.AddRaw(raw("BAD.BMP", len, n + 2), stream + "!!"); },
       "bytes after the end of the stream"},
      {"size too small", [&](ArchiveBuilder& b) { b.AddRaw(raw("BAD.BMP", len - 1, n), stream); },
       "content longer than its stated size"},
      {"size too large", [&](ArchiveBuilder& b) { b.AddRaw(raw("BAD.BMP", len + 1, n), stream); },
       "content shorter than its stated size"},
      {"preset dictionary",
       [&](ArchiveBuilder& b) {
         // FLG 0x20: a dictionary is needed; 0x7820 is a multiple of 31.
         const std::string s("\x78\x20\x01\x02\x03\x04\x4b\x04\x00", 9);
         // The four bytes after the two of the header are the dictionary's id, and inflating stops
         // there to ask for it, so the stated size of 10 plays no part. The literal gives its
         // length, 9, because it ends in a zero byte.
         b.AddRaw(raw("BAD.BMP", 10, 9), s);
       },
       "need dictionary"},
      {"empty name", [&](ArchiveBuilder& b) { b.Add("", content); }, "empty name"},
      {"name with a folder", [&](ArchiveBuilder& b) { b.Add("SUB/BAD.BMP", content); },
       "name holds a path separator"},
      {"name with a backslash", [&](ArchiveBuilder& b) { b.Add("SUB\\BAD.BMP", content); },
       "name holds a path separator"},
      {"name with a drive", [&](ArchiveBuilder& b) { b.Add("C:BAD.BMP", content); },
       "name holds a drive designator"},
      {"name ..", [&](ArchiveBuilder& b) { b.Add("..", content); }, "name is . or .."},
  };
  for (const Damage& d : damages) {
    SCOPED_TRACE(d.label);
    // A new folder for each row, as the extraction below is checked by the complete contents of
    // `out`.
    TempDir dir;
    ArchiveBuilder b;
    b.Add("GOOD.BMP", content);
    d.damaged(b);
    b.Add("STORED.DDS", "kept as it is", false, 55);
    WriteFile(dir / "d.zra", b.Build());
    const std::string name = b.entries()[1].name;
    const RunResult r = Zra({"test", "d.zra"}, dir.path());
    // Damage that test finds is its result and goes to standard output; standard error stays empty
    // although the status is 1. Extract, further down, reports the same damage on standard error.
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "");
    // An entry without a name is called by its index alone, others by name and index. The row with
    // a wrong checksum thus prints "BAD.BMP (entry 1): data error" and then "3 entries tested, 1
    // damaged".
    const std::string label = name.empty() ? "entry 1" : name + " (entry 1)";
    EXPECT_EQ(r.out, label + ": " + d.reason + "\n3 entries tested, 1 damaged\n");
    // Quiet hides nothing that is wrong.
    EXPECT_EQ(Zra({"test", "-q", "d.zra"}, dir.path()).out, r.out);
    // Extraction writes the two sound entries and refuses or fails the damaged one,
    // leaving no file under its name and nothing temporary behind.
    MakeDir(dir / "out");
    const RunResult x = Zra({"extract", "d.zra", "-C", "out"}, dir.path());
    EXPECT_EQ(x.status, 1);
    EXPECT_EQ(x.err, "zra: " + label + ": not extracted: " + d.reason + "\n");
    EXPECT_EQ(ListDir(dir / "out"), (std::vector<std::string>{"GOOD.BMP", "STORED.DDS"}));
    EXPECT_EQ(ReadFile(dir / "out/GOOD.BMP"), content);
  }
}

// Two outcomes are kept apart here. Where the directory can still be read, the entries are tested
// and a wrong header gives status 1 on standard output; where it can't, there is nothing to test,
// and the command ends with 3, an empty standard output and the reason on standard error.
TEST(ZraTest, HeaderDamageAndUnreadableDirectories) {
  struct Case {
    const char* label;
    std::function<std::string()> file;
    int status;
    std::string out;
    std::string err;
  };
  // Two entries make a header and directory of 24 + 2 * 256 = 536 bytes, the number taken off
  // below to get the size of the data. A third entry here would change that number, the counts in
  // the expected texts and the cut in the row of the short directory.
  auto sound = [] {
    ArchiveBuilder b;
    b.Add("A.BMP", "aaaa aaaa aaaa");
    b.Add("B.DDS", "bbbb", false, 55);
    return b.Build();
  };
  // In the row of the short directory the file is cut to 24 + 256 + 10 = 290 bytes: the first
  // record is whole and the second has ten bytes, while the header still counts two. The row with
  // "tail" leaves header and entries alone and adds four bytes the stated data size does not
  // cover.
  const Case cases[] = {
      {"sound", sound, 0, "2 entries tested, none damaged\n", ""},
      {"no magic",
       [&] {
         // Damages one letter of the magic and nothing else, so both entries must still be tested
         // and found sound.
         std::string f = sound();
         f[0] = 'X';
         return f;
       },
       1, "header: no TAVRINMAS10 magic\n2 entries tested, none damaged, header damaged\n", ""},
      {"bytes beyond the data", [&] { return sound() + "tail"; }, 1,
       "header: data size " + std::to_string(sound().size() - 536) + ", but the file holds " +
           std::to_string(sound().size() - 536 + 4) + " bytes after the directory\n" +
           "2 entries tested, none damaged, header damaged\n",
       ""},
      {"no entries", [] { return ArchiveBuilder().Build(); }, 0, "0 entries tested, none damaged\n",
       ""},
      {"directory past the end", [&] { return sound().substr(0, 24 + 256 + 10); }, 3, "",
       "zra: cannot read archive d.zra: directory of 2 entries runs past the end of the file\n"},
      {"count too large",
       [] {
         ArchiveBuilder b;
         // 0x80000000 is one more than the largest signed 32-bit number. The count is refused for
         // its size, with a message of its own, and not reported as a directory that runs past the
         // end.
         b.SetCount(0x80000000u);
         return b.Build();
       },
       3, "", "zra: cannot read archive d.zra: entry count too large\n"},
      {"shorter than a header", [] { return std::string("TAVRIN"); }, 3, "",
       "zra: cannot read archive d.zra: file too short for an archive header\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir dir;
    WriteFile(dir / "d.zra", c.file());
    const RunResult r = Zra({"test", "d.zra"}, dir.path());
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
  }
}

// A sound entry, one whose stream is cut and one without a name, in a single archive, so the
// transcript holds good and bad verdicts side by side.
TEST(ZraTest, JsonGivesEveryVerdict) {
  TempDir dir;
  ArchiveBuilder b;
  b.Add("GOOD.BMP", "good good good");
  RawEntry cut;
  cut.name = "CUT.BMP";
  const std::string stream = Deflate(SampleBytes(3000, 3));
  cut.size = 3000;
  // The stated packed size shrinks with the payload, by the same five bytes. The payload therefore
  // lies fully inside the file and the entry fails for its unfinished stream, not for its place.
  cut.packedSize = static_cast<int32_t>(stream.size()) - 5;
  b.AddRaw(cut, stream.substr(0, stream.size() - 5));
  b.Add("", "nameless");
  b.AppendData("tail");
  WriteFile(dir / "d.zra", b.Build());
  const RunResult r = Zra({"test", "--json", "d.zra"}, dir.path());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "");
  ExpectGolden("test_damaged.json", r.out);
}

// --- extract ------------------------------------------------------------------------

std::string SelectionArchive() {
  // The names differ just enough for a wrong match to show: ROAD and ROOF part at the third
  // letter, SKY2 is SKY with one character more, and [X] has to be written with its bracket
  // escaped or in a set. ROOF.BMP is stored uncompressed, so extraction takes both paths.
  ArchiveBuilder b;
  b.Add("ROAD.BMP", "road");
  b.Add("ROOF.BMP", "roof", false);
  b.Add("SKY.DDS", "sky", true, 55);
  b.Add("SKY2.DDS", "sky two", true, 55);
  b.Add("CAR.ZMD", "car", true, 17);
  b.Add("[X].TGA", "bracketed", true, 20);
  b.Add("CAF\xC9.TGA", "cafe", true, 20);
  return b.Build();
}

// Several patterns add up, -x takes away from what they chose, and with -x alone the choice starts
// from all entries. A ? stands for exactly one character: "sky?.dds" gives SKY2.DDS and not
// SKY.DDS. For each choice, what must not be extracted is checked as well, since the folder is
// compared as a whole.
TEST(ZraExtract, PatternsExcludesAndCase) {
  struct Case {
    std::vector<std::string> selection;
    std::vector<std::string> files;  // sorted by bytes
  };
  const std::string cafe = "CAF\xC3\x89.TGA";
  const Case cases[] = {
      {{}, {"CAR.ZMD", cafe, "ROAD.BMP", "ROOF.BMP", "SKY.DDS", "SKY2.DDS", "[X].TGA"}},
      {{"*.bmp"}, {"ROAD.BMP", "ROOF.BMP"}},
      {{"*.BMP"}, {"ROAD.BMP", "ROOF.BMP"}},
      {{"r??d.*"}, {"ROAD.BMP"}},
      {{"ro?f*", "car.zmd"}, {"CAR.ZMD", "ROOF.BMP"}},
      {{"[a-c]*"}, {"CAR.ZMD", cafe}},
      {{"[!rs]*"}, {"CAR.ZMD", cafe, "[X].TGA"}},
      {{"sky?.dds"}, {"SKY2.DDS"}},
      {{"*", "-x", "*.dds"}, {"CAR.ZMD", cafe, "ROAD.BMP", "ROOF.BMP", "[X].TGA"}},
      {{"sky*", "-x", "SKY2*"}, {"SKY.DDS"}},
      {{"-x", "*.bmp", "-x", "*.tga"}, {"CAR.ZMD", "SKY.DDS", "SKY2.DDS"}},
      {{"\\[x].tga"}, {"[X].TGA"}},
      {{"[[]x]*"}, {"[X].TGA"}},
      // A Windows-1252 letter typed in UTF-8, in the other case.
      {{"caf\xC3\xA9.tga"}, {cafe}},
  };
  for (const Case& c : cases) {
    std::string label;
    for (const std::string& s : c.selection)
      label += s + " ";
    SCOPED_TRACE(label);
    std::vector<std::string> expected = c.files;
    // The rows are written in a readable order, not in that of bytes: CAR.ZMD stands before the
    // CAF name in several of them, though F sorts before R. Without this the comparison with the
    // folder's listing would fail.
    std::sort(expected.begin(), expected.end());
    TempDir dir;
    WriteFile(dir / "s.zra", SelectionArchive());
    MakeDir(dir / "out");
    std::vector<std::string> args = {"extract", "s.zra", "-C", "out"};
    args.insert(args.end(), c.selection.begin(), c.selection.end());
    const RunResult r = Zra(args, dir.path());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(ListDir(dir / "out"), expected);
  }
}

// Nothing can be chosen in two ways, and both must end alike: "*.jpg" matches no entry, while
// "*.bmp" matches ROAD.BMP and ROOF.BMP and "-x r*" then takes both away. Status 4 lets a script
// tell this from a failed extraction, which is 1.
TEST(ZraExtract, NoMatchIsStatusFourAndWritesNothing) {
  TempDir dir;
  WriteFile(dir / "s.zra", SelectionArchive());
  MakeDir(dir / "out");
  for (const std::vector<std::string>& selection :
       {std::vector<std::string>{"*.jpg"}, {"*.bmp", "-x", "r*"}}) {
    std::vector<std::string> args = {"extract", "s.zra", "-C", "out"};
    args.insert(args.end(), selection.begin(), selection.end());
    const RunResult r = Zra(args, dir.path());
    EXPECT_EQ(r.status, 4);
    EXPECT_EQ(r.err, "zra: s.zra: no entry matches the patterns\n");
    EXPECT_TRUE(ListDir(dir / "out").empty());
  }
}

TEST(ZraExtract, ExistingFilesKeptReplacedOrSkipped) {
  struct Case {
    std::vector<std::string> flags;
    int status;
    std::string err;
    std::string road;  // ROAD.BMP afterwards
  };
  const Case cases[] = {
      {{}, 1, "zra: out/ROAD.BMP: exists, not replaced (use --overwrite)\n", "old road"},
      {{"--skip-existing"}, 0, "", "old road"},
      {{"--overwrite"}, 0, "", "road"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.flags.empty() ? "neither" : c.flags[0]);
    TempDir dir;
    WriteFile(dir / "s.zra", SelectionArchive());
    MakeDir(dir / "out");
    WriteFile(dir / "out/ROAD.BMP", "old road");
    std::vector<std::string> args = {"extract", "s.zra", "-C", "out", "r*"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    const RunResult r = Zra(args, dir.path());
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(ReadFile(dir / "out/ROAD.BMP"), c.road);
    EXPECT_EQ(ReadFile(dir / "out/ROOF.BMP"), "roof");
    // Nothing temporary stays beside them.
    EXPECT_EQ(ListDir(dir / "out"), (std::vector<std::string>{"ROAD.BMP", "ROOF.BMP"}));
  }
  TempDir dir;
  WriteFile(dir / "s.zra", SelectionArchive());
  // The two flags contradict each other, so this is a mistake in the command line, status 2, found
  // before anything is written. With no -C the files would have landed beside s.zra, which is why
  // that folder is the one looked at.
  const RunResult both = Zra({"extract", "s.zra", "--overwrite", "--skip-existing"}, dir.path());
  EXPECT_EQ(both.status, 2);
  EXPECT_TRUE(ListDir(dir.path()) == std::vector<std::string>{"s.zra"});
}

TEST(ZraExtract, LowercaseNamesAndTheCurrentFolder) {
  TempDir dir;
  WriteFile(dir / "s.zra", SelectionArchive());
  // Without -C the files go to the working folder, here the one that holds the archive. The
  // pattern "caf*" brings in the accented letter, which must keep its upper case.
  const RunResult r = Zra({"extract", "s.zra", "--lowercase", "*.bmp", "caf*"}, dir.path());
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  // Only A-Z change, as the packer changes only a-z.
  EXPECT_EQ(ListDir(dir.path()),
            (std::vector<std::string>{"caf\xC3\x89.tga", "road.bmp", "roof.bmp", "s.zra"}));
  EXPECT_EQ(ReadFile(dir / "road.bmp"), "road");
}

// Entries of one name: the first is written and the later ones reported, or with
// --overwrite the last one wins (a damaged one written by none), the same on one
// processor as on several.
TEST(ZraExtract, RepeatedNamesGiveTheSameResultOnAnyNumberOfProcessors) {
  ArchiveBuilder b;
  // Gives 80 entries: 40 names of their own, F0 to F39, alternating with 40 that share one name in
  // two spellings. Extraction treats TWICE.BMP and twice.bmp as the same file.
  for (int i = 0; i < 40; ++i) {
    b.Add("F" + std::to_string(i) + ".BMP", SampleBytes(2000, static_cast<unsigned>(i)));
    RawEntry& twice = b.Add(i % 2 == 0 ? "TWICE.BMP" : "twice.bmp", "version " + std::to_string(i));
    // Some later ones are damaged: reported as existing, as one processor never reads
    // them, whatever the others have done by then.
    if (i % 5 == 3) twice.size += 1;
  }
  for (const std::vector<std::string>& flags :
       {std::vector<std::string>{}, {"--overwrite"}, {"--lowercase"}}) {
    SCOPED_TRACE(flags.empty() ? "plain" : flags[0]);
    std::vector<RunResult> runs;
    std::vector<std::map<std::string, std::string>> trees;
    // The order matters to the checks below: index 0 holds the run on one processor and index 1
    // the run on four, each in a folder of its own.
    for (int processors : {1, 4}) {
      TempDir dir;
      WriteFile(dir / "r.zra", b.Build());
      MakeDir(dir / "out");
      std::vector<std::string> args = {"extract", "r.zra", "-C", "out"};
      args.insert(args.end(), flags.begin(), flags.end());
      runs.push_back(Zra(args, dir.path(), processors));
      std::map<std::string, std::string> tree;
      for (const std::string& name : ListDir(dir / "out"))
        tree[name] = ReadFile(dir / ("out/" + name));
      trees.push_back(tree);
    }
    EXPECT_EQ(runs[0].status, 1);
    EXPECT_EQ(runs[0].status, runs[1].status);
    // Compares the messages as one text, so their order has to be the same too, however the work
    // was shared out.
    EXPECT_EQ(runs[0].err, runs[1].err);
    EXPECT_EQ(trees[0], trees[1]);
    // The 40 names of their own and one file for the shared name; a second spelling left in the
    // folder would make 42.
    EXPECT_EQ(trees[0].size(), 41u);
    const std::string twice =
        flags.size() == 1 && flags[0] == "--lowercase" ? "twice.bmp" : "TWICE.BMP";
    // The expected name is that of entry 0's spelling even with --overwrite, where the content
    // comes from the last version, 39, which was spelled twice.bmp. Replacing changes the content
    // and leaves the name.
    EXPECT_EQ(trees[0][twice],
              flags.size() == 1 && flags[0] == "--overwrite" ? "version 39" : "version 0");
  }
}

// A hostile archive: names that climb out, absolute and drive names, a name that is the
// archive itself, and a link planted in the output folder. Nothing outside -C DIR
// changes, with or without --overwrite.
TEST(ZraExtract, HostileArchiveNeverWritesOutsideTheFolder) {
  ArchiveBuilder b;
  for (const char* name : {"../ESCAPE.BMP", "..", ".", "", "/TMP/ABSOLUTE.BMP", "SUB\\X.BMP",
                           "C:DRIVE.BMP", "..\\UP.BMP", "OK.BMP", "LINK.BMP", "GAME.ZRA"}) {
    // Each payload holds its entry's name, so a file that appears somewhere tells which entry
    // wrote it.
    b.Add(name, std::string("payload of ") + name);
  }
  for (bool overwrite : {false, true}) {
    SCOPED_TRACE(overwrite ? "--overwrite" : "plain");
    TempDir dir;
    MakeDir(dir / "outside");
    WriteFile(dir / "outside/target", "not yours");
    MakeDir(dir / "out");
    // The archive lies in the output folder under the name of its own last entry; extracting that
    // entry would overwrite the file being read.
    WriteFile(dir / "out/GAME.ZRA", b.Build());
    ASSERT_EQ(symlink("../outside/target", (dir / "out/LINK.BMP").c_str()), 0);
    std::vector<std::string> args = {"extract", "GAME.ZRA"};
    if (overwrite) args.push_back("--overwrite");
    // Runs inside `out` with no -C, which is why the message about the link names it as
    // ./LINK.BMP.
    const RunResult r = Zra(args, dir / "out");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(ListDir(dir.path()), (std::vector<std::string>{"out", "outside"}));
    EXPECT_EQ(ListDir(dir / "outside"), std::vector<std::string>{"target"});
    EXPECT_EQ(ReadFile(dir / "outside/target"), "not yours");
    EXPECT_EQ(ListDir(dir / "out"), (std::vector<std::string>{"GAME.ZRA", "LINK.BMP", "OK.BMP"}));
    EXPECT_EQ(ReadFile(dir / "out/OK.BMP"), "payload of OK.BMP");
    EXPECT_EQ(ReadFile(dir / "out/GAME.ZRA"), b.Build());
    struct stat st;
    // lstat looks at the link itself. stat would follow it to the target, a regular file, and the
    // check below would then pass or fail without telling whether the link was replaced.
    ASSERT_EQ(lstat((dir / "out/LINK.BMP").c_str(), &st), 0);
    // --overwrite replaces the link itself, never what it points at.
    EXPECT_EQ(S_ISLNK(st.st_mode), !overwrite);
    if (overwrite) {
      EXPECT_EQ(ReadFile(dir / "out/LINK.BMP"), "payload of LINK.BMP");
    }
    // The messages come in the order of the entries, 0 to 7, then LINK.BMP, which is entry 9, then
    // entry 10. Entry 8, OK.BMP, is extracted and says nothing. The line for LINK.BMP drops out
    // with --overwrite, yet the status stays 1 for the names refused in both runs.
    const std::string expectedErr =
        std::string(
            "zra: ../ESCAPE.BMP (entry 0): not extracted: name holds a path separator\n"
            "zra: .. (entry 1): not extracted: name is . or ..\n"
            "zra: . (entry 2): not extracted: name is . or ..\n"
            "zra: entry 3: not extracted: empty name\n"
            "zra: /TMP/ABSOLUTE.BMP (entry 4): not extracted: name holds a path "
            "separator\n"
            "zra: SUB\\X.BMP (entry 5): not extracted: name holds a path separator\n"
            "zra: C:DRIVE.BMP (entry 6): not extracted: name holds a drive designator\n"
            "zra: ..\\UP.BMP (entry 7): not extracted: name holds a path separator\n") +
        (overwrite ? "" : "zra: ./LINK.BMP: exists, not replaced (use --overwrite)\n") +
        "zra: GAME.ZRA (entry 10): not extracted: would replace the archive itself\n";
    EXPECT_EQ(r.err, expectedErr);
  }
}

// Extract does not create the folder given with -C. The archive itself is readable, so the status
// is 1 and not the 3 of an archive that can't be read.
TEST(ZraExtract, MissingOutputFolder) {
  TempDir dir;
  WriteFile(dir / "s.zra", SelectionArchive());
  const RunResult r = Zra({"extract", "s.zra", "-C", "nowhere"}, dir.path());
  EXPECT_EQ(r.status, 1);
  // In the system's words.
  EXPECT_EQ(r.err, std::string("zra: cannot use folder nowhere: ") +
                       (testing_support::IsWindowsTarget() ? "File not found"
                                                           : "No such file or directory") +
                       "\n");
  EXPECT_EQ(ListDir(dir.path()), std::vector<std::string>{"s.zra"});
}

// The archive under another name at a target: a hard link or a link to it in the
// output folder, a linked -C reaching its own folder, the archive named through a link.
// extract refuses each entry that would replace it (a name given twice too), and thumbs
// refuses the sheet, as the path texts differ every time.
TEST(ZraExtract, TheArchiveIsKnownUnderEveryName) {
  // Two entries differ in case alone and both count as the archive's name; OK.BMP shows that
  // refusing them does not stop the rest.
  ArchiveBuilder b;
  b.Add("GAME.ZRA", "not an archive");
  b.Add("Game.zra", "not one either");
  b.Add("OK.BMP", "ok");
  const std::string archive = b.Build();
  struct Case {
    const char* what;
    std::function<void(const TempDir&)> make;  // the archive is held at `holder`
    // Where the archive's bytes lie once `make` has run: a.zra where a link is added beside it,
    // out/GAME.ZRA where the archive is moved. An empty command list further down leaves that
    // command out of the row.
    std::string holder;
    std::vector<std::string> extract;
    std::vector<std::string> thumbs;
  };
  const Case cases[] = {
      {"hard link in the folder",
       [](const TempDir& d) {
         // An assertion that fails in this lambda ends the lambda and not the test; the failure is
         // still recorded, and the commands run on whatever was set up.
         ASSERT_EQ(link((d / "a.zra").c_str(), (d / "out/GAME.ZRA").c_str()), 0);
       },
       "a.zra",
       {"extract", "a.zra", "-C", "out", "--overwrite"},
       {"thumbs", "a.zra", "-o", "out/GAME.ZRA"}},
      {"hard link, without --overwrite",
       [](const TempDir& d) {
         // The target exists and --overwrite is not given, yet the expected message is the one
         // about the archive and not "exists, not replaced".
         ASSERT_EQ(link((d / "a.zra").c_str(), (d / "out/GAME.ZRA").c_str()), 0);
       },
       "a.zra",
       {"extract", "a.zra", "-C", "out"},
       {}},
      {"link in the folder",
       [](const TempDir& d) { ASSERT_EQ(symlink("../a.zra", (d / "out/GAME.ZRA").c_str()), 0); },
       "a.zra",
       {"extract", "a.zra", "-C", "out", "--overwrite"},
       {"thumbs", "a.zra", "-o", "out/GAME.ZRA"}},
      {"linked folder",
       [](const TempDir& d) {
         // The archive moves into `out`, and `linked` leads to that folder. out/GAME.ZRA and
         // linked/GAME.ZRA are then one file, although neither of the two names is itself a link.
         ASSERT_EQ(rename((d / "a.zra").c_str(), (d / "out/GAME.ZRA").c_str()), 0);
         ASSERT_EQ(symlink("out", (d / "linked").c_str()), 0);
       },
       "out/GAME.ZRA",
       {"extract", "out/GAME.ZRA", "-C", "linked", "--overwrite"},
       {"thumbs", "out/GAME.ZRA", "-o", "linked/GAME.ZRA"}},
      {"archive named through a link",
       [](const TempDir& d) {
         // The reverse of the rows above: here the name given to zra is the link, and the file in
         // the output folder is the archive itself.
         ASSERT_EQ(rename((d / "a.zra").c_str(), (d / "out/GAME.ZRA").c_str()), 0);
         ASSERT_EQ(symlink("out/GAME.ZRA", (d / "a.zra").c_str()), 0);
       },
       "out/GAME.ZRA",
       {"extract", "a.zra", "-C", "out", "--overwrite"},
       {"thumbs", "a.zra", "-o", "out/GAME.ZRA"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each command gets a folder set up afresh, so that what extract leaves behind can't affect
    // thumbs.
    for (const std::vector<std::string>* args : {&c.extract, &c.thumbs}) {
      if (args->empty()) continue;
      SCOPED_TRACE((*args)[0]);
      TempDir dir;
      WriteFile(dir / "a.zra", archive);
      MakeDir(dir / "out");
      c.make(dir);
      const RunResult r = Zra(*args, dir.path());
      // Checked for both commands and before anything about messages: whatever the status, the
      // archive must still hold its bytes.
      EXPECT_EQ(ReadFile(dir / c.holder), archive);
      if ((*args)[0] == "thumbs") {
        // Builds that can't decode images stop thumbs with this message, and then the unchanged
        // archive is all there is to check.
        if (r.err.find("cannot decode images") != std::string::npos) continue;
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.err, "zra: " + args->back() + ": would replace the archive itself\n");
        continue;
      }
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.err,
                "zra: GAME.ZRA (entry 0): not extracted: would replace the archive itself\n"
                "zra: Game.zra (entry 1): not extracted: would replace the archive itself\n");
      EXPECT_EQ(ReadFile(dir / "out/OK.BMP"), "ok");
    }
  }
}

// Temporary files that killed runs left in the output folder go at the start of the
// next run: only those of processes that have ended, only regular files of that form.
TEST(ZraExtract, TemporariesOfKilledRunsAreRemoved) {
  if (testing_support::IsWindowsTarget()) {
    GTEST_SKIP() << "temporaries named by POSIX process ids; Windows removes a killed run's itself";
  }
  // Gets the id of a process that has surely ended. The child leaves through _exit, so it runs
  // none of the test program's exit handlers and flushes no copied buffers. Waiting for it matters
  // as well: until then it stays a zombie, and its id still counts as an existing process.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) _exit(0);
  ASSERT_EQ(waitpid(child, nullptr, 0), child);
  const std::string dead = std::to_string(child);
  const std::string alive = std::to_string(getpid());
  TempDir dir;
  WriteFile(dir / "s.zra", SelectionArchive());
  MakeDir(dir / "out");
  const std::vector<std::string> stale = {
      ".ROAD.BMP." + dead + ".0123abcd.tmp",
      ".OTHER.NAME.BMP." + dead + ".ffffffff.tmp",  // not in this archive: any name
  };
  // Each name fails one condition for removal: its process is alive, z is no hexadecimal digit,
  // the eight digits are missing, the leading dot is missing, or the name belongs to a link or a
  // folder.
  const std::vector<std::string> kept = {
      ".ROAD.BMP." + alive + ".0123abcd.tmp",  // a live run's
      ".ROAD.BMP." + dead + ".0123abcz.tmp",   // not the form
      ".ROAD.BMP." + dead + ".tmp",           "ROAD.BMP." + dead + ".0123abcd.tmp",
      ".LINK.BMP." + dead + ".0123abcd.tmp",  // a link, not a file
      ".DIR.BMP." + dead + ".0123abcd.tmp",   // a folder
  };
  for (const std::string& name : stale)
    WriteFile(dir / ("out/" + name), "left over");
  for (const std::string& name : kept) {
    if (name.compare(0, 5, ".LINK") == 0) {
      ASSERT_EQ(symlink("nowhere", (dir / ("out/" + name)).c_str()), 0);
    } else if (name.compare(0, 4, ".DIR") == 0) {
      MakeDir(dir / ("out/" + name));
    } else {
      WriteFile(dir / ("out/" + name), "kept");
    }
  }
  // The pattern chooses ROAD.BMP and ROOF.BMP alone, yet the leftover of OTHER.NAME.BMP has to go
  // as well: cleaning up depends on the form of the name, not on the entries chosen. It is done
  // without a message and does not change the status.
  const RunResult r = Zra({"extract", "s.zra", "-C", "out", "r*"}, dir.path());
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  std::vector<std::string> expected = kept;
  expected.insert(expected.end(), {"ROAD.BMP", "ROOF.BMP"});
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(ListDir(dir / "out"), expected);
}

// --- cat ----------------------------------------------------------------------------

TEST(ZraCat, WritesTheContentAndNothingElse) {
  // The four bytes at the end, a zero, a carriage return, a line feed and 0x1A, are ones that text
  // handling would cut at or change, above all on Windows. They arrive intact only if the output
  // is written as bytes.
  const std::string binary = SampleBytes(70000, 11) + std::string("\0\r\n\x1a", 4);
  // A stored payload that is a complete stream of exactly Size bytes, as an old packer
  // wrote one: inflated.
  std::string same;
  std::string sameStream;
  for (unsigned seed = 0; sameStream.size() != same.size(); ++seed) {
    same = testing_support::ContentWithStreamLonger(0, 200, seed);
    sameStream = Deflate(same);
  }
  ArchiveBuilder b;
  b.Add("BIN.DDS", binary, true, 55);
  b.Add("RAW.BMP", binary, false);
  b.Add("EMPTY.ZMD", "", true, 17);
  b.Add("CAF\xC9.TGA", "caf\xE9", true, 20);
  RawEntry old;
  old.name = "OLD.BMP";
  old.size = old.packedSize = static_cast<int32_t>(sameStream.size());
  b.AddRaw(old, sameStream);
  TempDir dir;
  WriteFile(dir / "c.zra", b.Build());
  struct Case {
    std::string name;
    std::string content;
  };
  const Case cases[] = {
      {"BIN.DDS", binary},
      {"bin.dds", binary},
      {"RAW.BMP", binary},
      {"empty.zmd", ""},
      {"caf\xC3\xA9.tga", "caf\xE9"},
      {"OLD.BMP", same},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const RunResult r = Zra({"cat", "c.zra", c.name}, dir.path());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(r.out == c.content) << r.out.size() << " bytes, not " << c.content.size();
  }
  // A name that is not there is status 4, like a pattern that matches nothing, and standard output
  // stays empty so that a script receives no partial content.
  const RunResult missing = Zra({"cat", "c.zra", "NONE.BMP"}, dir.path());
  EXPECT_EQ(missing.status, 4);
  EXPECT_EQ(missing.out, "");
  EXPECT_EQ(missing.err, "zra: c.zra: no entry named NONE.BMP\n");
}

TEST(ZraCat, DamagedEntryFails) {
  ArchiveBuilder b;
  RawEntry e;
  e.name = "BAD.BMP";
  const std::string stream = Deflate("content");
  e.size = 7;
  // Claims 100 bytes more than the stream has, and as this is the last entry they would lie beyond
  // the end of the file. The stream itself is whole, yet cat must refuse the entry before it
  // writes anything.
  e.packedSize = static_cast<int32_t>(stream.size()) + 100;
  b.AddRaw(e, stream);
  TempDir dir;
  WriteFile(dir / "c.zra", b.Build());
  const RunResult r = Zra({"cat", "c.zra", "bad.bmp"}, dir.path());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "zra: c.zra: BAD.BMP (entry 0): payload outside the file\n");
}

// --- diff ---------------------------------------------------------------------------

TEST(ZraDiff, AgainstAnotherArchive) {
  // What counts is the content, not how it is packed: SAME.DDS is stored in one archive and
  // compressed in the other and must not be listed. "before" and "after!" are both six bytes long,
  // so comparing sizes would miss the change.
  ArchiveBuilder a;
  a.Add("SAME.BMP", "same");
  a.Add("SAME.DDS", "same but stored in one", false, 55);
  a.Add("CHANGED.BMP", "before");
  a.Add("GONE.BMP", "gone");
  ArchiveBuilder b;
  b.Add("SAME.BMP", "same");
  b.Add("SAME.DDS", "same but stored in one", true, 55);
  b.Add("CHANGED.BMP", "after!");
  b.Add("NEW.BMP", "new");
  b.Add("same.bmp", "names compare as stored");
  TempDir dir;
  WriteFile(dir / "a.zra", a.Build());
  WriteFile(dir / "b.zra", b.Build());
  const RunResult r = Zra({"diff", "a.zra", "b.zra"}, dir.path());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, "M CHANGED.BMP\n- GONE.BMP\n+ NEW.BMP\n+ same.bmp\n");
  const RunResult json = Zra({"diff", "--json", "a.zra", "b.zra"}, dir.path());
  EXPECT_EQ(json.status, 1);
  ExpectGolden("diff.json", json.out);
  const RunResult self = Zra({"diff", "a.zra", "a.zra"}, dir.path());
  EXPECT_EQ(self.status, 0);
  EXPECT_EQ(self.out, "");
}

TEST(ZraDiff, AgainstAFolderAsThePackerTakesIt) {
  // Files of the folder are compared under the names they would be packed with, in upper case:
  // road.bmp stands for ROAD.BMP and new.tga is reported as NEW.TGA. The sub-folder folder.bmp is
  // left out although its name fits *.bmp, and readme.txt because no pattern gives it a kind.
  ArchiveBuilder a;
  a.Add("ROAD.BMP", "road");
  a.Add("SKY.DDS", "sky", true, 55);
  a.Add("CAR.ZMD", "car", true, 17);
  TempDir dir;
  WriteFile(dir / "a.zra", a.Build());
  MakeDir(dir / "src");
  WriteFile(dir / "src/road.bmp", "road");         // the same, found by *.bmp
  WriteFile(dir / "src/Sky.dds", "sky, changed");  // different
  WriteFile(dir / "src/new.tga", "new");           // only in the folder
  WriteFile(dir / "src/readme.txt", "not packed");
  MakeDir(dir / "src/folder.bmp");  // a folder is never packed
  // What the packer leaves out is said, so that "no difference" hides nothing.
  const std::string skipped =
      "zra: src: 2 skipped (1 matches no pattern, 1 sub-folder; -v names them)\n";
  // The line about skipped files goes to standard error, which keeps standard output a plain list
  // of differences.
  const RunResult r = Zra({"diff", "a.zra", "src"}, dir.path());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, skipped);
  EXPECT_EQ(r.out, "M SKY.DDS\n- CAR.ZMD\n+ NEW.TGA\n");
  // Three changes remove the three differences: the old content is back, the missing file is there
  // under a name in mixed case, and the extra one is gone. The two skipped items remain, so their
  // message must stay the same while the status becomes 0.
  WriteFile(dir / "src/Sky.dds", "sky");
  WriteFile(dir / "src/car.ZMD", "car");
  std::remove((dir / "src/new.tga").c_str());
  const RunResult same = Zra({"diff", "a.zra", "src"}, dir.path());
  EXPECT_EQ(same.status, 0);
  EXPECT_EQ(same.out, "");
  EXPECT_EQ(same.err, skipped);
}

// --- Overlapping payloads --------------------------------------------------------------

// Two entries on one payload, beside sound ones and an empty payload at the same place
// (which overlaps nothing): each command says which entries share bytes.
TEST(ZraOverlap, TestInfoCatAndExtractTellWhichEntriesShareBytes) {
  const std::string shared = SampleBytes(4000, 21);
  ArchiveBuilder b;
  b.Add("GOOD.BMP", "good good good");
  const int32_t at = b.Add("A.BMP", shared).offset;
  // A copy of A.BMP's directory record, offset and sizes included. Renamed and added with no
  // payload of its own, it makes B.BMP point at the very same 4000 bytes of content.
  RawEntry second = b.entries().back();
  second.name = "B.BMP";
  b.AddRaw(second, "", true);
  // Starts where A.BMP starts but is zero bytes long, so it shares nothing; the total below counts
  // five entries and just two of them as damaged.
  b.AddRaw({18, at, 0, 0, "EMPTY.BMP"}, "", true);
  b.Add("LAST.DDS", "last", false, 55);
  TempDir dir;
  WriteFile(dir / "o.zra", b.Build());

  const RunResult t = Zra({"test", "o.zra"}, dir.path());
  EXPECT_EQ(t.status, 1);
  EXPECT_EQ(t.out,
            "A.BMP (entry 1): payload overlaps entry 2\n"
            "B.BMP (entry 2): payload overlaps entry 1\n"
            "5 entries tested, 2 damaged\n");
  const RunResult info = Zra({"info", "o.zra"}, dir.path());
  // Info describes an archive and does not judge it: the overlap appears in its text while the
  // status stays 0, where test gives 1. The number counts the payloads involved, two here, and not
  // the pairs.
  EXPECT_EQ(info.status, 0);
  EXPECT_NE(info.out.find("\noverlapping:      2 payloads share bytes with another's\n"),
            std::string::npos)
      << info.out;
  const RunResult json = Zra({"info", "--json", "o.zra"}, dir.path());
  EXPECT_NE(json.out.find("\"overlapping_count\": 2\n"), std::string::npos) << json.out;
  const RunResult cat = Zra({"cat", "o.zra", "b.bmp"}, dir.path());
  EXPECT_EQ(cat.status, 1);
  EXPECT_EQ(cat.out, "");
  EXPECT_EQ(cat.err, "zra: o.zra: B.BMP (entry 2): payload overlaps entry 1\n");

  MakeDir(dir / "out");
  // Both entries of the pair are refused, not just the later one, as nothing tells which of them
  // the bytes belong to. The other three are written all the same.
  const RunResult refused = Zra({"extract", "o.zra", "-C", "out"}, dir.path());
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err,
            "zra: A.BMP (entry 1): not extracted: payload overlaps entry 2 (--allow-overlap "
            "writes it)\n"
            "zra: B.BMP (entry 2): not extracted: payload overlaps entry 1 (--allow-overlap "
            "writes it)\n");
  EXPECT_EQ(ListDir(dir / "out"), (std::vector<std::string>{"EMPTY.BMP", "GOOD.BMP", "LAST.DDS"}));
  // The three files of the run before are still in the folder and would make the status 1, hence
  // --skip-existing. With the overlap allowed, both names get the full shared content.
  const RunResult allowed =
      Zra({"extract", "o.zra", "-C", "out", "--allow-overlap", "--skip-existing"}, dir.path());
  EXPECT_EQ(allowed.status, 0) << allowed.err;
  EXPECT_EQ(allowed.err, "");
  EXPECT_EQ(ReadFile(dir / "out/A.BMP"), shared);
  EXPECT_EQ(ReadFile(dir / "out/B.BMP"), shared);
}
// --- Exit statuses ------------------------------------------------------------------

TEST(ZraExit, TheSameForEveryCommand) {
  // The rows share one folder and run in the order given, and one pair depends on it: the first
  // extract fills `out`, so the same command after it finds every file there and ends with 1. The
  // table sets 2 for a wrong command line, 3 for an archive that can't be read and 4 for a name or
  // pattern without a match.
  TempDir dir;
  WriteFile(dir / "s.zra", SelectionArchive());
  WriteFile(dir / "junk.zra", "not an archive");
  MakeDir(dir / "out");
  struct Case {
    std::vector<std::string> args;
    int status;
  };
  const Case cases[] = {
      {{"list", "s.zra"}, 0},
      {{"info", "s.zra"}, 0},
      {{"test", "s.zra"}, 0},
      {{"cat", "s.zra", "road.bmp"}, 0},
      {{"diff", "s.zra", "s.zra"}, 0},
      {{"extract", "s.zra", "-C", "out", "-q"}, 0},
      {{"extract", "s.zra", "-C", "out"}, 1},  // everything exists now
      {{}, 2},
      {{"frobnicate"}, 2},
      {{"list"}, 2},
      {{"list", "s.zra", "--bogus"}, 2},
      {{"list", "s.zra", "-0", "--json"}, 2},
      {{"cat", "s.zra"}, 2},
      {{"diff", "s.zra"}, 2},
      {{"list", "missing.zra"}, 3},
      {{"info", "junk.zra"}, 3},
      {{"test", "junk.zra"}, 3},
      {{"extract", "junk.zra"}, 3},
      {{"cat", "missing.zra", "X"}, 3},
      {{"diff", "s.zra", "missing"}, 3},
      {{"diff", "missing.zra", "s.zra"}, 3},
      {{"cat", "s.zra", "nothing"}, 4},
      {{"extract", "s.zra", "nothing*"}, 4},
  };
  for (const Case& c : cases) {
    std::string label;
    for (const std::string& s : c.args)
      label += s + " ";
    SCOPED_TRACE(label);
    const RunResult r = Zra(c.args, dir.path());
    EXPECT_EQ(r.status, c.status);
    // From 2 up the command did not do its work and must say why, in a line that starts with the
    // program's name. A status of 1 may come with a silent standard error, as test and diff show
    // above.
    if (c.status >= 2) {
      EXPECT_EQ(r.err.rfind("zra: ", 0), 0u) << r.err;
      EXPECT_EQ(r.err.back(), '\n');
    }
  }
}

// --- Names and paths ------------------------------------------------------------------

// Every reading command on an archive whose path is beyond ASCII and beyond 260
// characters, with entries beyond ASCII, its folders named with either slash and, on
// Windows, from the drive down: as a Windows modder's folders often are.
TEST(ZraRead, NamesBeyondAsciiInPathsBeyond260Characters) {
  TempDir dir;
  std::string folder = dir.path();
  std::string relative = ".";
  // Adds levels until the path has 300 bytes. A level takes 58 bytes with its slash but 52
  // characters, so six levels at most are needed and at most 36 bytes are not characters of their
  // own: 264 characters or more remain, if the temporary folder's path is ASCII. The bound is 300
  // and not 260 for this reason.
  for (int level = 0; folder.size() < 300; ++level) {
    // The literal is split before "e-" because a hexadecimal escape takes in every hexadecimal
    // digit that follows, and e is one: written together, \x9Fe would be a single number too large
    // for a char.
    const std::string name =
        "Gr\xC3\xBC\xC3\x9F"
        "e-\xE6\xA8\xA1\xE5\x9E\x8B-" +
        std::to_string(level) + "-" + std::string(40, 'x');
    folder += "/" + name;
    relative += "/" + name;
    MakeDir(folder);
  }
  ArchiveBuilder b;
  b.Add("ROAD.BMP", "road", true, 18);
  b.Add("CAF\xC9.TGA", "caf\xE9 sign", true, 20);  // Windows-1252, as stored
  WriteFile(folder + "/Spiel-\xC3\xA9.zra", b.Build());
  // Relative with forward slashes; absolute in the system's own form (Z:\... under Wine).
  const std::string archive = relative + "/Spiel-\xC3\xA9.zra";
  // Just the text of the path; the folder itself is made further down, before extract needs it.
  const std::string out = testing_support::NativePath(folder + "/out");

  const RunResult list = Zra({"list", archive}, dir.path());
  EXPECT_EQ(list.status, 0) << list.err;
  EXPECT_EQ(list.out, "ROAD.BMP\nCAF\xC3\x89.TGA\n");
  const RunResult test = Zra({"test", archive}, dir.path());
  EXPECT_EQ(test.status, 0) << test.err;
  const RunResult info = Zra({"info", archive}, dir.path());
  EXPECT_EQ(info.status, 0) << info.err;
  const RunResult cat = Zra({"cat", archive, "CAF\xC3\x89.TGA"}, dir.path());
  EXPECT_EQ(cat.status, 0) << cat.err;
  // Names are converted between Windows-1252 and UTF-8, content is not: the byte 0xE9 comes out as
  // it went in, although the entry was asked for by a UTF-8 name.
  EXPECT_EQ(cat.out, "caf\xE9 sign");

  MakeDir(folder + "/out");
  const RunResult extract = Zra({"extract", archive, "-C", out}, dir.path());
  EXPECT_EQ(extract.status, 0) << extract.err;
  EXPECT_EQ(ListDir(folder + "/out"), (std::vector<std::string>{"CAF\xC3\x89.TGA", "ROAD.BMP"}));
  EXPECT_EQ(ReadFile(folder + "/out/CAF\xC3\x89.TGA"), "caf\xE9 sign");
  EXPECT_EQ(ReadFile(folder + "/out/ROAD.BMP"), "road");
  // What came out packs back to the same entries.
  const RunResult diff = Zra({"diff", archive, out}, dir.path());
  EXPECT_EQ(diff.status, 0) << diff.out << diff.err;
  EXPECT_EQ(diff.out, "");
}

}  // namespace
