// One name, two spellings: an archive holding BRüCKE.ZMD (ü lower-case, as a packer
// that upper-cases only a-z stores it) is found as BRÜCKE.ZMD by every command that
// looks a name up, and a second entry of that name is never made beside it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "archive_builder.h"
#include "test_envs.h"
#include "zra/env.h"
#include "zra/reader.h"
#include "zra_in_process.h"

namespace {

using testing_support::ArchiveBuilder;

const std::string kStored =
    "BR\xFC"
    "CKE.ZMD";  // Windows-1252, ü
const std::string kTyped =
    "BR\xC3\x9C"
    "CKE.ZMD";  // UTF-8, Ü
const std::string kShown =
    "BR\xC3\xBC"
    "CKE.ZMD";  // UTF-8, ü

const std::string kUpper =
    "BR\xDC"
    "CKE.ZMD";  // Windows-1252, Ü

std::vector<std::uint8_t> Bytes(const std::string& s) {
  return {s.begin(), s.end()};
}

std::string Archive(const std::string& bridgeName, const std::string& bridge) {
  ArchiveBuilder b;
  b.Add("ROAD.BMP", "road", true, 18);
  b.Add(bridgeName, bridge, true, 17);
  return b.Build();
}

using Contents = std::vector<std::pair<std::string, std::string>>;

// Name (Windows-1252) and content of each entry, in directory order.
Contents ContentsOf(zra::Env& env, const std::string& path) {
  const zra::Reader reader = zra::Reader::Open(env, path);
  Contents out;
  for (std::size_t i = 0; i < reader.entries().size(); ++i) {
    const zra::Bytes content = reader.ReadContent(i);
    out.emplace_back(reader.entry(i).storedName, std::string(content.begin(), content.end()));
  }
  return out;
}

TEST(SameName, EveryCommandFindsTheEntryInEitherCase) {
  struct Case {
    const char* what;
    std::vector<std::string> args;
    int status;
    std::string out;      // standard output, exactly
    std::string err;      // held in standard error: a write's account; "" for nothing
    std::string written;  // the archive the command writes, if any
    Contents entries;     // and what it then holds
  };
  const Contents replaced = {{"ROAD.BMP", "road"}, {kUpper, "new bridge"}};
  const std::vector<Case> cases = {
      {"cat", {"cat", "a.zra", kTyped}, 0, "bridge", "", "", {}},
      {"info", {"info", "a.zra", kTyped}, 0, "", "", "", {}},
      {"list", {"list", "a.zra", kTyped}, 0, kShown + "\n", "", "", {}},
      {"extract", {"extract", "a.zra", kTyped, "-C", "out"}, 0, "", "", "", {}},
      {"remove",
       {"remove", "a.zra", kTyped},
       0,
       "",
       "0 replaced, 0 added, 1 removed, 1 kept",
       "a.zra",
       {{"ROAD.BMP", "road"}}},
      {"add",
       {"add", "a.zra", "new/" + kTyped},
       0,
       "",
       "1 replaced, 0 added, 0 removed, 1 kept",
       "a.zra",
       replaced},
      {"update",
       {"update", "a.zra", "new"},
       0,
       "",
       "1 replaced, 0 added, 0 removed, 1 kept",
       "a.zra",
       replaced},
      {"merge",
       {"merge", "a.zra", "mod.zra", "-o", "out.zra"},
       0,
       "",
       "mod.zra: replaces " + kTyped + "\nzra: out.zra: 2 replaced, 0 added",
       "out.zra",
       {{"ROAD.BMP", "road"}, {kUpper, "mod"}}},
      // Paired, and changed: the names differ, if only in case.
      {"diff", {"diff", "a.zra", "same.zra"}, 1, "M " + kShown + "\n", "", "", {}},
      // U is not Ü.
      {"cat of another name",
       {"cat", "a.zra", "BRUCKE.ZMD"},
       4,
       "",
       "no entry named BRUCKE.ZMD",
       "",
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto env = zra::NewMemoryEnv();
    testing_support::PutMemoryFile(*env, "a.zra", Bytes(Archive(kStored, "bridge")));
    testing_support::PutMemoryFile(*env, "mod.zra", Bytes(Archive(kUpper, "mod")));
    testing_support::PutMemoryFile(*env, "same.zra", Bytes(Archive(kUpper, "bridge")));
    testing_support::PutMemoryFile(*env, "new/" + kTyped, Bytes("new bridge"));
    testing_support::PutMemoryFile(*env, "new/ROAD.BMP", Bytes("road"));
    const testing_support::ZraOutcome r = testing_support::RunZraInProcess(*env, c.args);
    EXPECT_EQ(r.status, c.status) << r.err;
    if (c.args[0] == "info") {
      EXPECT_NE(r.out.find(kShown), std::string::npos) << r.out;
    } else {
      EXPECT_EQ(r.out, c.out);
    }
    if (c.err.empty()) {
      EXPECT_EQ(r.err, "");
    } else {
      EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    }
    if (!c.written.empty()) {
      EXPECT_EQ(ContentsOf(*env, c.written), c.entries);
    }
    if (c.args[0] == "extract") {
      bool found = false;
      const std::vector<std::uint8_t> bytes =
          testing_support::MemoryFileBytes(*env, "out/" + kShown, &found);
      EXPECT_TRUE(found);
      EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "bridge");
    }
  }
}

}  // namespace
