// Fuzz target: zra's test, extract, info and thumbs on arbitrary archive bytes,
// in-process on a file system in memory. The input's first line holds the selection,
// words split by spaces: a word is an extract pattern, or with a leading '-' an exclude
// pattern. The rest is the archive. Each input runs
//   zra test a.zra;  zra test --json a.zra;
//   zra extract a.zra PATTERN... -x PATTERN... -C out   on one thread, then on three;
//   zra info a.zra NAME;  zra info --json a.zra NAME   for the first entry and the
//                                                      first image entry;
//   zra thumbs a.zra --size 16 -o out/sheet.png   on one thread, then on three (small
//                                                cells: the sheet's encoding is not
//                                                what is tried here).
// Checked after each: the exit status is one the manual names; every file created or
// renamed lies directly in out/ and no other file appears; the archive is unchanged;
// nothing temporary stays behind; and three threads print and write exactly what one
// does.
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "env_wrapper.h"
#include "test_envs.h"
#include "zra/env.h"
#include "zra/reader.h"
#include "zra_in_process.h"

namespace {

[[noreturn]] void Finding(const std::string& what) {
  std::fprintf(stderr, "zra_read_fuzz finding: %s\n", what.c_str());
  std::abort();
}

void Require(bool ok, const std::string& what) {
  if (!ok) Finding(what);
}

// Passes everything to a memory Env and notes every path a command writes to.
class RecordingEnv : public testing_support::EnvWrapper {
 public:
  RecordingEnv() : EnvWrapper(zra::NewMemoryEnv()) {}

  std::set<std::string> written() {
    std::lock_guard<std::mutex> lock(mutex_);
    return written_;
  }
  std::set<std::string> renamed() {
    std::lock_guard<std::mutex> lock(mutex_);
    return renamed_;
  }

  std::unique_ptr<zra::WritableFile> Create(const std::string& path) override {
    Note(path);
    return base().Create(path);
  }
  std::unique_ptr<zra::WritableFile> CreateTemporary(const std::string& target,
                                                     std::string& tempPath) override {
    Note(target);
    auto file = base().CreateTemporary(target, tempPath);
    Note(tempPath);
    return file;
  }
  void Rename(const std::string& from, const std::string& to) override {
    Note(to);
    base().Rename(from, to);
    NoteRenamed(to);
  }
  void RenameUnsynced(const std::string& from, const std::string& to) override {
    Note(to);
    base().RenameUnsynced(from, to);
    NoteRenamed(to);
  }
  unsigned ProcessorCount() override { return 1; }

 private:
  void Note(const std::string& path) {
    std::lock_guard<std::mutex> lock(mutex_);
    written_.insert(path);
  }
  void NoteRenamed(const std::string& path) {
    std::lock_guard<std::mutex> lock(mutex_);
    renamed_.insert(path);
  }
  std::mutex mutex_;
  std::set<std::string> written_;
  std::set<std::string> renamed_;
};

struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
  std::map<std::string, std::vector<std::uint8_t>> files;  // out/'s files
};

// `usage`: a message that makes status 2 one the input may cause (thumbs' refusal of a
// sheet past its limits).
Outcome RunZra(const std::vector<std::uint8_t>& archive, const std::vector<std::string>& args,
               unsigned threads, const char* usage = nullptr) {
  RecordingEnv env;
  testing_support::PutMemoryFile(env.base(), "a.zra", archive);
  testing_support::ZraOptions options;
  options.threads = threads;
  testing_support::ZraOutcome run = testing_support::RunZraInProcess(env, args, options);
  Outcome outcome;
  outcome.status = run.status;
  outcome.out = std::move(run.out);
  outcome.err = std::move(run.err);
  Require(outcome.status >= 0 && outcome.status <= 4 &&
              (outcome.status != 2 ||
               (usage != nullptr && outcome.err.find(usage) != std::string::npos)),
          "exit status " + std::to_string(outcome.status) + ": " + outcome.err);

  Require(testing_support::MemoryFileBytes(env.base(), "a.zra") == archive, "the archive changed");
  for (const std::string& path : env.written()) {
    Require(path.compare(0, 4, "out/") == 0 && path.find('/', 4) == std::string::npos &&
                path.size() > 4,
            "wrote outside out/: " + path);
  }
  // Every file now in out/ was renamed into place: no temporary file stays.
  const std::set<std::string> renamed = env.renamed();
  for (const zra::FolderItem& item : env.base().ListFolder("out")) {
    const std::string path = "out/" + item.name;
    Require(renamed.count(path) == 1, "left behind: " + path);
    outcome.files[path] = testing_support::MemoryFileBytes(env.base(), path);
  }
  for (const zra::FolderItem& item : env.base().ListFolder("")) {
    Require(item.name == "a.zra", "a file beside the archive: " + item.name);
  }
  return outcome;
}

// An entry zra takes for an image: by the kinds of BMP, TGA, JPEG and DDS files, or by
// its name's extension.
bool LooksLikeImage(const zra::Entry& entry) {
  if (entry.kind == 18 || entry.kind == 20 || entry.kind == 22 || entry.kind == 55) return true;
  std::string name = entry.storedName;
  for (char& c : name)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (const char* extension : {".bmp", ".tga", ".jpg", ".jpeg", ".dds"}) {
    const std::size_t length = std::strlen(extension);
    if (name.size() >= length && name.compare(name.size() - length, length, extension) == 0) {
      return true;
    }
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  const std::size_t newline = input.find('\n');
  const std::string line = newline == std::string::npos ? "" : input.substr(0, newline);
  const std::string rest = newline == std::string::npos ? input : input.substr(newline + 1);
  const std::vector<std::uint8_t> archive(rest.begin(), rest.end());

  std::vector<std::string> include;
  std::vector<std::string> exclude;
  std::size_t at = 0;
  while (at < line.size() && include.size() + exclude.size() < 8) {
    std::size_t end = line.find(' ', at);
    if (end == std::string::npos) end = line.size();
    const std::string word = line.substr(at, end - at);
    at = end + 1;
    // Words CLI11 would take for options are left out: the selection is under test here,
    // not the parsing of the command line.
    if (word.empty() || word == "-") continue;
    if (word[0] == '-') {
      if (word[1] != '-') exclude.push_back(word.substr(1));
    } else {
      include.push_back(word);
    }
  }

  RunZra(archive, {"test", "a.zra"}, 1);
  const Outcome json = RunZra(archive, {"test", "--json", "a.zra"}, 2);
  Require(json.status == 3 || (!json.out.empty() && json.out.back() == '\n'), "test --json");

  // The exclusions first: after "--" every word is a pattern.
  std::vector<std::string> front = {"extract", "a.zra", "-C", "out"};
  for (const std::string& pattern : exclude) {
    front.push_back("-x");
    front.push_back(pattern);
  }
  front.push_back("--");
  front.insert(front.end(), include.begin(), include.end());
  const Outcome one = RunZra(archive, front, 1);
  const Outcome three = RunZra(archive, front, 3);
  Require(one.status == three.status, "status differs on three threads");
  Require(one.out == three.out && one.err == three.err,
          "messages differ on three threads:\n" + one.err + "--- on three:\n" + three.err);
  Require(one.files == three.files, "files differ on three threads");
  Require(one.out.empty(), "extract printed on standard output");

  // The facts of the first entry and of the first image, by name; "--" keeps a name
  // that starts with '-' a name.
  std::vector<std::string> names;
  try {
    const std::unique_ptr<zra::Env> env = zra::NewMemoryEnv();
    testing_support::PutMemoryFile(*env, "a.zra", archive);
    const zra::Reader reader = zra::Reader::Open(*env, "a.zra", zra::Validation::DirectoryOnly);
    const std::vector<zra::Entry>& entries = reader.entries();
    if (!entries.empty()) names.push_back(entries[0].name());
    for (const zra::Entry& entry : entries) {
      if (LooksLikeImage(entry)) {
        if (names.empty() || names.back() != entry.name()) names.push_back(entry.name());
        break;
      }
    }
  } catch (const std::exception&) {
    // Not an archive: info and thumbs refuse it as test did.
  }
  for (const std::string& name : names) {
    const Outcome infoText = RunZra(archive, {"info", "a.zra", "--", name}, 1);
    const Outcome infoJson = RunZra(archive, {"info", "--json", "a.zra", "--", name}, 1);
    Require(infoText.status == infoJson.status, "info and info --json end differently");
    Require(infoJson.status != 0 || (!infoJson.out.empty() && infoJson.out.back() == '\n'),
            "info --json");
  }

  const char* sheetTooLarge = "choose fewer entries or a smaller --size";
  const std::vector<std::string> thumbs = {"thumbs", "a.zra", "--size",
                                           "16",     "-o",    "out/sheet.png"};
  const Outcome sheetOne = RunZra(archive, thumbs, 1, sheetTooLarge);
  const Outcome sheetThree = RunZra(archive, thumbs, 3, sheetTooLarge);
  Require(sheetOne.status == sheetThree.status, "thumbs: status differs on three threads");
  Require(sheetOne.err == sheetThree.err, "thumbs: messages differ on three threads:\n" +
                                              sheetOne.err + "--- on three:\n" + sheetThree.err);
  Require(sheetOne.files == sheetThree.files, "thumbs: the sheet differs on three threads");
  Require(sheetOne.files.size() == (sheetOne.status <= 1 ? 1u : 0u),
          "thumbs: a sheet written on failure, or none on success");
  return 0;
}
