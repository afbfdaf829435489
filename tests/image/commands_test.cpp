// The commands that show images, run in-process on archives in memory: info's facts of
// one entry, extract --png, and thumbs; outputs read back pixel by pixel, failures named
// per entry, and files written whole or not at all.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdio>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "archive_builder.h"
#include "commands.h"
#include "fixtures.h"
#include "test_envs.h"
#include "zra/env.h"
#include "zra_in_process.h"

namespace {

using namespace image_fixtures;
using testing_support::ArchiveBuilder;
using testing_support::FolderNames;
using zra::cli::Exit;

const std::string kArchive = "arc/textures.zra";

// Archive kind codes.
constexpr int kBmp = 18, kZmd = 17, kTga = 20, kJpg = 22, kDds = 55;

// Archive contents go to the builder as strings, so each file is carried byte for byte; building
// from iterators keeps zero bytes, where a C string would end at the first one. FromText is the
// way back, used for the built archive and for PNG data taken from a command's output.
std::string Text(const Bytes& b) {
  return std::string(b.begin(), b.end());
}
Bytes FromText(const std::string& s) {
  return Bytes(s.begin(), s.end());
}

Image Solid(std::uint32_t width, std::uint32_t height, Rgba colour) {
  return MakeImage(width, height, [&](std::uint32_t, std::uint32_t) { return colour; });
}

using Outcome = testing_support::ZraOutcome;

// Each call is one whole command line run against env, so files that an earlier call wrote are
// there for the next. Four threads are the default; the test that compares thread counts passes 1
// and 8 instead.
Outcome Zra(zra::Env& env, const std::vector<std::string>& args, unsigned threads = 4) {
  testing_support::ZraOptions options;
  options.quiet = true;
  options.threads = threads;
  return testing_support::RunZraInProcess(env, args, options);
}

Bytes FileBytes(zra::Env& env, const std::string& path) {
  bool found = false;
  Bytes bytes = testing_support::MemoryFileBytes(env, path, &found);
  // A missing file is recorded as a failure with its path but does not stop the test, so the
  // caller still goes on with whatever bytes came back.
  EXPECT_TRUE(found) << path;
  return bytes;
}

// The archive's images, one of each format, each of one colour so that a cell of a
// sheet shows whose it is, in directory order.
struct Texture {
  std::string name;
  int kind;
  Bytes file;
  Rgba colour;  // what the file decodes to
};

DdsHeaderFields CubeFields() {
  DdsHeaderFields f;
  // 0x200 marks a cube map and 0xFC00 sets bits 10 to 15, one for each of the six faces.
  f.caps2 = 0x200 | 0xFC00;
  return f;
}

// The order here is part of what the tests check. ENV.DDS stands at index 5, and TextureArchive
// adds the model as 6 and the cut bitmap as 7, which are the entry numbers in the expected
// messages; the sheet tests also find cells by position. A new texture belongs after a look at all
// of these.
std::vector<Texture> Textures() {
  const Rgba red{255, 0, 0, 255}, green{0, 255, 0, 255}, blue{0, 0, 255, 255},
      white{255, 255, 255, 255}, grey{128, 128, 128, 255};
  Bytes cube = DdsHeader(CubeFields());
  // Eight bytes, one DXT1 block, for each of six faces. The cube map has no colour to compare, so
  // its last field stays empty and the tests treat the entry apart.
  cube.resize(cube.size() + 6 * 8, 0);
  return {
      {"ROAD.BMP", kBmp, BmpFile(Solid(6, 4, red), 24), red},
      {"SIGN.TGA", kTga, TgaFile(Solid(4, 6, green), {10, 32, 0x20}), green},
      {"SKY.JPG", kJpg, JpegFile(Solid(16, 16, blue), 95), blue},
      {"GLASS.DDS", kDds, DdsCompressed(Solid(8, 8, white), "DXT5"), white},
      {"FOG.DDS", kDds, DdsMasked(Solid(4, 4, grey), 0x20000, 8, 0xFF, 0, 0, 0), grey},
      {"ENV.DDS", kDds, cube, {}},
  };
}

// The textures, then a model and a bitmap cut short.
std::unique_ptr<zra::Env> TextureArchive() {
  ArchiveBuilder builder;
  for (const Texture& t : Textures())
    builder.Add(t.name, Text(t.file), true, t.kind);
  builder.Add("CAR.ZMD", "a model, not a picture", true, kZmd);
  // A BMP's file header of 14 bytes and info header of 40 make the 54 bytes the error asks for.
  // Keeping 30 cuts inside the second header, after the BM signature, so the entry is still known
  // as a bitmap and fails as cut short.
  builder.Add("CUT.BMP", Text(BmpFile(Solid(8, 8, Rgba{}), 24)).substr(0, 30), true, kBmp);
  auto env = zra::NewMemoryEnv();
  testing_support::PutMemoryFile(*env, kArchive, FromText(builder.Build()));
  return env;
}

// ---- info ARCHIVE NAME -----------------------------------------------------------

TEST(InfoOfAnEntry, ImageFactsAsTextAndJson) {
  auto env = zra::NewMemoryEnv();
  DdsHeaderFields mips;
  mips.width = 8;
  mips.height = 8;
  mips.mipCount = 4;
  Bytes dds = DdsHeader(mips);
  // DXT1 levels of 8x8, 4x4, 2x2 and 1x1 take 4 + 1 + 1 + 1 = 7 blocks of 8 bytes. With the 128
  // bytes of magic and header that gives the 184 that info must print as the size.
  dds.resize(dds.size() + 7 * 8, 0);
  ArchiveBuilder builder;
  // The false stores the entry without packing, which is why the packed size below equals the size
  // and is followed by "stored".
  builder.Add("TREE.DDS", Text(dds), false, kDds);
  builder.Add("SIGN.TGA", Text(TgaFile(Solid(3, 5, {1, 2, 3, 4}), {2, 32, 0x20})), true, kTga);
  builder.Add("CAR.ZMD", "model", true, kZmd);
  builder.Add("CUBE.DDS", Text(DdsHeader(CubeFields())), true, kDds);
  testing_support::PutMemoryFile(*env, kArchive, FromText(builder.Build()));

  // The name is asked for in lower case and printed as the archive spells it, so the lookup must
  // ignore case while the output keeps the directory's name.
  Outcome run = Zra(*env, {"info", kArchive, "tree.dds"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out,
            "name:        TREE.DDS\n"
            "entry:       0\n"
            "kind:        dds (55)\n"
            "size:        184\n"
            "packed size: 184, stored\n"
            "offset:      0\n"
            "format:      DDS/DXT1\n"
            "width:       8\n"
            "height:      8\n"
            "mip levels:  4\n"
            "alpha:       no\n");

  run = Zra(*env, {"info", kArchive, "SIGN.TGA", "--json"});
  EXPECT_EQ(run.status, 0) << run.err;
  const auto json = nlohmann::json::parse(run.out);
  EXPECT_EQ(json["name"], "SIGN.TGA");
  EXPECT_EQ(json["index"], 1);
  EXPECT_EQ(json["kind"], kTga);
  EXPECT_EQ(json["stored"], false);
  EXPECT_EQ(json["image"],
            nlohmann::json::parse(R"({"format": "TGA", "width": 3, "height": 5, "depth": 1,
                 "mip_count": 1, "alpha": true, "cube_map": false, "volume": false})"));

  run = Zra(*env, {"info", kArchive, "car.zmd", "--json"});
  EXPECT_EQ(run.status, 0) << run.err;
  // An entry that is no image is not an error: the JSON keeps the image key with a null value, and
  // the text form leaves the image lines out.
  EXPECT_TRUE(nlohmann::json::parse(run.out)["image"].is_null());
  run = Zra(*env, {"info", kArchive, "car.zmd"});
  EXPECT_EQ(run.out.find("format:"), std::string::npos) << run.out;

  // This entry is a header with no pixel data behind it, so success here shows that the facts are
  // read from the header and need no decoding.
  run = Zra(*env, {"info", kArchive, "CUBE.DDS"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.out.find("layout:      cube map\n"), std::string::npos) << run.out;

  run = Zra(*env, {"info", kArchive, "NONE.BMP"});
  EXPECT_EQ(run.status, static_cast<int>(Exit::NoMatch));
  EXPECT_EQ(run.err, "zra: arc/textures.zra: no entry named NONE.BMP\n");
  // Without a name, the archive's facts as before.
  run = Zra(*env, {"info", kArchive});
  EXPECT_EQ(run.out.substr(0, 18), "entries:          ");
}

TEST(InfoOfAnEntry, ADamagedImageIsNamedWithItsError) {
  auto env = TextureArchive();
  const Outcome run = Zra(*env, {"info", kArchive, "CUT.BMP", "--json"});
  // The status reports the damage, yet the JSON is still printed in full, with a null image and
  // the reason beside it, so a reader of the output must look at image_error as well as at image.
  EXPECT_EQ(run.status, static_cast<int>(Exit::Failed));
  const auto json = nlohmann::json::parse(run.out);
  EXPECT_TRUE(json["image"].is_null());
  EXPECT_EQ(json["image_error"], "the BMP header is cut short: 54 bytes needed, 30 present")
      << run.out;
}

// A header that the first MiB of an entry does not tell is read from the whole entry:
// a Targa known by its footer alone, under a bitmap's name, and a JPEG whose frame
// follows 1.3 MB of application segments. Both are also decoded for a sheet.
TEST(InfoOfAnEntry, AHeaderPastTheFirstMiBIsReadFromTheWholeEntry) {
  // Stored at 32 bits, 700 x 600 pixels take 1,680,000 bytes. That puts the Targa footer, which
  // stands at the very end of the file, well past the first 1,048,576 bytes.
  const Image picture = Solid(700, 600, {10, 200, 30, 255});
  TgaOptions footer{2, 32, 0x20};
  footer.footer = true;
  Bytes jpeg = JpegFile(picture, 90);
  Bytes segments;
  for (int i = 0; i < 20; ++i) {
    // Each segment is an APP1 marker and a length of 0xFFFF. The length counts its own two bytes,
    // so 0xFFFD bytes of payload follow. One segment is 65,537 bytes in all, and twenty make
    // 1,310,740, more than a MiB.
    segments.insert(segments.end(), {0xFF, 0xE1, 0xFF, 0xFF});
    segments.resize(segments.size() + 0xFFFD, 0);
  }
  // The segments go in after the two bytes of the start marker, which must stay first for the file
  // to be a JPEG; the frame header with the width and height is pushed behind them.
  jpeg.insert(jpeg.begin() + 2, segments.begin(), segments.end());
  ArchiveBuilder builder;
  builder.Add("ODD.BMP", Text(TgaFile(picture, footer)), true, kBmp);
  builder.Add("LATE.JPG", Text(jpeg), true, kJpg);
  auto env = zra::NewMemoryEnv();
  testing_support::PutMemoryFile(*env, kArchive, FromText(builder.Build()));
  for (const auto& [name, format] :
       {std::pair<std::string, std::string>{"odd.bmp", "TGA"}, {"late.jpg", "JPEG"}}) {
    SCOPED_TRACE(name);
    const Outcome run = Zra(*env, {"info", kArchive, name, "--json"});
    EXPECT_EQ(run.status, 0) << run.err;
    const auto json = nlohmann::json::parse(run.out);
    EXPECT_EQ(json["image"]["format"], format) << run.out;
    EXPECT_EQ(json["image"]["width"], 700) << run.out;
  }
  const Outcome sheet = Zra(*env, {"thumbs", kArchive, "-o", "sheet.png"});
  EXPECT_EQ(sheet.status, 0) << sheet.err;
}

// ---- extract --png -----------------------------------------------------------------

TEST(ExtractPng, ImagesAsPngTheRestAsTheyAre) {
  auto env = TextureArchive();
  const Outcome run = Zra(*env, {"extract", kArchive, "-C", "out", "--png"});
  // One entry that could not be converted is enough for the Failed status, although every entry
  // has been written in some form.
  EXPECT_EQ(run.status, static_cast<int>(Exit::Failed)) << run.err;
  // The cube map and the cut bitmap are written as they are, and said so.
  EXPECT_EQ(run.err,
            "zra: ENV.DDS (entry 5): not converted to PNG: DDS cube maps are not decoded\n"
            "zra: CUT.BMP (entry 7): not converted to PNG: the BMP header is cut short: 54 "
            "bytes needed, 30 present\n");
  // The suffix is added to the whole name instead of replacing the extension, so FOG.DDS becomes
  // FOG.DDS.png. Entries without it are the model and the two images that would not decode.
  EXPECT_EQ(
      FolderNames(*env, "out"),
      (std::vector<std::string>{"CAR.ZMD", "CUT.BMP", "ENV.DDS", "FOG.DDS.png", "GLASS.DDS.png",
                                "ROAD.BMP.png", "SIGN.TGA.png", "SKY.JPG.png"}));
  for (const Texture& t : Textures()) {
    SCOPED_TRACE(t.name);
    if (t.name == "ENV.DDS") {
      EXPECT_EQ(FileBytes(*env, "out/ENV.DDS"), t.file);
      continue;
    }
    const Image png = ReadPng(FileBytes(*env, "out/" + t.name + ".png"));
    // Two comparisons guard different things. PNG loses nothing, so the output must equal the
    // decoder's own result exactly; that alone would not notice a wrong decoder, so the known
    // colour is compared too, within 3 a channel to allow for the rounding of JPEG.
    const Image expected = zra::image::Decode(t.file, zra::image::ContainerFromName(t.name));
    EXPECT_EQ(CompareImages(expected, png), "");
    EXPECT_EQ(CompareImages(Solid(expected.width, expected.height, t.colour), png, 3), "");
  }
  EXPECT_EQ(Text(FileBytes(*env, "out/CAR.ZMD")), "a model, not a picture");

  // The same names in lower case, and without --png every entry as it is.
  EXPECT_EQ(Zra(*env, {"extract", kArchive, "*.jpg", "-C", "low", "--png", "--lowercase"}).status,
            0);
  EXPECT_EQ(FolderNames(*env, "low"), std::vector<std::string>{"sky.jpg.png"});
  EXPECT_EQ(Zra(*env, {"extract", kArchive, "*.jpg", "-C", "plain"}).status, 0);
  EXPECT_EQ(FolderNames(*env, "plain"), std::vector<std::string>{"SKY.JPG"});
  // An existing NAME.png is kept unless told.
  const Outcome again = Zra(*env, {"extract", kArchive, "ROAD.BMP", "-C", "out", "--png"});
  // This depends on the first extraction above having left ROAD.BMP.png in the same folder.
  EXPECT_EQ(again.status, static_cast<int>(Exit::Failed));
  EXPECT_EQ(again.err, "zra: out/ROAD.BMP.png: exists, not replaced (use --overwrite)\n");
}

// ---- thumbs ------------------------------------------------------------------------

// The colour at the centre of cell `i`'s picture in a sheet of thumbnails of `size`,
// `across` cells a row.
Rgba CellCentre(const Image& sheet, std::uint32_t size, std::uint32_t across, std::uint32_t i) {
  // The layout is worked out again here rather than taken from the library. At size 32 the scale
  // is 1, the pad 4, and a cell 40 wide and 12 + 32 + 7 = 51 high. Cell 3 of a sheet three across
  // is then first in the second row, with its centre at x = 4 + 16 = 20 and y = 51 + 4 + 16 = 71.
  const std::uint32_t scale = std::max<std::uint32_t>(1, size / 128);
  const std::uint32_t pad = 4 * scale;
  const std::uint32_t cellWidth = size + 2 * pad;
  // One line of label is counted, so the result holds for sheets made with short labels, as the
  // callers here ask for.
  const std::uint32_t cellHeight = 3 * pad + size + 7 * scale;
  return PixelAt(sheet, i % across * cellWidth + pad + size / 2,
                 i / across * cellHeight + pad + size / 2);
}

TEST(Thumbs, ASheetOfEveryImageInDirectoryOrder) {
  auto env = TextureArchive();
  const Outcome run =
      Zra(*env, {"thumbs", kArchive, "-o", "out/sheet.png", "--size", "32", "--labels", "short"});
  // Two images that fail make the status Failed, but the sheet is still written and is read back
  // below.
  EXPECT_EQ(run.status, static_cast<int>(Exit::Failed));
  EXPECT_EQ(run.err,
            "zra: ENV.DDS (entry 5): no thumbnail: DDS cube maps are not decoded\n"
            "zra: CUT.BMP (entry 7): no thumbnail: the BMP header is cut short: 54 bytes "
            "needed, 30 present\n");
  EXPECT_EQ(run.out, "");
  // Seven images (the model left out) in three rows of three cells of 40 x 51.
  const Image sheet = ReadPng(FileBytes(*env, "out/sheet.png"));
  ASSERT_EQ(sheet.width, 120u);
  ASSERT_EQ(sheet.height, 153u);
  const std::vector<Texture> textures = Textures();
  // The first five cells are the textures that decode, and up to there a cell's number equals the
  // entry's. The colours are wrapped in images of one pixel so that CompareImages can apply its
  // tolerance of 3.
  for (std::uint32_t i = 0; i < 5; ++i) {
    SCOPED_TRACE(textures[i].name);
    EXPECT_EQ(
        CompareImages(Solid(1, 1, textures[i].colour), Solid(1, 1, CellCentre(sheet, 32, 3, i)), 3),
        "");
  }
  // The two that failed keep their cells, without a picture.
  EXPECT_EQ(CellCentre(sheet, 32, 3, 5), (Rgba{0x24, 0x26, 0x2B, 255}));
  // Cell 6 belongs to CUT.BMP, which is entry 7: the model before it takes no cell, so cell and
  // entry numbers part from here on.
  EXPECT_EQ(CellCentre(sheet, 32, 3, 6), (Rgba{0x24, 0x26, 0x2B, 255}));
  EXPECT_EQ(FolderNames(*env, "out"), std::vector<std::string>{"sheet.png"});
}

// A nameless entry is named by its place alone, as every command names it.
TEST(Thumbs, ANamelessImageIsNamedByItsPlace) {
  ArchiveBuilder builder;
  // With no name to go by, the kind code alone makes this entry an image, and its contents then
  // fail to decode.
  builder.Add("", "not a bitmap", true, kBmp);
  auto env = zra::NewMemoryEnv();
  testing_support::PutMemoryFile(*env, kArchive, FromText(builder.Build()));
  const Outcome run = Zra(*env, {"thumbs", kArchive, "-o", "out/sheet.png"});
  EXPECT_EQ(run.status, static_cast<int>(Exit::Failed));
  // Just the start is compared, since what matters is "entry 0" with no empty name in front; the
  // decoder's reason after it is free to change.
  const std::string said = "zra: entry 0: no thumbnail: ";
  EXPECT_EQ(run.err.substr(0, said.size()), said) << run.err;
}

TEST(Thumbs, PatternsColumnsAndTheSameSheetOnAnyNumberOfThreads) {
  auto env = TextureArchive();
  // The exclusion takes the cube map out before it is decoded, so this run ends with status 0
  // where the whole archive would fail.
  Outcome run = Zra(*env, {"thumbs", kArchive, "*.dds", "-x", "env*", "-o", "dds.png", "--size",
                           "16", "--columns", "1", "--labels", "short"});
  EXPECT_EQ(run.status, 0) << run.err;
  const Image sheet = ReadPng(FileBytes(*env, "dds.png"));
  // A cell at size 16 is 16 + 8 = 24 wide and 12 + 16 + 7 = 35 high. One column and two images
  // give 24 x 70.
  ASSERT_EQ(sheet.width, 24u);
  ASSERT_EQ(sheet.height, 2 * 35u);
  EXPECT_EQ(CellCentre(sheet, 16, 1, 0), (Rgba{255, 255, 255, 255}));
  EXPECT_EQ(CellCentre(sheet, 16, 1, 1), (Rgba{128, 128, 128, 255}));

  // An output of "-" sends the PNG to standard output, which lets the two runs be compared byte
  // for byte along with their status and messages.
  const std::vector<std::string> args = {"thumbs", kArchive, "-o", "-", "--size", "48"};
  const Outcome one = Zra(*env, args, 1);
  const Outcome many = Zra(*env, args, 8);
  EXPECT_EQ(one.status, many.status);
  EXPECT_EQ(one.err, many.err);
  EXPECT_GT(one.out.size(), 100u);
  EXPECT_EQ(one.out, many.out);
  EXPECT_EQ(ReadPng(FromText(one.out)).width, 3 * 56u);
}

// The band under the cells holds the lines the names need, one, or none.
TEST(Thumbs, TheLabelsChooseTheBand) {
  auto env = TextureArchive();
  // Each height adds up pad, picture, pad, lines and a last pad. A glyph line is 7 high, and 9
  // where another follows, so two lines give 60, one gives 51, and without labels the band and its
  // pad both go, leaving 40.
  const struct {
    const char* labels;
    std::uint32_t cellHeight;  // at 32 pixels, five glyphs a line
  } cases[] = {
      {nullptr, 4 + 32 + 4 + 9 + 7 + 4},  // full: GLASS.DDS takes two lines
      {"full", 4 + 32 + 4 + 9 + 7 + 4},
      {"short", 4 + 32 + 4 + 7 + 4},
      {"none", 4 + 32 + 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.labels ? c.labels : "(default)");
    std::vector<std::string> args = {"thumbs", kArchive, "-o", "-", "--size", "32"};
    // A null leaves the option off altogether, which checks that the default is the same as
    // "full".
    if (c.labels) args.insert(args.end(), {"--labels", c.labels});
    const Outcome run = Zra(*env, args);
    EXPECT_EQ(run.status, static_cast<int>(Exit::Failed)) << run.err;
    const Image sheet = ReadPng(FromText(run.out));
    EXPECT_EQ(sheet.width, 3 * 40u);
    // The band is as high for each cell as the longest label needs, so one name of two lines
    // raises all three rows.
    EXPECT_EQ(sheet.height, 3 * c.cellHeight);
  }
}

TEST(Thumbs, RefusalsAndUsage) {
  auto env = TextureArchive();
  const struct {
    const char* what;
    std::vector<std::string> args;
    Exit status;
    std::string err;
  } cases[] = {
      {"no image matches",
       {"thumbs", kArchive, "*.zmd", "-o", "out/s.png"},
       Exit::NoMatch,
       "zra: arc/textures.zra: no image entry matches the patterns\n"},
      {"onto the archive",
       {"thumbs", kArchive, "-o", kArchive},
       Exit::Usage,
       "zra: arc/textures.zra: would replace the archive itself\n"},
      {"size too small",
       {"thumbs", kArchive, "-o", "out/s.png", "--size", "8"},
       Exit::Usage,
       "zra: "},
      {"no output", {"thumbs", kArchive}, Exit::Usage, "zra: "},
      {"labels of no kind",
       {"thumbs", kArchive, "-o", "out/s.png", "--labels", "long"},
       Exit::Usage,
       "zra: "},
      {"no archive",
       {"thumbs", "arc/none.zra", "-o", "out/s.png"},
       Exit::Unreadable,
       "zra: cannot read archive arc/none.zra: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Outcome run = Zra(*env, c.args);
    EXPECT_EQ(run.status, static_cast<int>(c.status));
    EXPECT_EQ(run.err.substr(0, c.err.size()), c.err) << run.err;
    // The cases share one environment, so this also holds over from case to case: a sheet left by
    // one refusal would show up in those after it.
    EXPECT_EQ(FolderNames(*env, "out"), std::vector<std::string>{});
  }
}

TEST(Thumbs, AFailingFileSystemLeavesNoPartOfASheet) {
  auto base = TextureArchive();
  const std::vector<std::string> args = {"thumbs", kArchive, "*.dds", "-o", "out/s.png"};
  // A failing position of 0 lets every operation through. The run is there to count them, so that
  // the loop can fail each in turn, and to give the sheet's full size. It ends as Failed even so,
  // because *.dds takes in the cube map.
  testing_support::FaultyEnv counting(*base, 0, testing_support::NoSpace());
  ASSERT_EQ(Zra(counting, args).status, static_cast<int>(Exit::Failed));
  const Image whole = ReadPng(FileBytes(*base, "out/s.png"));
  ASSERT_TRUE(base->Remove("out/s.png"));
  for (std::size_t k = 1; k <= counting.operationCount(); ++k) {
    SCOPED_TRACE("failing operation " + std::to_string(k));
    testing_support::FaultyEnv env(*base, k, testing_support::NoSpace());
    const Outcome run = Zra(env, args);
    EXPECT_NE(run.status, 0);
    // A failed read leaves a cell empty; a failed write leaves no sheet and no
    // temporary file.
    const std::vector<std::string> left = FolderNames(*base, "out");
    // An empty folder is the outcome of a failed write. Otherwise a sheet must be there under its
    // final name and read as a complete PNG; its pixels are not compared, since a failed read may
    // have emptied a cell.
    if (left.empty()) continue;
    EXPECT_EQ(left, std::vector<std::string>{"s.png"});
    const Image sheet = ReadPng(FileBytes(*base, "out/s.png"));
    EXPECT_EQ(sheet.width, whole.width);
    EXPECT_EQ(sheet.height, whole.height);
    // The next round needs the folder as this one found it, or a leftover sheet would be taken for
    // its own.
    base->Remove("out/s.png");
  }
}

// The picture for the documentation: a small archive of textures in every format the
// tools decode, its contact sheet written beside the test's build.
TEST(Thumbs, ContactSheetOfSeveralFormats) {
  const struct {
    const char* name;
    int kind;
    Bytes file;
  } textures[] = {
      {"LAVA_ROCK.DDS", kDds, DdsCompressed(Colourful(128, 128, 0, false), "DXT1")},
      {"STAINED_GLASS.DDS", kDds, DdsCompressed(Colourful(128, 128, 6, true), "DXT5")},
      {"HUD_ICON.DDS", kDds, DdsCompressed(Colourful(64, 64, 11, true), "DXT3")},
      {"WATER.DDS", kDds,
       DdsMasked(Colourful(96, 96, 3, true), 0x41, 32, 0xFF0000, 0xFF00, 0xFF, 0xFF000000)},
      {"ROAD_STRIPES.BMP", kBmp, BmpFile(Colourful(160, 96, 1, false), 24)},
      {"FLOOR_TILES.BMP", kBmp, BmpFile(Colourful(128, 128, 2, false), 24, true)},
      {"SKYLINE.JPG", kJpg, JpegFile(Colourful(200, 120, 7, false), 90)},
      {"SIGN_DECAL.TGA", kTga, TgaFile(Colourful(100, 100, 4, true), {10, 32, 0x20})},
      {"RUST_PANEL.TGA", kTga, TgaFile(Colourful(80, 120, 5, false), {2, 24, 0x00})},
  };
  ArchiveBuilder builder;
  for (const auto& t : textures)
    builder.Add(t.name, Text(t.file), true, t.kind);
  builder.Add("CAR_BODY.ZMD", "not a picture", true, kZmd);
  auto env = zra::NewMemoryEnv();
  testing_support::PutMemoryFile(*env, kArchive, FromText(builder.Build()));
  const Outcome run = Zra(*env, {"thumbs", kArchive, "-o", "out/sheet.png", "--size", "128"});
  // Status 0 means that all nine textures decoded and that the model was passed over without
  // counting as a failure.
  ASSERT_EQ(run.status, 0) << run.err;
  const Bytes png = FileBytes(*env, "out/sheet.png");
  const Image sheet = ReadPng(png);
  ASSERT_EQ(sheet.width, 3 * 136u);
  // 3 x 4 + 128 + 7 = 147 a cell, with a single label line: even with full labels the longest name
  // here, of 17 characters, fits under a picture 128 wide.
  ASSERT_EQ(sheet.height, 3 * 147u);
  // These two writes go to the real disk, not to the memory environment; the sheet has been read
  // back and measured before it is put there.
  std::ofstream(ZRA_IMAGE_TEST_OUTPUT "/contact-sheet.png", std::ios::binary)
      .write(reinterpret_cast<const char*>(png.data()), static_cast<std::streamsize>(png.size()));
  const Bytes archive = FileBytes(*env, kArchive);
  std::ofstream(ZRA_IMAGE_TEST_OUTPUT "/textures.zra", std::ios::binary)
      .write(reinterpret_cast<const char*>(archive.data()),
             static_cast<std::streamsize>(archive.size()));
}

}  // namespace
