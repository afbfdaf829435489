// zra add of pictures, run in-process on archives in memory: extract --png and add of
// the PNGs gives each entry back in its own format, size and mip count; a picture of
// another size, --as, a plain file of another format and --keep-format; and the
// pictures that are refused, with the archive left as it was.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "archive_builder.h"
#include "commands.h"
#include "fixtures.h"
#include "test_envs.h"
#include "zra/env.h"
#include "zra/image.h"
#include "zra/reader.h"
#include "zra_in_process.h"

namespace {

using namespace image_fixtures;
using testing_support::ArchiveBuilder;
using zra::cli::Exit;
namespace image = zra::image;

// Builds a small archive of textures in a memory Env, puts replacement pictures beside it, runs
// zra commands on both and checks the exit status, the printed text and the bytes left in the
// archive. Textures() supplies the archive's pictures as well as the originals that results are
// compared with, so it must give the same bytes on every call. TextureArchive() packs them with
// one entry that is not a picture, seven in all, which the expected counts of replaced and kept
// entries rely on. A command that writes changes its Env for good, so cases that need the original
// entries start from a new archive.
const std::string kArchive = "arc/textures.zra";
constexpr int kBmp = 18, kZmd = 17, kTga = 20, kDds = 55;

// Built from the iterator range, so zero bytes inside a picture are kept; ArchiveBuilder takes
// contents as strings.
std::string Text(const Bytes& b) {
  return std::string(b.begin(), b.end());
}
Bytes FromText(const std::string& s) {
  return Bytes(s.begin(), s.end());
}

testing_support::ZraOutcome Zra(zra::Env& env, const std::vector<std::string>& args) {
  testing_support::ZraOptions options;
  options.threads = 4;
  return testing_support::RunZraInProcess(env, args, options);
}

// A missing file is recorded as a test failure but does not stop the caller, which goes on with
// whatever bytes came back.
Bytes FileBytes(zra::Env& env, const std::string& path) {
  bool found = false;
  Bytes bytes = testing_support::MemoryFileBytes(env, path, &found);
  EXPECT_TRUE(found) << path;
  return bytes;
}

// A DXT file of `image` whose header claims a full mip chain; the smaller levels are
// zero blocks, since only the top one is compared.
Bytes DdsWithMips(const Image& image, const std::string& fourCc) {
  Bytes file = DdsCompressed(image, fourCc);
  // Counts the top level too: 64x64 halves six times to reach 1x1, which makes 7 levels.
  std::uint32_t levels = 1;
  std::size_t extra = 0;
  const std::size_t blockBytes = fourCc == "DXT1" ? 8 : 16;
  // Runs until both sides are 1; the shorter side stays at 1 meanwhile, so 128x32 would go through
  // 4x1 and 2x1.
  for (std::uint32_t w = image.width, h = image.height; w > 1 || h > 1; ++levels) {
    w = std::max(1u, w / 2);
    h = std::max(1u, h / 2);
    // Sides are rounded up to whole 4x4 blocks, so the 2x2 and 1x1 levels still take one block
    // each. For 64x64 DXT5 the levels add 1024 + 256 + 64 + 16 + 16 + 16 = 1392 bytes.
    extra += std::size_t{(w + 3) / 4} * ((h + 3) / 4) * blockBytes;
  }
  // DDS header fields are little-endian; the offsets below count from the start of the file, its
  // four-byte magic included.
  auto put32 = [&](std::size_t at, std::uint32_t v) {
    for (int k = 0; k < 4; ++k)
      file[at + k] = static_cast<std::uint8_t>(v >> (8 * k));
  };
  auto get32 = [&](std::size_t at) {
    return std::uint32_t{file[at]} | std::uint32_t{file[at + 1]} << 8 |
           std::uint32_t{file[at + 2]} << 16 | std::uint32_t{file[at + 3]} << 24;
  };
  // Or-ed in, so the flags that DdsCompressed already set survive.
  put32(8, get32(8) | 0x20000);             // DDSD_MIPMAPCOUNT
  put32(28, levels);                        // dwMipMapCount
  put32(108, get32(108) | 0x8 | 0x400000);  // DDSCAPS_COMPLEX | DDSCAPS_MIPMAP
  file.resize(file.size() + extra, 0);
  return file;
}

struct Texture {
  std::string name;
  int kind;
  Bytes file;
};

// Textures made here have no varying alpha, which is why the round trip can ask for a near-perfect
// alpha match even from DXT5.
Image Opaque(std::uint32_t width, std::uint32_t height, unsigned seed) {
  return Colourful(width, height, seed, false);
}

// Marks a cube map with all six faces present: 0x200 is the cube map bit, 0xFC00 the six face
// bits.
DdsHeaderFields CubeFields() {
  DdsHeaderFields f;
  f.caps2 = 0x200 | 0xFC00;
  return f;
}

std::vector<Texture> Textures() {
  Bytes cube = DdsHeader(CubeFields());
  // Eight zero bytes for each of the six faces. The pixels don't matter: the round trip leaves
  // this entry out with -x, and the refusal test expects it to be turned down as a cube map.
  cube.resize(cube.size() + 6 * 8, 0);
  return {
      // An opaque DXT5: its PNG keeps an alpha channel, so it stays DXT5.
      {"WATER.DDS", kDds, DdsWithMips(Opaque(64, 64, 1), "DXT5")},
      {"ROCK.DDS", kDds, DdsCompressed(Opaque(32, 16, 2), "DXT1")},
      {"GLOW.DDS", kDds, DdsCompressed(Colourful(16, 16, 3, true), "DXT3")},
      {"SIGN.TGA", kTga, TgaFile(Opaque(12, 8, 4), {10, 32, 0x20})},
      {"ROAD.BMP", kBmp, BmpFile(Opaque(6, 4, 5), 24)},
      {"ENV.DDS", kDds, cube},
  };
}

std::unique_ptr<zra::Env> TextureArchive() {
  ArchiveBuilder builder;
  for (const Texture& t : Textures())
    builder.Add(t.name, Text(t.file), true, t.kind);
  // The seventh entry, a target that a picture must not be able to replace.
  builder.Add("CAR.ZMD", "a model, not a picture", true, kZmd);
  auto env = zra::NewMemoryEnv();
  testing_support::PutMemoryFile(*env, kArchive, FromText(builder.Build()));
  return env;
}

// Opens the archive anew on each call, so it sees what the last command wrote. The name must be
// spelled as stored, unlike on the command line, where these tests also use lower case. A missing
// entry fails the test and gives empty content.
Bytes EntryContent(zra::Env& env, const std::string& name) {
  const zra::Reader reader = zra::Reader::Open(env, kArchive);
  for (std::size_t i = 0; i < reader.entries().size(); ++i) {
    if (reader.entry(i).storedName == name) return reader.ReadContent(i);
  }
  ADD_FAILURE() << name << " not in the archive";
  return {};
}

TEST(AddPicture, ExtractedPngsGoBackInTheirOwnFormat) {
  auto env = TextureArchive();
  // Asserted, since the add below needs the PNGs this writes. The lower-case patterns have to
  // match the upper-case entry names.
  ASSERT_EQ(Zra(*env, {"extract", kArchive, "*.dds", "*.tga", "*.bmp", "-x", "ENV.DDS", "-C",
                       "edit", "--png", "-q"})
                .status,
            0);
  const std::vector<std::string> names = {"WATER.DDS", "ROCK.DDS", "GLOW.DDS", "SIGN.TGA",
                                          "ROAD.BMP"};
  std::vector<std::string> args = {"add", kArchive};
  // Each PNG is named after its whole entry name, extension included; add finds the entry by
  // dropping the final ".png".
  for (const std::string& n : names)
    args.push_back("edit/" + n + ".png");
  const auto run = Zra(*env, args);
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.err.find("zra: WATER.DDS: DXT5, 64x64, 7 mip levels, from edit/WATER.DDS.png\n"),
            std::string::npos)
      << run.err;
  // The two kept are ENV.DDS, which was not extracted, and CAR.ZMD.
  EXPECT_NE(run.err.find(kArchive + ": 5 replaced, 0 added, 0 removed, 2 kept"), std::string::npos)
      << run.err;

  // Format, size and mip count as they were; the top level within a stated PSNR of
  // the original's pixels (DXT fitting once more costs little; the rest is lossless).
  struct Bound {
    std::string name;
    double rgb, alpha;
  };
  // The DXT entries get 30 for colour because they are compressed a second time. GLOW.DDS alone
  // has a low alpha bound too, as it is the one texture not made by Opaque().
  for (const Bound& b : std::vector<Bound>{{"WATER.DDS", 30, 99},
                                           {"ROCK.DDS", 30, 99},
                                           {"GLOW.DDS", 30, 30},
                                           {"SIGN.TGA", 99, 99},
                                           {"ROAD.BMP", 99, 99}}) {
    SCOPED_TRACE(b.name);
    Bytes original;
    for (const Texture& t : Textures()) {
      if (t.name == b.name) original = t.file;
    }
    const Bytes now = EntryContent(*env, b.name);
    // Taken from the entry's name, because a Targa file has no signature at its start to be
    // recognised by.
    const auto hint = image::ContainerFromName(b.name);
    const image::Facts was = image::Probe(original, hint);
    const image::Facts is = image::Probe(now, hint);
    EXPECT_EQ(is.format, was.format);
    EXPECT_EQ(is.width, was.width);
    EXPECT_EQ(is.height, was.height);
    EXPECT_EQ(is.mipCount, was.mipCount);
    EXPECT_EQ(image::StoresAlpha(now, hint), image::StoresAlpha(original, hint));
    const Image before = image::Decode(original, hint);
    const Image after = image::Decode(now, hint);
    EXPECT_GE(Psnr(before, after, false), b.rgb);
    EXPECT_GE(Psnr(before, after, true), b.alpha);
  }
  EXPECT_EQ(Zra(*env, {"test", kArchive, "-q"}).status, 0);
}

TEST(AddPicture, AnotherSizeAsAndADryRun) {
  auto env = TextureArchive();
  // 128x32 differs from the entry's 64x64 and has a longer chain: seven halvings of the longer
  // side, so 8 levels where the entry had 7.
  testing_support::PutMemoryFile(*env, "big.png", image::EncodePng(Opaque(128, 32, 7)));
  // A dry run says what it would encode and writes nothing.
  const Bytes before = FileBytes(*env, kArchive);
  // The lower-case --as name has to find WATER.DDS, and the messages give the stored spelling. The
  // dry run goes first, while the entry still has its old size.
  auto dry = Zra(*env, {"add", kArchive, "big.png", "--as", "water.dds", "-n"});
  ASSERT_EQ(dry.status, 0) << dry.err;
  EXPECT_NE(dry.err.find("zra: WATER.DDS: would be encoded as DDS/DXT5, 128x32 (size changed "
                         "from 64x64), from big.png\n"),
            std::string::npos)
      << dry.err;
  EXPECT_EQ(dry.out, "M WATER.DDS\n");
  EXPECT_EQ(FileBytes(*env, kArchive), before);

  auto run = Zra(*env, {"add", kArchive, "big.png", "--as", "water.dds"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.err.find("zra: WATER.DDS: DXT5, 128x32, 8 mip levels, size changed from 64x64, "
                         "from big.png\n"),
            std::string::npos)
      << run.err;
  const image::Facts facts = image::Probe(EntryContent(*env, "WATER.DDS"), image::Container::Dds);
  EXPECT_EQ(facts.format, "DDS/DXT5");
  EXPECT_EQ(facts.width, 128u);
  EXPECT_EQ(facts.mipCount, 8u);

  // --as takes one file.
  EXPECT_EQ(Zra(*env, {"add", kArchive, "big.png", "big.png", "--as", "ROCK.DDS"}).status,
            static_cast<int>(Exit::Usage));
}

TEST(AddPicture, APlainFileOfAnotherFormatIsSaidOrKeptInTheEntrysFormat) {
  auto env = TextureArchive();
  const Image picture = Colourful(64, 64, 9, false);
  testing_support::PutMemoryFile(*env, "in/WATER.DDS", DdsCompressed(picture, "DXT1"));
  // Without --keep-format the file goes in as it is, and the change of format is only reported.
  auto said = Zra(*env, {"add", kArchive, "in/WATER.DDS"});
  ASSERT_EQ(said.status, 0) << said.err;
  EXPECT_NE(said.err.find("zra: WATER.DDS: in/WATER.DDS is DDS/DXT1 without alpha, the entry was "
                          "DDS/DXT5 with alpha (--keep-format encodes it in the entry's format)\n"),
            std::string::npos)
      << said.err;
  EXPECT_EQ(image::Probe(EntryContent(*env, "WATER.DDS"), image::Container::Dds).format,
            "DDS/DXT1");

  // A new archive, because WATER.DDS in the first one is DXT1 by now and would no longer differ
  // from the input.
  auto env2 = TextureArchive();
  testing_support::PutMemoryFile(*env2, "in/WATER.DDS", DdsCompressed(picture, "DXT1"));
  // Uncompressed 24-bit, against an entry that is run-length coded 32-bit; the alpha check below
  // shows that the entry's layout won.
  testing_support::PutMemoryFile(*env2, "in/SIGN.TGA", TgaFile(Opaque(12, 8, 4), {2, 24, 0x20}));
  // A dry run says what it would encode; -q says nothing, and neither writes.
  const Bytes before = FileBytes(*env2, kArchive);
  auto dry = Zra(*env2, {"add", kArchive, "in/WATER.DDS", "--keep-format", "-n"});
  EXPECT_NE(
      dry.err.find("zra: WATER.DDS: would be encoded as DDS/DXT5, 64x64, from in/WATER.DDS\n"),
      std::string::npos)
      << dry.err;
  EXPECT_EQ(Zra(*env2, {"add", kArchive, "in/WATER.DDS", "--keep-format", "-n", "-q"}).err, "");
  EXPECT_EQ(FileBytes(*env2, kArchive), before);
  auto kept = Zra(*env2, {"add", kArchive, "in/WATER.DDS", "in/SIGN.TGA", "--keep-format"});
  ASSERT_EQ(kept.status, 0) << kept.err;
  EXPECT_EQ(kept.err.find("--keep-format encodes"), std::string::npos) << kept.err;
  const image::Facts water = image::Probe(EntryContent(*env2, "WATER.DDS"), image::Container::Dds);
  EXPECT_EQ(water.format, "DDS/DXT5");
  // The input holds just its top level, so the 7 levels must have been made while encoding.
  EXPECT_EQ(water.mipCount, 7u);
  EXPECT_TRUE(image::StoresAlpha(EntryContent(*env2, "SIGN.TGA"), image::Container::Tga));

  // Layouts of one format that a reader of the entry may rely on count too: run-length
  // coding, bit count; the same layout is taken without a word.
  struct Replacement {
    std::string file, name;
    Bytes bytes;
    std::string said;  // "" for nothing
  };
  // The first number in the Targa braces is the image type: 10 is run-length coded, as in the
  // archive, and 2 is not. The second is the bit count.
  for (const Replacement& r : std::vector<Replacement>{
           {"in/SIGN.TGA", "SIGN.TGA", TgaFile(Opaque(12, 8, 4), {2, 32, 0x20}),
            "in/SIGN.TGA is TGA 32-bit with alpha, the entry was TGA 32-bit RLE with alpha"},
           {"in/SIGN.TGA", "SIGN.TGA", TgaFile(Opaque(12, 8, 4), {10, 32, 0x20}), ""},
           {"in/ROAD.BMP", "ROAD.BMP", BmpFile(Opaque(6, 4, 5), 32), "the entry was BMP 24-bit"},
           {"in/ROAD.BMP", "ROAD.BMP", BmpFile(Opaque(6, 4, 5), 24), ""},
       }) {
    SCOPED_TRACE(r.file + " " + r.said);
    // Each row needs the original entry, since an earlier replacement would change the format it
    // is compared with.
    auto replaced = TextureArchive();
    testing_support::PutMemoryFile(*replaced, r.file, r.bytes);
    const auto run = Zra(*replaced, {"add", kArchive, r.file});
    ASSERT_EQ(run.status, 0) << run.err;
    // An empty string is found in any text, so these rows check that the hint about --keep-format
    // is absent instead.
    if (r.said.empty()) {
      EXPECT_EQ(run.err.find("--keep-format encodes"), std::string::npos) << run.err;
    } else {
      EXPECT_NE(run.err.find("zra: " + r.name + ": "), std::string::npos) << run.err;
      EXPECT_NE(run.err.find(r.said), std::string::npos) << run.err;
    }
  }

  // The same format is taken without a word.
  auto env3 = TextureArchive();
  testing_support::PutMemoryFile(*env3, "in/ROCK.DDS", DdsCompressed(Opaque(32, 16, 8), "DXT1"));
  auto same = Zra(*env3, {"add", kArchive, "in/ROCK.DDS"});
  // Compared whole, so any extra line on the error stream fails it; six of the seven entries are
  // kept.
  EXPECT_EQ(same.err, "zra: " + kArchive + ": 1 replaced, 0 added, 0 removed, 6 kept\n");
}

TEST(AddPicture, RefusedPicturesLeaveTheArchiveAsItWas) {
  struct Case {
    std::string file;
    std::vector<std::string> extra;
    int status;
    std::string message;
  };
  // Status 2 is for a target that can't be used, whether missing, unmatched or not a picture;
  // status 1 is for an entry that was found but can't be encoded. In the last row --as overrides
  // the file's own name, so the message is about CAR.ZMD and not WATER.DDS.
  const std::vector<Case> cases = {
      {"NOSUCH.DDS.png", {}, 2, "the archive has no entry NOSUCH.DDS;"},
      {"CAR.ZMD.png", {}, 2, "CAR.ZMD is not one;"},
      {"picture.png", {}, 2, "picture matches none of"},
      {"ENV.DDS.png", {}, 1, "cube map"},
      {"WATER.DDS.png", {"--as", "car.zmd"}, 2, "CAR.ZMD is not one;"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    auto env = TextureArchive();
    // A valid PNG, so that the refusal can come only from the target.
    testing_support::PutMemoryFile(*env, c.file, image::EncodePng(Opaque(4, 4, 1)));
    const Bytes before = FileBytes(*env, kArchive);
    std::vector<std::string> args = {"add", kArchive, c.file};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    // The dry run must refuse with the same status and message as the real one. "-n" is taken off
    // again after its run, or the second pass would be dry too.
    for (bool dry : {true, false}) {
      if (dry) args.push_back("-n");
      const auto run = Zra(*env, args);
      if (dry) args.pop_back();
      EXPECT_EQ(run.status, c.status) << run.err;
      EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
      EXPECT_NE(run.err.find("nothing added"), std::string::npos) << run.err;
    }
    // Checked after both runs, so it covers the real add as well as the dry one.
    EXPECT_EQ(FileBytes(*env, kArchive), before);
  }
  // A damaged PNG for a real entry.
  auto env = TextureArchive();
  // A correct eight-byte PNG signature followed by junk, so the file looks like a PNG and fails
  // only when it is decoded. The entry exists, hence status 1.
  testing_support::PutMemoryFile(*env, "WATER.DDS.png", FromText("\x89PNG\r\n\x1a\nnot really"));
  const auto run = Zra(*env, {"add", kArchive, "WATER.DDS.png"});
  EXPECT_EQ(run.status, 1) << run.err;
  EXPECT_NE(run.err.find("cannot encode it as WATER.DDS"), std::string::npos) << run.err;
}

}  // namespace
