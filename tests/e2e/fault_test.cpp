// Every file operation of a pack run and of an extraction is made to fail in turn, with
// each of a few errnos, by an LD_PRELOAD library (FAULT_INTERPOSER) that the programs
// know nothing of. Whatever fails, a run must end in one of its defined ways, never die
// of a signal, leave its inputs byte for byte as they were and create nothing but its
// target. A run that ends as if nothing happened must have done its whole job.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <iomanip>
#include <iostream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "archive_builder.h"
#include "files.h"
#include "process.h"
#include "target.h"
#include "transcript.h"

namespace {

using namespace testing_support;

const char* const kErrnos[] = {"ENOSPC", "EIO", "EACCES", "EMFILE"};

#if defined(__SANITIZE_ADDRESS__)
// A sanitized run costs ten times as much: each operation fails with one errno, in turn.
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

// What the interposer saw in one run.
struct Trace {
  long operations = -1;
  long injected = -1;
  std::vector<std::string> steps;  // "read SKY.DDS", ... in order
};

Trace ReadTrace(const std::string& path) {
  Trace t;
  std::istringstream in(ReadFile(path));
  std::string word, line;
  in >> word >> t.operations >> word >> t.injected;
  std::getline(in, line);
  while (std::getline(in, line))
    t.steps.push_back(line);
  return t;
}

// The failure report: kind, module, an address of 8 hex digits, and one of the messages
// a file, memory or range failure carries, ending in a full stop.
bool IsFailureReport(const std::string& err, const std::string& module) {
  const std::regex report(
      "Exception (EInOutError|EOutOfMemory|ERangeError) in module " + module +
      " at [0-9A-F]{8}\\.\r\n"
      "(File not found|Invalid filename|Too many open files|File access denied|"
      "Read beyond end of file|Disk full|I/O error [0-9]+|Out of memory|Range check error)"
      "\\.\r\n\r\n");
  return std::regex_match(err, report);
}

// One program run under faults: how its scratch folder is made, and how a run in it is
// judged. `judge` returns what is wrong (empty when the run is allowed) and sets `cell`
// to a short name of the way it ended.
struct Scenario {
  const char* program;
  std::vector<std::string> args;
  std::function<void(const TempDir&)> setUp;
  std::function<std::string(const RunResult&, const TempDir&, std::string& cell)> judge;
};

std::string Describe(const RunResult& r) {
  return "status " + std::to_string(r.status) + "\nstdout:\n" + r.out + "\nstderr:\n" + r.err;
}

// The ending common to both programs: exit 1 with a well-formed report after the
// pending output (or, where `quietFailure` allows, with a failure that standard output
// already tells), exit 0 with a quiet standard error, and no signal.
std::string JudgeStatus(const RunResult& r, const std::string& module, const std::string& banner,
                        bool quietFailure = false) {
  if (r.status > 1) return "ended by signal or odd status\n" + Describe(r);
  if (r.out.substr(0, banner.size()) != banner) return "no banner first\n" + Describe(r);
  if (r.status == 1 && !(quietFailure && r.err.empty()) && !IsFailureReport(r.err, module)) {
    return "bad report\n" + Describe(r);
  }
  if (r.status == 0 && !r.err.empty()) return "exit 0 with standard error\n" + Describe(r);
  return "";
}

std::string JudgeNames(const std::string& folder, const std::set<std::string>& allowed) {
  for (const std::string& name : ListDir(folder)) {
    if (!allowed.count(name)) return "unexpected file " + folder + "/" + name;
  }
  return "";
}

// Runs the scenario once with the fault at operation `at` (0: none) and judges it.
// Returns the cell; failures are reported to GoogleTest with `context`.
std::string RunOnce(const Scenario& s, long at, const char* err, int processors,
                    const std::string& tracePath, Trace* trace, const std::string& context) {
  TempDir dir;
  s.setUp(dir);
  std::vector<std::string> env = {"LC_ALL=C", std::string("LD_PRELOAD=") + FAULT_INTERPOSER,
                                  "ZRA_FAULT_AT=" + std::to_string(at),
                                  std::string("ZRA_FAULT_ERRNO=") + err,
                                  "ZRA_FAULT_TRACE=" + tracePath};
  RunResult r = Run(s.program, s.args, dir.path(), std::nullopt, env, processors);
  std::string cell;
  std::string wrong;
  try {
    wrong = s.judge(r, dir, cell);
  } catch (const std::exception& e) {
    wrong = std::string("unreadable result: ") + e.what() + "\n" + Describe(r);
  }
  EXPECT_EQ(wrong, "") << context;
  if (trace != nullptr) *trace = ReadTrace(tracePath);
  return wrong.empty() ? cell : "FAIL";
}

// The sanitizer's runtime wants to be the first library loaded; the interposer comes
// first on purpose and hands every call on to the runtime's own wrappers.
void AllowInterposerFirst() {
#if defined(__SANITIZE_ADDRESS__)
  const char* options = std::getenv("ASAN_OPTIONS");
  setenv("ASAN_OPTIONS",
         (std::string(options != nullptr ? options : "") + ":verify_asan_link_order=0").c_str(), 1);
#endif
}

// Walks the fault over every operation of a clean run, with every errno, pinned to one
// processor so that the k-th operation is the same in every run; then a few on all
// processors. Prints the matrix of operations and errnos.
void WalkEveryOperation(const Scenario& s) {
  AllowInterposerFirst();
  TempDir traces;
  const std::string tracePath = traces / "trace";
  Trace clean;
  std::string cell = RunOnce(s, 0, "EIO", 1, tracePath, &clean, "clean run");
  ASSERT_EQ(cell, "done") << "the clean run must do the whole job";
  ASSERT_GT(clean.operations, 0);
  ASSERT_EQ(static_cast<long>(clean.steps.size()), clean.operations);

  std::map<std::string, int> endings;
  std::ostringstream matrix;
  matrix << std::left << std::setw(5) << "k" << std::setw(26) << "operation";
  for (const char* e : kErrnos)
    matrix << std::setw(10) << e;
  matrix << "\n";
  for (long k = 1; k <= clean.operations; ++k) {
    matrix << std::setw(5) << k << std::setw(26) << clean.steps[static_cast<size_t>(k - 1)];
    for (size_t j = 0; j < std::size(kErrnos); ++j) {
      const char* e = kErrnos[j];
      if (kSanitized && j != static_cast<size_t>(k) % std::size(kErrnos)) {
        matrix << std::setw(10) << "-";
        continue;
      }
      Trace t;
      const std::string context = "fault at operation " + std::to_string(k) + " (" +
                                  clean.steps[static_cast<size_t>(k - 1)] + ") with " + e;
      std::string c = RunOnce(s, k, e, 1, tracePath, &t, context);
      EXPECT_EQ(t.injected, k) << context << ": the operation never came";
      ++endings[c];
      matrix << std::setw(10) << c;
    }
    matrix << "\n";
  }

  // Worker threads make the order of operations vary, but every ending must still hold.
  int shuffled = 0;
  if (AvailableProcessors() >= 2) {
    for (long k :
         {clean.operations / 4, clean.operations / 2, 3 * clean.operations / 4, clean.operations}) {
      for (const char* e : {"ENOSPC", "EIO"}) {
        RunOnce(s, std::max(k, 1L), e, 0, tracePath, nullptr,
                "all processors, fault at " + std::to_string(k) + " with " + e);
        ++shuffled;
      }
    }
  }

  std::cout << matrix.str() << clean.operations << " operations x "
            << (kSanitized ? "1 errno in turn" : "4 errnos") << " on one processor, " << shuffled
            << " runs on all processors; endings:";
  for (const auto& [name, count] : endings)
    std::cout << " " << name << " " << count;
  std::cout << (endings.count("FAIL") ? "; NOT all held" : "; all held") << "\n";
}

// The sources of the pack fixture: one of each of four kinds, one of them empty.
const std::map<std::string, std::string>& Sources() {
  static const std::map<std::string, std::string> sources = {
      {"road.bmp", SampleBytes(3000, 1)},
      {"Empty.tga", ""},
      {"walk.anm", SampleBytes(700, 2)},
      {"sky.dds", SampleBytes(20000, 3)},
  };
  return sources;
}

std::string Upper(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  return s;
}

const std::string kPackBanner = testing_support::Banner("ZraPack");
const std::string kPackBusy = kPackBanner + "Busy...\r\n\r\n";

// An archive in which nothing went missing silently: every entry complete, its payload
// the stream of the source of its name, and the data area exactly the payloads.
std::string JudgeSoundArchive(const std::string& path, size_t count) {
  ParsedArchive a = ParseArchive(ReadFile(path));
  if (a.count != count) return "archive holds " + std::to_string(a.count) + " entries";
  const long long dataStart = 24 + 256 * static_cast<long long>(count);
  long long offset = 0;
  std::set<std::string> seen;
  for (size_t i = 0; i < count; ++i) {
    const ParsedEntry& e = a.entries[i];
    const std::string name = e.Name();
    auto found = std::find_if(Sources().begin(), Sources().end(),
                              [&](const auto& src) { return Upper(src.first) == name; });
    if (found == Sources().end() || !seen.insert(name).second) return "entry " + name;
    if (e.offset != offset || e.size != static_cast<int32_t>(found->second.size()) ||
        Inflate(a.Payload(i)) != found->second) {
      return "entry " + name + " is not its source";
    }
    offset += e.packedSize;
  }
  if (a.dataSize != offset || static_cast<long long>(a.file.size()) != dataStart + offset) {
    return "data area is not the payloads";
  }
  return "";
}

// The texts of a data phase that ended before every entry was written.
bool DataPhaseCutShort(const std::string& out) {
  const std::string loadFailed =
      "Failed to allocate the needed memory for this operation. \r\n"
      "Attempt at loading the image has been cancelled\r\n";
  for (size_t n = 0; n < Sources().size(); ++n) {
    if (out.starts_with(kPackBusy + std::string(n, '*') + loadFailed)) return true;
  }
  return false;
}

std::string JudgePack(const RunResult& r, const TempDir& dir, std::string& cell) {
  // An archive left incomplete ends with status 1 after "Done.", with no report.
  const bool cutShort = DataPhaseCutShort(r.out);
  if (std::string w = JudgeStatus(r, "ZraPack", kPackBanner, cutShort); !w.empty()) return w;
  if (cutShort && r.status == 0) return "an incomplete archive ended with status 0\n" + Describe(r);
  if (cutShort && r.err.empty() && !r.out.ends_with("\r\nDone.\r\n")) {
    return "a quiet failure without \"Done.\"\n" + Describe(r);
  }
  if (std::string w = JudgeNames(dir.path(), {"src", "out.zra"}); !w.empty()) return w;
  std::set<std::string> names;
  for (const auto& [name, bytes] : Sources())
    names.insert(name);
  if (std::string w = JudgeNames(dir / "src", names); !w.empty()) return w;
  for (const auto& [name, bytes] : Sources()) {
    if (!IsRegularFile(dir / ("src/" + name)) || ReadFile(dir / ("src/" + name)) != bytes) {
      return "source " + name + " changed";
    }
  }
  if (r.status == 1) {
    cell = r.err.empty() ? "cut" : "report";
    return "";
  }
  const std::string usage =
      "Not enough or wrong parameters\r\n\r\nUsage : ZraPack <directory> <zrafile.zra>\r\n";
  if (r.out == kPackBanner + usage || r.out == kPackBusy ||
      r.out == kPackBusy + "\r\nDirectory does not exist.\r\n") {
    cell = "early";
    return "";
  }
  const std::string done = "\r\nDone.\r\n";
  if (r.out.substr(0, kPackBusy.size()) != kPackBusy || !r.out.ends_with(done)) {
    return "not an allowed ending\n" + Describe(r);
  }
  // Nothing printed but the marks: every source must be in the archive, whole.
  for (size_t n = 0; n < Sources().size(); ++n) {
    if (r.out == kPackBusy + std::string(n, '*') + "\r\n" + done) {
      return "a quiet run packed only " + std::to_string(n) + " sources";
    }
  }
  if (r.out != kPackBusy + std::string(Sources().size(), '*') + "\r\n" + done) {
    cell = "done+msg";
    return "";
  }
  cell = "done";
  if (!IsRegularFile(dir / "out.zra")) return "no archive after a quiet run";
  return JudgeSoundArchive(dir / "out.zra", Sources().size());
}

TEST(FaultInjection, EveryOperationOfAPackRun) {
  if (IsWindowsTarget()) GTEST_SKIP() << "the interposer works on Linux programs only";
  Scenario s{ZRAPACK_BIN,
             {"src", "out.zra"},
             [](const TempDir& d) {
               MakeDir(d / "src");
               for (const auto& [name, bytes] : Sources())
                 WriteFile(d / ("src/" + name), bytes);
             },
             JudgePack};
  WalkEveryOperation(s);
}

// The archive of the pack fixture, as ZraPack writes it.
const std::string& PackedFixture() {
  static const std::string archive = [] {
    TempDir d;
    MakeDir(d / "src");
    for (const auto& [name, bytes] : Sources())
      WriteFile(d / ("src/" + name), bytes);
    RunResult r = Run(ZRAPACK_BIN, {"src", "a.zra"}, d.path(), std::nullopt, {"LC_ALL=C"});
    EXPECT_EQ(r.status, 0) << Describe(r);
    return ReadFile(d / "a.zra");
  }();
  return archive;
}

const std::string kUnpackBanner = testing_support::Banner("ZraUnpack");

std::string JudgeExtract(const RunResult& r, const TempDir& dir, std::string& cell) {
  if (std::string w = JudgeStatus(r, "ZraUnpack", kUnpackBanner); !w.empty()) return w;
  if (std::string w = JudgeNames(dir.path(), {"a.zra", "out"}); !w.empty()) return w;
  if (ReadFile(dir / "a.zra") != PackedFixture()) return "the archive changed";
  std::set<std::string> names;
  for (const auto& [name, bytes] : Sources())
    names.insert(Upper(name));
  const bool haveFolder = Exists(dir / "out");
  if (haveFolder) {
    if (std::string w = JudgeNames(dir / "out", names); !w.empty()) return w;
  }
  if (r.status == 1) {
    cell = "report";
    return "";
  }
  const std::string busy = kUnpackBanner + "Busy...\r\n";
  const std::string usage =
      "Not enough or wrong parameters\r\n\r\n"
      "Usage : ZraUnpack <zrafile.zra> <directory> </f>\r\n"
      "        /f : Overwrite directory if needed\r\n";
  if (r.out == kUnpackBanner + usage || r.out == kUnpackBanner ||
      (r.out.starts_with(busy + "\r\nDirectory already exists.") &&
       r.out.ends_with("Cancelled...\r\n"))) {
    cell = "early";
    return "";
  }
  const std::string done = "\r\nDone.\r\n";
  if (!r.out.starts_with(busy) || !r.out.ends_with(done)) {
    return "not an allowed ending\n" + Describe(r);
  }
  if (r.out != busy + "\r\n" + std::string(Sources().size(), '*') + "\r\n" + done) {
    cell = "done+msg";
    return "";
  }
  // Nothing printed but the marks: every file must be there, whole.
  cell = "done";
  for (const auto& [name, bytes] : Sources()) {
    if (!IsRegularFile(dir / ("out/" + Upper(name))) ||
        ReadFile(dir / ("out/" + Upper(name))) != bytes) {
      return "quiet run without " + Upper(name) + " whole";
    }
  }
  return "";
}

// A full disk while the payloads are appended: the texts stay those of a finished run,
// but the status tells that the archive holds only the entries before the failure.
TEST(FaultInjection, FullDiskInTheDataPhaseEndsWithStatusOne) {
  if (IsWindowsTarget()) GTEST_SKIP() << "the interposer works on Linux programs only";
  AllowInterposerFirst();
  auto setUp = [](const TempDir& d) {
    MakeDir(d / "src");
    for (const auto& [name, bytes] : Sources())
      WriteFile(d / ("src/" + name), bytes);
  };
  TempDir traces;
  std::vector<std::string> env = {"LC_ALL=C", std::string("LD_PRELOAD=") + FAULT_INTERPOSER,
                                  "ZRA_FAULT_TRACE=" + (traces / "trace")};
  long secondPayload = 0;
  {
    TempDir d;
    setUp(d);
    RunResult clean =
        testing_support::Run(ZRAPACK_BIN, {"src", "out.zra"}, d.path(), std::nullopt, env, 1);
    ASSERT_EQ(clean.status, 0) << Describe(clean);
    // The header, the directory and the header again, then one write per payload.
    const Trace t = ReadTrace(traces / "trace");
    int writes = 0;
    for (size_t k = 0; k < t.steps.size() && secondPayload == 0; ++k) {
      if (t.steps[k] == "write out.zra" && ++writes == 5) secondPayload = static_cast<long>(k) + 1;
    }
    ASSERT_GT(secondPayload, 0);
  }
  TempDir d;
  setUp(d);
  env.push_back("ZRA_FAULT_AT=" + std::to_string(secondPayload));
  env.push_back("ZRA_FAULT_ERRNO=ENOSPC");
  RunResult r =
      testing_support::Run(ZRAPACK_BIN, {"src", "out.zra"}, d.path(), std::nullopt, env, 1);
  EXPECT_EQ(r.out, kPackBusy + "*" +
                       "Failed to allocate the needed memory for this operation. \r\n"
                       "Attempt at loading the image has been cancelled\r\n\r\nDone.\r\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 1);
  const ParsedArchive a = ParseArchive(ReadFile(d / "out.zra"));
  ASSERT_EQ(a.count, Sources().size());
  EXPECT_EQ(a.entries[0].Name(), "ROAD.BMP");
  EXPECT_EQ(Inflate(a.Payload(0)), Sources().at("road.bmp"));
  for (size_t i = 1; i < a.entries.size(); ++i) {
    EXPECT_EQ(a.entries[i].size, 0);
    EXPECT_EQ(a.entries[i].packedSize, 0);
  }
}

TEST(FaultInjection, EveryOperationOfAnExtraction) {
  if (IsWindowsTarget()) GTEST_SKIP() << "the interposer works on Linux programs only";
  Scenario s{ZRAUNPACK_BIN,
             {"a.zra", "out", "/F"},
             [](const TempDir& d) { WriteFile(d / "a.zra", PackedFixture()); },
             JudgeExtract};
  WalkEveryOperation(s);
}

}  // namespace
