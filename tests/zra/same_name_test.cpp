// One name, two spellings: an archive holding BRüCKE.ZMD (ü lower-case, as a packer
// that upper-cases only a-z stores it) is found as BRÜCKE.ZMD by every command that
// looks a name up, and a second entry of that name is never made beside it.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "archive_builder.h"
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

std::vector<std::uint8_t> Bytes(const std::string& s) {
  return {s.begin(), s.end()};
}

std::string Archive(const std::string& bridgeName, const std::string& bridge) {
  ArchiveBuilder b;
  b.Add("ROAD.BMP", "road", true, 18);
  b.Add(bridgeName, bridge, true, 17);
  return b.Build();
}

// name (Windows-1252) -> content, in directory order.
std::vector<std::pair<std::string, std::string>> Contents(zra::Env& env, const std::string& path) {
  const zra::Reader reader = zra::Reader::Open(env, path);
  std::vector<std::pair<std::string, std::string>> out;
  for (std::size_t i = 0; i < reader.entries().size(); ++i) {
    const zra::Bytes content = reader.ReadContent(i);
    out.emplace_back(reader.entry(i).storedName, std::string(content.begin(), content.end()));
  }
  return out;
}

TEST(SameName, EveryCommandFindsTheEntryInEitherCase) {
  using Contents_ = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    const char* what;
    std::vector<std::string> args;
    int status;
    std::string out;  // expected standard output, unless empty
    std::string err;  // what standard error holds: the account of a write, else nothing
    // What the command left, checked in the file system it ran in.
    std::function<void(zra::Env&)> check;
  };
  const Contents_ unchanged = {{"ROAD.BMP", "road"}, {kStored, "bridge"}};
  const std::vector<Case> cases = {
      {"cat", {"cat", "a.zra", kTyped}, 0, "bridge", "", nullptr},
      {"info", {"info", "a.zra", kTyped, "--json"}, 0, "", "", nullptr},
      {"list", {"list", "a.zra", kTyped}, 0, kShown + "\n", "", nullptr},
      {"extract",
       {"extract", "a.zra", kTyped, "-C", "out"},
       0,
       "",
       "",
       [](zra::Env& env) {
         bool found = false;
         const auto bytes = zra::MemoryFileBytes(env, "out/" + kShown, &found);
         EXPECT_TRUE(found);
         EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "bridge");
       }},
      {"remove",
       {"remove", "a.zra", kTyped},
       0,
       "",
       "0 replaced, 0 added, 1 removed, 1 kept",
       [](zra::Env& env) {
         EXPECT_EQ(Contents(env, "a.zra"), (Contents_{{"ROAD.BMP", "road"}}));
       }},
      {"add replaces",
       {"add", "a.zra", "new/" + kTyped},
       0,
       "",
       "1 replaced, 0 added, 0 removed, 1 kept",
       [](zra::Env& env) {
         EXPECT_EQ(Contents(env, "a.zra"), (Contents_{{"ROAD.BMP", "road"},
                                                      {"BR\xDC"
                                                       "CKE.ZMD",
                                                       "new bridge"}}));
       }},
      {"update replaces",
       {"update", "a.zra", "new"},
       0,
       "",
       "1 replaced, 0 added, 0 removed, 1 kept",
       [](zra::Env& env) {
         EXPECT_EQ(Contents(env, "a.zra"), (Contents_{{"ROAD.BMP", "road"},
                                                      {"BR\xDC"
                                                       "CKE.ZMD",
                                                       "new bridge"}}));
       }},
      {"merge replaces",
       {"merge", "a.zra", "mod.zra", "-o", "out.zra"},
       0,
       "",
       "mod.zra: replaces BR\xC3\x9C"
       "CKE.ZMD\nzra: out.zra: 2 replaced, 0 added",
       [](zra::Env& env) {
         EXPECT_EQ(Contents(env, "out.zra"), (Contents_{{"ROAD.BMP", "road"},
                                                        {"BR\xDC"
                                                         "CKE.ZMD",
                                                         "mod"}}));
       }},
      // Paired, and changed: the names differ, if only in case.
      {"diff pairs", {"diff", "a.zra", "same.zra"}, 1, "M " + kShown + "\n", "", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto env = zra::NewMemoryEnv();
    zra::PutMemoryFile(*env, "a.zra", Bytes(Archive(kStored, "bridge")));
    zra::PutMemoryFile(*env, "mod.zra",
                       Bytes(Archive("BR\xDC"
                                     "CKE.ZMD",
                                     "mod")));
    zra::PutMemoryFile(*env, "same.zra",
                       Bytes(Archive("BR\xDC"
                                     "CKE.ZMD",
                                     "bridge")));
    zra::PutMemoryFile(*env, "new/" + kTyped, Bytes("new bridge"));
    zra::PutMemoryFile(*env, "new/ROAD.BMP", Bytes("road"));
    const testing_support::ZraOutcome r = testing_support::RunZraInProcess(*env, c.args);
    EXPECT_EQ(r.status, c.status) << r.err;
    if (!c.out.empty()) {
      EXPECT_EQ(r.out, c.out);
    }
    if (c.check) c.check(*env);
    if (c.err.empty()) {
      EXPECT_EQ(r.err, "");
    } else {
      EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    }
  }
}

}  // namespace
