// The system Env's calls for a program that writes an archive over the file already at
// its path: what it opens, keeps, removes and makes writable, and what it refuses.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "files.h"
#include "test_envs.h"
#include "zra/env.h"
#include "zra/error.h"
#include "zra/format.h"
#include "zra/in_place.h"
#include "zra/reader.h"
#include "zra/writer.h"

namespace {

using testing_support::FileErrorOf;
using testing_support::TempDir;

TEST(InPlace, WritesOverTheFileWithoutTruncatingIt) {
  zra::Env& env = zra::Env::Default();
  TempDir dir;
  const std::string path = dir / "a.zra";
  testing_support::WriteFile(path, "old archive, longer");
  auto file = env.OpenInPlace(path, false);
  EXPECT_EQ(file->Size(), 19);
  file->WriteAt(4, "ARCH", 4);
  file->WriteAt(0, "new", 3);
  file->Append("!", 1);  // at the file's end, not after the last write
  EXPECT_EQ(file->Size(), 20);
  file->Close();
  EXPECT_EQ(testing_support::ReadFile(path), "new ARCHive, longer!");

  // Created, or truncated, when asked to.
  env.OpenInPlace(path, true)->Close();
  EXPECT_EQ(testing_support::ReadFile(path), "");
  env.OpenInPlace(dir / "b.zra", true)->Close();
  EXPECT_TRUE(testing_support::IsRegularFile(dir / "b.zra"));
  EXPECT_EQ(FileErrorOf([&] { env.OpenInPlace(dir / "missing.zra", false); }),
            std::errc::no_such_file_or_directory);
}

// An archive written over an older, longer file keeps the old tail, and the front counts
// it in DataSize, as the file's length gives it; each payload stands where its entry says.
TEST(InPlace, AnArchiveWrittenOverALongerFileCountsItsTail) {
  TempDir dir;
  const std::string path = dir / "a.zra";
  const std::string old(2000, 'x');
  testing_support::WriteFile(path, old);
  const std::string road = testing_support::SampleBytes(700, 1), sky(300, 's');
  std::vector<zra::DirEntry> directory(2);
  directory[0].Name = zra::MakeNameField("ROAD.BMP");
  directory[1].Name = zra::MakeNameField("SKY.DDS");
  directory[1].Kind = 5;
  zra::InPlaceArchive archive(zra::Env::Default(), path, directory);
  archive.WriteFront();
  archive.OpenData();
  for (std::size_t i = 0; i < 2; ++i) {
    const std::string& content = i == 0 ? road : sky;
    ASSERT_TRUE(archive.Append(
        i,
        zra::PackContent(reinterpret_cast<const std::uint8_t*>(content.data()), content.size())));
  }
  archive.CloseData();
  archive.WriteFront();

  const std::string bytes = testing_support::ReadFile(path);
  ASSERT_EQ(bytes.size(), old.size());
  const zra::Reader reader = zra::Reader::Open(zra::Env::Default(), path, zra::OpenOptions{});
  EXPECT_EQ(reader.header().DataSize, static_cast<std::int32_t>(old.size() - reader.dataStart()));
  ASSERT_EQ(reader.entries().size(), 2u);
  EXPECT_EQ(reader.entry(1).kind, 5);
  const zra::Entry& last = reader.entry(1);
  EXPECT_EQ(bytes.substr(static_cast<std::size_t>(last.position + last.packedSize)),
            old.substr(static_cast<std::size_t>(last.position + last.packedSize)));
  for (std::size_t i = 0; i < 2; ++i) {
    const zra::Bytes content = reader.ReadContent(i);
    EXPECT_EQ(std::string(content.begin(), content.end()), i == 0 ? road : sky) << i;
  }
}

// Nothing but a regular file this user may write is opened, for root too, whether or
// not the call may create: a link is never followed, a FIFO never waited for.
TEST(InPlace, RefusesWhatIsNotAWritableRegularFile) {
  zra::Env& env = zra::Env::Default();
  TempDir dir;
  testing_support::WriteFile(dir / "target", "kept");
  testing_support::WriteFile(dir / "read-only", "kept");
  testing_support::MakeReadOnly(dir / "read-only");
  testing_support::MakeDir(dir / "folder");
  std::filesystem::create_symlink("target", dir / "link");
  std::filesystem::create_symlink("nowhere", dir / "dangling");
  ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0644), 0);
  for (const char* name : {"read-only", "folder", "link", "dangling", "fifo"}) {
    for (const bool create : {false, true}) {
      SCOPED_TRACE(std::string(name) + (create ? ", create" : ""));
      EXPECT_EQ(FileErrorOf([&] { env.OpenInPlace(dir / name, create); }),
                std::errc::permission_denied);
    }
  }
  EXPECT_EQ(testing_support::ReadFile(dir / "target"), "kept");
  EXPECT_EQ(testing_support::ReadFile(dir / "read-only"), "kept");
  EXPECT_FALSE(testing_support::Exists(dir / "nowhere"));
}

TEST(InPlace, RemovesAsWindowsDeletesAndMakesWritableOnlyTheFileItself) {
  zra::Env& env = zra::Env::Default();
  TempDir dir;
  testing_support::WriteFile(dir / "plain", "x");
  testing_support::WriteFile(dir / "target", "x");
  testing_support::WriteFile(dir / "read-only", "x");
  testing_support::MakeReadOnly(dir / "read-only");
  testing_support::MakeReadOnly(dir / "target");
  testing_support::MakeDir(dir / "folder");
  std::filesystem::create_symlink("target", dir / "link");
  std::filesystem::create_symlink("target", dir / "link2");
  ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0644), 0);
  struct Row {
    const char* name;
    bool removed;
  } rows[] = {{"plain", true},   {"link", true},  {"read-only", false},
              {"folder", false}, {"fifo", false}, {"missing", false}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(env.RemoveWritable(dir / row.name), row.removed);
    EXPECT_EQ(testing_support::Exists(dir / row.name),
              !row.removed && row.name != std::string("missing"));
  }
  EXPECT_TRUE(testing_support::IsReadOnly(dir / "target"));  // a link goes, never its file

  // Only the owner's write bit comes back, and never through a link.
  struct stat st;
  ASSERT_EQ(stat((dir / "read-only").c_str(), &st), 0);
  const mode_t before = st.st_mode & 0777;
  env.MakeWritable(dir / "link2");
  EXPECT_TRUE(testing_support::IsReadOnly(dir / "target"));
  env.MakeWritable(dir / "read-only");
  ASSERT_EQ(stat((dir / "read-only").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, before | S_IWUSR);
  EXPECT_TRUE(env.RemoveWritable(dir / "read-only"));
}

TEST(InPlace, IdentifyTellsOneFileByAnyOfItsNames) {
  zra::Env& env = zra::Env::Default();
  TempDir dir;
  testing_support::WriteFile(dir / "a", "same bytes");
  testing_support::WriteFile(dir / "b", "same bytes");
  std::filesystem::create_symlink("a", dir / "link");
  EXPECT_TRUE(env.Identify(dir / "link").SameFileAs(env.Identify(dir / "a")));
  EXPECT_TRUE(env.Identify(dir / "./a").SameFileAs(env.Identify(dir / "a")));
  EXPECT_FALSE(env.Identify(dir / "b").SameFileAs(env.Identify(dir / "a")));
  EXPECT_FALSE(env.Identify(dir / "missing").SameFileAs(env.Identify(dir / "missing")));
}

}  // namespace
