/*
 * Checks the platform layer on a POSIX system: how errno values and library errors become legacy
 * codes and report texts, how the default Env treats real files, and how text converts between
 * UTF-8 and Windows-1252. The file tests work on relative names inside a scratch folder and turn a
 * raised zra::Error into its code through CodeOf, where 0 means nothing was raised. The conversion
 * and report tests need no files of their own and mostly walk tables of input and expected result.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <new>
#include <regex>
#include <string>
#include <system_error>
#include <vector>

#include "files.h"
#include "platform/console.h"
#include "platform/failure.h"
#include "platform/posix/errors.h"
#include "platform/text.h"
#include "test_envs.h"
#include "zra/env.h"
#include "zra/error.h"

namespace {

using testing_support::TempDir;

// Runs each test in a scratch folder of its own, as the programs run in theirs.
class InScratchFolder : public ::testing::Test {
 protected:
  // The old folder is kept as the absolute path getcwd gives, so TearDown can return to it from
  // anywhere.
  void SetUp() override {
    char buf[4096];
    ASSERT_NE(getcwd(buf, sizeof buf), nullptr);
    previous_ = buf;
    ASSERT_EQ(chdir(dir_.path().c_str()), 0);
  }
  // Runs before dir_ is destroyed, so the process is no longer standing in the scratch folder by
  // then.
  void TearDown() override { ASSERT_EQ(chdir(previous_.c_str()), 0); }
  TempDir dir_;
  std::string previous_;
};

// Gives the legacy code of the zra::Error that `f` raises, or 0 when it returns normally. Other
// exceptions pass through and fail the test.
int CodeOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const zra::Error& failure) {
    return platform::LegacyFileCode(failure.fileError(), failure.path());
  }
  return 0;
}

// Several errno values share one code, so the table runs one way: from errno to code, then from
// code to message. Codes without a text of their own come out as "I/O error N". The checks after
// the loop cover codes that none of the table's errno values leads to.
TEST(ErrorCodes, ErrnoMapsToWindowsCodesAndTheirMessages) {
  struct Case {
    int err, code;
    const char* message;
  } cases[] = {
      {ENOTDIR, 3, "Invalid filename"},     {EMFILE, 4, "Too many open files"},
      {ENFILE, 4, "Too many open files"},   {EACCES, 5, "File access denied"},
      {EPERM, 5, "File access denied"},     {EROFS, 5, "File access denied"},
      {EISDIR, 5, "File access denied"},    {ETXTBSY, 5, "File access denied"},
      {EBUSY, 32, "I/O error 32"},          {EINVAL, 87, "I/O error 87"},
      {ENOSPC, 112, "I/O error 112"},       {EDQUOT, 112, "I/O error 112"},
      {ENAMETOOLONG, 206, "I/O error 206"}, {EFBIG, 223, "I/O error 223"},
      {ELOOP, 5, "File access denied"},     {ENXIO, 5, "File access denied"},
      {EEXIST, 80, "I/O error 80"},         {ESPIPE, 87, "I/O error 87"},
      {EIO, 1117, "I/O error 1117"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(platform::CodeFromErrno(c.err), c.code) << c.err;
    EXPECT_EQ(platform::MessageForCode(c.code), c.message) << c.err;
  }
  EXPECT_EQ(platform::MessageForCode(100), "Read beyond end of file");
  EXPECT_EQ(platform::MessageForCode(101), "Disk full");
  EXPECT_EQ(platform::MessageForCode(106), "Invalid numeric input");
  EXPECT_EQ(platform::MessageForCode(2), "File not found");
}

// ENOENT alone does not say whether the file or its folder is missing, so the path decides: a bare
// name lies in the current folder, which exists, and gives 2, while a missing folder on the way
// gives 3.
TEST_F(InScratchFolder, MissingFileIsNotFoundOnlyWhenItsFolderExists) {
  zra::Env& env = zra::Env::Default();
  EXPECT_EQ(platform::CodeFromErrno(ENOENT, "nothing.zra"), 2);
  EXPECT_EQ(platform::CodeFromErrno(ENOENT, "no/such/folder/x.zra"), 3);
  EXPECT_EQ(CodeOf([&] { env.OpenForUpdate("nothing.zra"); }), 2);
  // Asking for the file to be created does not create its folder, so this is still 3.
  EXPECT_EQ(CodeOf([&] { env.OpenInPlace("missing/x.zra", true); }), 3);
}

// Root passes the kernel's permission check whatever the mode bits say, so the refusals expected
// here cannot be left to open alone.
TEST_F(InScratchFolder, ReadOnlyFilesRefuseWritingEvenToRoot) {
  zra::Env& env = zra::Env::Default();
  testing_support::WriteFile("ro.bin", "old");
  struct stat st;
  ASSERT_EQ(stat("ro.bin", &st), 0);
  const mode_t before = st.st_mode & 0777;
  testing_support::MakeReadOnly("ro.bin");
  EXPECT_EQ(CodeOf([&] { env.OpenForUpdate("ro.bin"); }), 5);
  EXPECT_EQ(CodeOf([&] { env.OpenInPlace("ro.bin", true); }), 5);
  // On POSIX, removing a name depends on the folder's permissions and not on the file's, so a
  // plain unlink would succeed here.
  EXPECT_FALSE(env.RemoveWritable("ro.bin"));
  EXPECT_EQ(testing_support::ReadFile("ro.bin"), "old");

  env.MakeWritable("ro.bin");
  // The mode has changed since the first stat, so it is read again. With 0664 before, clearing
  // every write bit leaves 0444, and the owner's bit makes it 0644.
  ASSERT_EQ(stat("ro.bin", &st), 0);
  // Only the owner's write bit comes back; the others stay cleared.
  EXPECT_EQ(st.st_mode & 0777, (before & ~0222) | S_IWUSR);
  EXPECT_EQ(CodeOf([&] { env.OpenForUpdate("ro.bin"); }), 0);
  EXPECT_TRUE(env.RemoveWritable("ro.bin"));
  EXPECT_FALSE(env.FileMayExist("ro.bin"));
}

TEST_F(InScratchFolder, ShortReadsFailWithTheirCodeAndWritesPastTheEndExtend) {
  zra::Env& env = zra::Env::Default();
  testing_support::WriteFile("f.bin", "0123456789");
  auto f = env.OpenForUpdate("f.bin");
  EXPECT_EQ(f->Size(), 10);
  char buf[16];
  // Bytes 4 to 9 reach exactly the end of the ten-byte file, which is still a full read.
  f->ReadAt(4, buf, 6);
  EXPECT_EQ(std::string(buf, 6), "456789");
  // Two bytes are left at offset 8 and three are asked for; a short read is a failure with code
  // 100, not a smaller count.
  EXPECT_EQ(CodeOf([&] { f->ReadAt(8, buf, 3); }), 100);
  f->Close();
  auto w = env.OpenInPlace("f.bin", false);
  // One byte at offset 20 makes the length 21.
  w->WriteAt(20, "x", 1);  // past the end is allowed; writing there extends the file
  EXPECT_EQ(w->Size(), 21);
  w->Close();
}

// The archive's length is what was written: the room reserved ahead of a large write
// never lengthens it.
TEST_F(InScratchFolder, ReservedRoomLeavesTheLengthToTheWrites) {
  // 3 << 20 is 3 MiB, so after the four bytes of "head" the length must be 3145732 exactly.
  const std::string block(3 << 20, 'z');
  auto f = zra::Env::Default().OpenInPlace("r.bin", true);
  f->WriteAt(0, "head", 4);
  // The length is checked while the file is open as well as after closing, so surplus room may not
  // show at either time.
  EXPECT_EQ(f->Size(), 4);
  f->WriteAt(4, block.data(), block.size());
  EXPECT_EQ(f->Size(), 4 + static_cast<std::int64_t>(block.size()));
  f->Close();
  EXPECT_EQ(testing_support::ReadFile("r.bin"), "head" + block);
}

// The table holds the places where the two encodings differ: bytes 80 to 9F, which mostly stand
// for characters far from their own number, and the five of them that Windows-1252 leaves
// undefined, which map to the code points of the same value.
TEST(Text, Utf8AndWindows1252ConvertBothWays) {
  struct Case {
    std::string utf8, cp1252;
  } cases[] = {
      {"road.bmp", "road.bmp"},
      {"caf\xC3\xA9", "caf\xE9"},                                            // e acute
      {"\xE2\x82\xAC", "\x80"},                                              // euro sign
      {"\xC5\xB8", "\x9F"},                                                  // Y diaeresis
      {"\xC2\x81\xC2\x8D\xC2\x8F\xC2\x90\xC2\x9D", "\x81\x8D\x8F\x90\x9D"},  // undefined bytes
  };
  for (const Case& c : cases) {
    EXPECT_EQ(platform::Utf8ToCp1252(c.utf8), c.cp1252) << c.utf8;
    EXPECT_EQ(platform::Cp1252ToUtf8(c.cp1252), c.utf8) << c.utf8;
  }
  // Every byte survives the way out to UTF-8 and back.
  std::string all;
  // Starts at 1, so the zero byte is not part of this check.
  for (int b = 1; b < 256; ++b)
    all += static_cast<char>(b);
  EXPECT_EQ(platform::Utf8ToCp1252(platform::Cp1252ToUtf8(all)), all);
}

// A well-formed character that Windows-1252 lacks becomes one question mark, however many bytes it
// took. Bytes that are not valid UTF-8 are kept as they are, since they may already be
// Windows-1252 text.
TEST(Text, UnrepresentableCharactersAndStrayBytes) {
  EXPECT_EQ(platform::Utf8ToCp1252("\xE6\x97\xA5.bmp"), "?.bmp");     // CJK character
  EXPECT_EQ(platform::Utf8ToCp1252("\xF0\x9F\x98\x80"), "?");         // emoji, 4 bytes
  EXPECT_EQ(platform::Utf8ToCp1252("a\xE9z"), "a\xE9z");              // not UTF-8: kept
  EXPECT_EQ(platform::Utf8ToCp1252("\xC0\xAF"), "\xC0\xAF");          // overlong form
  EXPECT_EQ(platform::Utf8ToCp1252("\xED\xA0\x80"), "\xED\xA0\x80");  // surrogate
  EXPECT_EQ(platform::Utf8ToCp1252("\xE2\x82"), "\xE2\x82");          // cut short
  // Counts characters and not bytes: the two bytes of the accented letter count once, giving 4
  // from 5 bytes, while a stray byte counts as one by itself.
  EXPECT_EQ(platform::Utf8Length("caf\xC3\xA9"), 4u);
  EXPECT_EQ(platform::Utf8Length("a\xE9z"), 3u);
}

// The library's failures reach the report with the programs' own texts: a file's by
// the code the system gave, or the library's for what the system gave none for.
TEST(ErrorCodes, LibraryFailuresAreReportedWithTheProgramsTexts) {
  // Wraps an errno value in the system category, the form in which a failed system call's code
  // reaches zra::Error.
  const auto system = [](int err) { return std::error_code(err, std::system_category()); };
  struct Case {
    zra::Error error;
    const char* kind;
    const char* message;
  } cases[] = {
      {zra::Error::FromFile(system(ELOOP), "x"), "EInOutError", "File access denied"},
      {zra::Error::FromFile(system(ENOSPC), "x"), "EInOutError", "I/O error 112"},
      {zra::Error::FromFile(system(EMFILE), "x"), "EInOutError", "Too many open files"},
      {zra::Error::FromFile(system(ENOENT), "no/such/folder/x"), "EInOutError", "Invalid filename"},
      {zra::Error::FromFile(zra::FileErrc::EndOfFile, "x"), "EInOutError",
       "Read beyond end of file"},
      {zra::Error::FromFile(zra::FileErrc::DiskFull, "x"), "EInOutError", "Disk full"},
      {zra::Error::FromFile(zra::FileErrc::NoSuchFile, "x"), "EInOutError", "File not found"},
      {zra::Error::FromFile(zra::FileErrc::Refused, "x"), "EInOutError", "File access denied"},
      {zra::Error::FromFile(zra::FileErrc::NegativePosition, "x"), "EInOutError", "I/O error 131"},
      {zra::Error::FromFile(zra::FileErrc::NegativeLength, "x"), "EInOutError", "I/O error 87"},
      {zra::Error::FromFile(std::make_error_code(std::errc::not_supported), "x"), "EInOutError",
       "I/O error 50"},
      // A file failure of no code at all.
      {zra::Error(zra::Errc::File, "x: gone"), "EInOutError", "I/O error 0"},
      {zra::Error(zra::Errc::Range, "too many entries"), "ERangeError", "Range check error"},
      {zra::Error(zra::Errc::Stream, "data error"), "Exception", "data error"},
      {zra::Error::OutOfMemory(), "EOutOfMemory", "Out of memory"},
  };
  // The kind follows the error's class: file failures give EInOutError with the text of their
  // code, a range error has a fixed text, and a stream error keeps the message it was made with.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    std::string kind, message;
    platform::ReportKindAndMessage(c.error, kind, message);
    EXPECT_EQ(kind, c.kind);
    EXPECT_EQ(message, c.message);
  }
}

TEST(Console, EveryTenthMarkIsAHash) {
  std::string row;
  // The same row as the archive's own progress marks give: a hash at indexes 9 and 19.
  for (size_t i = 0; i < 25; ++i)
    row += platform::ProgressMark(i);
  EXPECT_EQ(row, "*********#*********#*****");
}

TEST(FailureReport, FormatsKindModuleAddressAndMessage) {
  // The message is passed without a full stop, and the expected text shows that the report adds
  // one.
  std::string text = platform::FailureReportText("EInOutError", "ZraPack", "File not found");
  EXPECT_TRUE(std::regex_match(
      text, std::regex("Exception EInOutError in module ZraPack at [0-9A-F]{8}\\.\r\n"
                       "File not found\\.\r\n\r\n")))
      << text;
  // No second period, and none for an empty message.
  EXPECT_NE(platform::FailureReportText("E", "m", "Done.").find("\r\nDone.\r\n\r\n"),
            std::string::npos);
  // With an empty message the full stop after the address is followed by three line ends: its own,
  // the empty message's and the closing blank line's.
  EXPECT_NE(platform::FailureReportText("E", "m", "").find(".\r\n\r\n\r\n"), std::string::npos);
}

}  // namespace
