// zra's image commands run as the real program: the Linux build, or zra.exe under Wine
// when the Windows programs are tested (ctest --preset windows), on an archive of
// every image format, under a folder whose path is beyond ASCII and beyond 260
// characters, as a Windows modder's folders often are.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "archive_builder.h"
#include "files.h"
#include "fixtures.h"
#include "process.h"
#include "target.h"

namespace {

using image_fixtures::Bytes;
using image_fixtures::Image;
using testing_support::NativePath;
using testing_support::RunResult;
using testing_support::TempDir;

std::string AsString(const Bytes& bytes) {
  return {bytes.begin(), bytes.end()};
}

struct Picture {
  std::string name;    // as the command line and the disk show it (UTF-8)
  std::string stored;  // as the archive holds it (Windows-1252)
  std::string format;  // what info says
  int kind;            // the directory's kind code of the extension
  Bytes file;
  int tolerance;  // per channel, for the lossy formats
};

// Tiles of 4 x 4 pixels, each one colour, so that DXT1's blocks hold them nearly as
// they are and a fault in the decoding or the PNG shows past the formats' rounding.
const Image& Source() {
  static const Image image = image_fixtures::MakeImage(12, 8, [](std::uint32_t x, std::uint32_t y) {
    const std::uint32_t tile = x / 4 + 3 * (y / 4);
    return image_fixtures::Rgba{static_cast<std::uint8_t>(40 * tile),
                                static_cast<std::uint8_t>(255 - 30 * tile),
                                static_cast<std::uint8_t>(tile % 2 == 0 ? 20 : 220), 255};
  });
  return image;
}

std::vector<Picture> Pictures() {
  const Image& image = Source();
  return {
      {"ROAD.BMP", "ROAD.BMP", "BMP", 18, image_fixtures::BmpFile(image, 24), 0},
      {"SIGN.TGA", "SIGN.TGA", "TGA", 20, image_fixtures::TgaFile(image, {}), 0},
      {"LOGO.JPG", "LOGO.JPG", "JPEG", 22, image_fixtures::JpegFile(image, 100), 32},
      // A name beyond ASCII: U+00DC.
      {"BR\xC3\x9C"
       "CKE.DDS",
       "BR\xDC"
       "CKE.DDS",
       "DDS/DXT1", 55, image_fixtures::DdsCompressed(image, "DXT1"), 8},
      {"SKY.DDS", "SKY.DDS", "DDS/RGBA32", 55,
       image_fixtures::DdsMasked(image, 0x41, 32, 0x00ff0000, 0x0000ff00, 0x000000ff, 0xff000000),
       0},
  };
}

class ImageCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each level's name beyond ASCII; all of them together well past 260 characters.
    folder_ = dir_.path();
    for (int level = 0; folder_.size() < 300; ++level) {
      folder_ +=
          "/Gr\xC3\xBC\xC3\x9F"
          "e-\xE6\xA8\xA1\xE5\x9E\x8B-" +
          std::to_string(level) + "-" + std::string(40, 'x');
      testing_support::MakeDir(folder_);
    }
    testing_support::ArchiveBuilder archive;
    for (const Picture& p : Pictures())
      archive.Add(p.stored, AsString(p.file), true, p.kind);
    archive.Add("CAR_BODY.ZMD", "not a picture", true, 40);
    testing_support::WriteFile(folder_ + "/mod.zra", archive.Build());
  }

  std::string Archive() const { return NativePath(folder_ + "/mod.zra"); }

  RunResult Zra(const std::vector<std::string>& args) {
    testing_support::RunOptions options;
    options.timeoutSeconds = 120;
    // Started in the short folder above: a Windows program's current folder is held to
    // 260 characters. Every path given to it is the long one.
    return testing_support::Run(ZRA_BIN, args, dir_.path(), options);
  }

  TempDir dir_;
  std::string folder_;
};

// Every format's facts.
TEST_F(ImageCommands, InfoOfEachFormat) {
  for (const Picture& p : Pictures()) {
    SCOPED_TRACE(p.name);
    const RunResult r = Zra({"info", "--json", Archive(), p.name});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("\"format\": \"" + p.format + "\""), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\"width\": 12"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\"height\": 8"), std::string::npos) << r.out;
  }
  const RunResult r = Zra({"info", "--json", Archive(), "CAR_BODY.ZMD"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("\"image\": null"), std::string::npos) << r.out;
}

TEST_F(ImageCommands, ThumbsWritesASheetOfEveryImage) {
  const std::string sheet = "Bl\xC3\xA4tter.png";
  const RunResult r = Zra({"thumbs", Archive(), "--size", "32", "--columns", "5", "-o",
                           NativePath(folder_ + "/" + sheet)});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string png = testing_support::ReadFile(folder_ + "/" + sheet);
  const Image decoded = image_fixtures::ReadPng(Bytes(png.begin(), png.end()));
  ASSERT_GT(decoded.width, 0u) << "not a PNG";
  // Five thumbnails a row, each at most 32 pixels wide, and the picture alone skipped.
  EXPECT_GE(decoded.width, 5u * 32u);
  EXPECT_LT(decoded.width, 5u * 32u * 2u);
}

// Each picture as a PNG of its pixels, into a folder given with backslashes on Windows,
// the other entries as they are.
TEST_F(ImageCommands, ExtractPngIntoALongFolder) {
  const std::string out = folder_ + "/out-\xC3\xA9t\xC3\xA9";
  testing_support::MakeDir(out);
  const RunResult r = Zra({"extract", "--png", "-q", Archive(), "-C", NativePath(out)});
  ASSERT_EQ(r.status, 0) << r.err;
  for (const Picture& p : Pictures()) {
    SCOPED_TRACE(p.name);
    const std::string path = out + "/" + p.name + ".png";
    ASSERT_TRUE(testing_support::IsRegularFile(path)) << r.err;
    const std::string png = testing_support::ReadFile(path);
    const Image decoded = image_fixtures::ReadPng(Bytes(png.begin(), png.end()));
    EXPECT_EQ(image_fixtures::CompareImages(Source(), decoded, p.tolerance), "");
  }
  EXPECT_EQ(testing_support::ReadFile(out + "/CAR_BODY.ZMD"), "not a picture");
}

}  // namespace
