#include "zra/names.h"

#include <gtest/gtest.h>

#include <string>

#include "zra/format.h"

namespace {

// The rules of other systems, which this one can only show in-process.
TEST(NameRule, RefusedOnEverySystemOnWindowsAndByTheLegacyRule) {
  struct Case {
    std::string name;
    std::string everywhere;  // refusal with the portable rules
    std::string windows;     // with Windows' rules too
    bool legacyRefuses;      // ZraUnpack's rule, the same on every system
  };
  const std::string device = "name is a Windows device name";
  const std::string dotSpace = "name ends in a dot or a space";
  const std::string forbidden = "name holds a character Windows forbids in file names";
  const std::string separator = "name holds a path separator";
  const Case cases[] = {
      {"ROAD.BMP", "", "", false},
      {"", "empty name", "empty name", true},
      {"A/B", separator, separator, true},
      {"A\\B", separator, separator, true},
      {"C:X", "name holds a drive designator", "name holds a drive designator", true},
      {".", "name is . or ..", "name is . or ..", true},
      {"..", "name is . or ..", "name is . or ..", true},
      {"../X.BMP", separator, separator, true},
      {std::string("A.BMP\0B", 7), "name holds a zero byte", "name holds a zero byte", false},
      {"CON", "", device, false},
      {"con.bmp", "", device, false},
      {"NUL .TGA", "", device, false},
      {"COM1.DDS", "", device, false},
      {"LPT9", "", device, false},
      {"CONOUT$", "", device, false},
      {"COM0.BMP", "", "", false},
      {"CONSOLE.BMP", "", "", false},
      {"ROAD.BMP.", "", dotSpace, false},
      {"ROAD.BMP ", "", dotSpace, false},
      {"WHAT?.BMP", "", forbidden, false},
      {"A*B", "", forbidden, false},
      {"A<B>", "", forbidden, false},
      {"TAB\t.BMP", "", forbidden, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(zra::NameRefusal(c.name), c.everywhere);
    EXPECT_EQ(zra::NameRefusal(c.name, zra::NameRules::Portable), c.everywhere);
    EXPECT_EQ(zra::NameRefusal(c.name, zra::NameRules::Windows), c.windows);
    EXPECT_EQ(!zra::NameRefusal(c.name, zra::NameRules::Legacy).empty(), c.legacyRefuses);
  }
#ifdef _WIN32
  EXPECT_EQ(zra::SystemNameRules(), zra::NameRules::Windows);
#else
  EXPECT_EQ(zra::SystemNameRules(), zra::NameRules::Portable);
#endif
}

// Windows-1252 bytes of the letters whose case the fold joins, and of look-alikes it
// must keep apart.
TEST(NameRule, SameStoredNameFoldsWindows1252Letters) {
  struct Case {
    std::string a, b;
    bool same;
  };
  const Case cases[] = {
      {"BR\xFC"
       "CKE.DDS",
       "BR\xDC"
       "CKE.DDS",
       true},                                          // ü Ü
      {"road.bmp", "ROAD.BMP", true},                  // ASCII
      {"\xC0\xDE", "\xE0\xFE", true},                  // À Þ, à þ: the ends of the Latin-1 run
      {"\x8A\x8C\x8E\x9F", "\x9A\x9C\x9E\xFF", true},  // Š Œ Ž Ÿ
      {"\xD7", "\xF7", false},                         // × and ÷ are no letters
      {"\xDF", "SS", false},                           // ß folds to nothing longer
      {"\xDF", "\xFF", false},                         // nor to ÿ
      {"A.BMP", "A.BMP ", false},                      // lengths differ
      {"[", "{", false},                               // 0x5B and 0x7B are 32 apart, not letters
      {"@", "`", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.a + " / " + c.b);
    EXPECT_EQ(zra::SameStoredName(c.a, c.b), c.same);
    EXPECT_EQ(zra::SameStoredName(c.b, c.a), c.same);
    EXPECT_EQ(zra::FoldedName(c.a) == zra::FoldedName(c.b), c.same);
  }
}

TEST(NameRule, FoldedUtf8FoldsOnlyWhatWindows1252Holds) {
  EXPECT_EQ(zra::FoldedUtf8("BR\xC3\x9C"
                            "CKE \xC5\xA0"),
            "br\xC3\xBC"
            "cke \xC5\xA1");  // Ü Š
  // Ω is no Windows-1252 character: kept, not turned into '?'.
  EXPECT_EQ(zra::FoldedUtf8("\xCE\xA9X"), "\xCE\xA9x");
  // A stray byte and a cut sequence are kept as they are.
  EXPECT_EQ(zra::FoldedUtf8("\xFF"
                            "A\xC3"),
            "\xFF"
            "a\xC3");
  // A lead byte whose sequence breaks off: the letters after it fold all the same.
  EXPECT_EQ(zra::FoldedUtf8("\xC3"
                            "A\xE2\x82"
                            "B"),
            "\xC3"
            "a\xE2\x82"
            "b");
}

TEST(NameRule, StoredFormAndFileNameOfAName) {
  // A UTF-8 file name is stored in Windows-1252, a-z upper-cased, other letters as
  // they are.
  EXPECT_EQ(zra::StoredNameOfFile("br\xC3\xBC"
                                  "cke.dds"),
            "BR\xFC"
            "CKE.DDS");
  const std::string longName(300, 'a');
  EXPECT_EQ(zra::StoredName(longName), std::string(zra::kMaxNameLength, 'A'));
  // Written back as UTF-8, in the case asked for.
  EXPECT_EQ(zra::FileNameOf("BR\xFC"
                            "CKE.DDS"),
            "BR\xC3\xBC"
            "CKE.DDS");
  EXPECT_EQ(zra::FileNameOf("Road.BMP", true), "road.bmp");
  EXPECT_EQ(zra::FileNameOf("Road.BMP"), "ROAD.BMP");
}

}  // namespace
