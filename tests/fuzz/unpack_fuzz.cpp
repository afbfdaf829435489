// Fuzz target: the whole of ZraUnpack on arbitrary archive bytes, through the program's
// own entry. Each input is written as work/case.pak in a scratch root and run as
//   case.pak /L;   case.pak out /F on one processor, then on two (when allowed);
//   case.pak /E,   which extracts beside the archive since the name holds no ".zra".
// Only a failure that ends in the failure report may escape a run. Checked after each:
// nothing appears outside work/, the archive is unchanged, every extracted entry is a
// regular file named by the upper-cased stored name of some entry, and the run on two
// processors prints and writes exactly what the run on one does.

#include <fcntl.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <new>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "platform/console.h"
#include "platform/failure.h"
#include "platform/text.h"
#include "unpacker.h"
#include "zra/error.h"
#include "zra/format.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* kArchiveName = "case.pak";

struct Scratch {
  std::string startFolder;  // restored after every run
  std::string root;         // holds work/ and nothing else
  std::string work;         // made afresh for every input
  int console = -1;         // standard output, captured
  cpu_set_t one{};          // the processor runs are pinned to
  cpu_set_t two{};          // that one and another, when the process may use two
  bool haveTwo = false;
};

Scratch& S() {
  static Scratch s;
  return s;
}

[[noreturn]] void Finding(const std::string& what) {
  std::fprintf(stderr, "unpack_fuzz finding: %s\n", what.c_str());
  std::abort();
}

void Require(bool ok, const std::string& what) {
  if (!ok) Finding(what);
}

std::string ReadWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

std::set<std::string> Names(const std::string& folder) {
  std::set<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(folder, ec))
    names.insert(e.path().filename().string());
  return names;
}

// Everything a run printed since the last call.
std::string TakeConsole() {
  platform::FlushConsole();
  const int fd = S().console;
  const off_t end = lseek(fd, 0, SEEK_CUR);
  std::string text(static_cast<std::size_t>(end), '\0');
  if (end > 0 && pread(fd, text.data(), text.size(), 0) != end) Finding("console capture");
  if (ftruncate(fd, 0) != 0 || lseek(fd, 0, SEEK_SET) != 0) Finding("console reset");
  return text;
}

// One program run in work/: its transcript and, when a failure ended it, the report's
// kind and message.
struct Run {
  std::string transcript;
  std::string failure;
};

Run RunUnpack(const std::vector<std::string>& args) {
  Require(chdir(S().work.c_str()) == 0, "entering the work folder");
  Run run;
  try {
    unpacker::RunZraUnpack(args);
  } catch (const platform::Failure& f) {
    run.failure = std::string(f.kind()) + ": " + f.what();
  } catch (const zra::Error& e) {
    std::string kind, message;
    platform::ReportKindAndMessage(e, kind, message);
    run.failure = kind + ": " + message;
  } catch (const std::bad_alloc&) {
    run.failure = "EOutOfMemory";
  } catch (const std::exception& e) {
    Finding(std::string("a run ended with an unreported exception: ") + e.what());
  } catch (...) {
    Finding("a run ended with an unknown exception");
  }
  run.transcript = TakeConsole();
  Require(chdir(S().startFolder.c_str()) == 0, "restoring the current folder");
  return run;
}

// The directory as the bytes hold it: the output names of its entries, and whether the
// whole directory is there to be read.
struct Expected {
  std::set<std::string> names;
  bool directoryReadable = false;
};

Expected FromBytes(const std::uint8_t* data, std::size_t size) {
  Expected e;
  if (size < zra::kHeaderSize) return e;
  const std::uint64_t count =
      data[16] | data[17] << 8 | data[18] << 16 | static_cast<std::uint64_t>(data[19]) << 24;
  const std::uint64_t have = (size - zra::kHeaderSize) / zra::kEntrySize;
  e.directoryReadable = count <= have;
  for (std::uint64_t i = 0; i < count && i < have; ++i) {
    const auto* field =
        reinterpret_cast<const char*>(data) + zra::kHeaderSize + i * zra::kEntrySize + 16;
    std::string stored(field, zra::kNameFieldSize);
    stored.resize(stored.find('\0') == std::string::npos ? stored.size() : stored.find('\0'));
    e.names.insert(platform::Cp1252ToUtf8(zra::UpperCaseAscii(stored)));
  }
  return e;
}

// Names and contents of the files in `folder`, after checking that each is a regular
// file named after an entry. Beside the archive, the archive itself is passed over, and
// no entry may take its name in any case.
std::map<std::string, std::string> CheckOutput(const std::string& folder, const Expected& expected,
                                               bool besideArchive) {
  std::map<std::string, std::string> files;
  for (const std::string& name : Names(folder)) {
    if (besideArchive && name == kArchiveName) continue;
    const std::string path = std::string(folder).append("/").append(name);
    struct stat st;
    Require(lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode),
            "extracted entry is not a regular file: " + name);
    Require(expected.names.count(name) != 0, "extracted file named after no entry: " + name);
    Require(!besideArchive || zra::UpperCaseAscii(name) != zra::UpperCaseAscii(kArchiveName),
            "an entry was written over the archive's name: " + name);
    files[name] = ReadWhole(path);
  }
  return files;
}

void CheckUntouched(const std::string& archiveBytes, const char* after) {
  Require(Names(S().root) == std::set<std::string>{"work"},
          std::string("something appeared outside the work folder after ") + after);
  const std::string path = S().work + "/" + kArchiveName;
  struct stat st;
  Require(lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ReadWhole(path) == archiveBytes,
          std::string("the archive changed in ") + after);
}

struct Extraction {
  Run run;
  std::map<std::string, std::string> files;
};

Extraction ExtractForced(const std::string& archiveBytes, const Expected& expected,
                         const cpu_set_t& processors) {
  Require(sched_setaffinity(0, sizeof processors, &processors) == 0, "setting the affinity");
  Extraction x;
  x.run = RunUnpack({kArchiveName, "out", "/F"});
  Require(sched_setaffinity(0, sizeof S().one, &S().one) == 0, "setting the affinity");
  CheckUntouched(archiveBytes, "out /F");
  const std::set<std::string> work = Names(S().work);
  Require(work == std::set<std::string>{kArchiveName} ||
              work == std::set<std::string>{kArchiveName, "out"},
          "extraction wrote beside the output folder");
  if (work.count("out") != 0) {
    Require(expected.directoryReadable, "output folder made for an unreadable directory");
    x.files = CheckOutput(S().work + "/out", expected, false);
  }
  std::error_code ec;
  fs::remove_all(S().work + "/out", ec);
  Require(!ec, "removing the output folder");
  return x;
}

}  // namespace

// Sizes and estimates from a damaged directory reach 2 GiB, and the sanitizer pays for
// every reserved byte even when it is never touched: a run took seconds. Above 256 MiB
// the allocation fails instead, as it may on any machine, which also takes the runs
// through the tools' handling of memory that can't be had. No payload of an input within
// -max_len inflates to that much.
extern "C" const char* __asan_default_options() {  // NOLINT(bugprone-reserved-identifier)
  return "allocator_may_return_null=1:max_allocation_size_mb=256";
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  Scratch& s = S();
  s.startFolder = fs::current_path().string();
  // Without a TMPDIR, memory-backed /dev/shm: runs there are many times faster than on
  // a disk.
  const char* tmp = std::getenv("TMPDIR");
  std::string folder = tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
  struct stat st;
  if ((tmp == nullptr || *tmp == '\0') && stat("/dev/shm", &st) == 0 && S_ISDIR(st.st_mode) &&
      access("/dev/shm", W_OK) == 0) {
    folder = "/dev/shm";
  }
  std::string pattern = folder + "/unpack_fuzz.XXXXXX";
  Require(mkdtemp(pattern.data()) != nullptr, "making the scratch root");
  s.root = pattern;
  s.work = s.root + "/work";
  // Standard output goes to memory, where each run's transcript is read and dropped.
  s.console = memfd_create("unpack_fuzz-stdout", 0);
  Require(s.console >= 0 && dup2(s.console, STDOUT_FILENO) >= 0, "capturing standard output");
  close(s.console);
  s.console = STDOUT_FILENO;
  const int devNull = open("/dev/null", O_RDONLY);
  Require(devNull >= 0 && dup2(devNull, STDIN_FILENO) >= 0, "closing standard input");
  close(devNull);
  // Runs are pinned to one processor, so the reading ahead happens on the run's own
  // thread and coverage follows the input alone; the second run of each extraction gets
  // a second processor and with it the worker threads. Processes of one fuzzing job pick
  // different processors.
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  Require(sched_getaffinity(0, sizeof allowed, &allowed) == 0, "reading the affinity");
  std::vector<int> cpus;
  for (int c = 0; c < CPU_SETSIZE; ++c)
    if (CPU_ISSET(c, &allowed)) cpus.push_back(c);
  Require(!cpus.empty(), "no processor");
  const auto pick = static_cast<std::size_t>(getpid());
  CPU_ZERO(&s.one);
  CPU_SET(cpus[pick % cpus.size()], &s.one);
  s.two = s.one;
  CPU_SET(cpus[(pick + 1) % cpus.size()], &s.two);
  s.haveTwo = cpus.size() >= 2;
  Require(sched_setaffinity(0, sizeof s.one, &s.one) == 0, "pinning to one processor");
  std::atexit([] {
    std::error_code ec;
    fs::remove_all(S().root, ec);
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Scratch& s = S();
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  const Expected expected = FromBytes(data, size);
  std::error_code ec;
  fs::remove_all(s.work, ec);
  Require(!ec && fs::create_directory(s.work, ec) && !ec, "making the work folder");
  {
    std::ofstream out(s.work + "/" + kArchiveName, std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    Require(out.good(), "writing the archive");
  }

  RunUnpack({kArchiveName, "/L"});
  CheckUntouched(bytes, "/L");
  Require(Names(s.work) == std::set<std::string>{kArchiveName}, "the listing wrote a file");

  const Extraction alone = ExtractForced(bytes, expected, s.one);
  if (s.haveTwo) {
    const Extraction shared = ExtractForced(bytes, expected, s.two);
    Require(shared.run.transcript == alone.run.transcript,
            "two processors printed otherwise than one");
    Require(shared.run.failure == alone.run.failure, "two processors failed otherwise than one: '" +
                                                         shared.run.failure + "' against '" +
                                                         alone.run.failure + "'");
    Require(shared.files == alone.files, "two processors wrote otherwise than one");
  }

  RunUnpack({kArchiveName, "/E"});
  CheckUntouched(bytes, "/E");
  CheckOutput(s.work, expected, true);
  return 0;
}
