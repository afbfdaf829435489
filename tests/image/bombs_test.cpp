// Archives built to exhaust memory: run-length images that decode to far more than
// they occupy, and streams of a few megabytes that inflate to gigabytes. Each command is
// run in a child process, on several threads, and the growth of its resident size is
// held under a stated bound that does not depend on the number of threads.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "archive_builder.h"
#include "cli.h"
#include "commands.h"
#include "env_wrapper.h"
#include "files.h"
#include "fixtures.h"
#include "test_envs.h"
#include "zra/env.h"
#include "zra/error.h"
#include "zra_in_process.h"

namespace {

using namespace image_fixtures;
using testing_support::ArchiveBuilder;
using testing_support::RawEntry;

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

constexpr int kTga = 20;
constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;

std::string Text(const Bytes& b) {
  return std::string(b.begin(), b.end());
}

// A zlib stream of `head` and then `zeros` zero bytes (a multiple of `chunk`), a few
// bytes per kilobyte: one chunk of zeros compressed after a full flush gives the same
// bytes every time, so it is compressed once and repeated.
std::string ZeroStream(const std::string& head, std::uint64_t zeros, std::size_t chunk) {
  z_stream z{};
  EXPECT_EQ(deflateInit(&z, 9), Z_OK);
  const auto deflate = [&z](const void* data, std::size_t length, int flush) {
    std::string out(deflateBound(&z, length) + 64, '\0');
    z.next_in = static_cast<Bytef*>(const_cast<void*>(data));
    z.avail_in = static_cast<uInt>(length);
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    ::deflate(&z, flush);
    EXPECT_EQ(z.avail_in, 0u);
    out.resize(out.size() - z.avail_out);
    return out;
  };
  std::string stream = deflate(head.data(), head.size(), Z_FULL_FLUSH);
  const std::vector<std::uint8_t> block(chunk, 0);
  const std::string piece = deflate(block.data(), block.size(), Z_FULL_FLUSH);
  EXPECT_EQ(deflate(block.data(), block.size(), Z_FULL_FLUSH), piece);
  for (std::uint64_t at = 0; at < zeros; at += chunk)
    stream += piece;
  std::string end = deflate(nullptr, 0, Z_FINISH);
  deflateEnd(&z);
  // The checksum zlib wrote counts two chunks; the content's own replaces it. Zero
  // bytes leave Adler-32's first sum alone and add it to the second once each.
  end.resize(end.size() - 4);
  const uLong zerosSum = ((zeros % 65521) << 16) | 1;
  const uLong sum = adler32_combine(
      adler32(1, reinterpret_cast<const Bytef*>(head.data()), static_cast<uInt>(head.size())),
      zerosSum, static_cast<z_off_t>(zeros));
  for (int shift = 24; shift >= 0; shift -= 8)
    end += static_cast<char>((sum >> shift) & 0xFF);
  return stream + end;
}

// An archive of one entry whose content is `head` and `zeros` zero bytes.
std::string ZeroArchive(const std::string& name, int kind, const std::string& head,
                        std::uint64_t zeros, std::size_t chunk = kMiB) {
  const std::string payload = ZeroStream(head, zeros, chunk);
  ArchiveBuilder builder;
  RawEntry entry;
  entry.kind = kind;
  entry.name = name;
  entry.size = static_cast<std::int32_t>(head.size() + zeros);
  entry.packedSize = static_cast<std::int32_t>(payload.size());
  builder.AddRaw(entry, payload);
  return builder.Build();
}

// The header of an uncompressed 32-bit Targa of width × height.
std::string TgaHeader(std::uint16_t width, std::uint16_t height) {
  std::string h(18, '\0');
  h[2] = 2;
  h[12] = static_cast<char>(width & 0xFF);
  h[13] = static_cast<char>(width >> 8);
  h[14] = static_cast<char>(height & 0xFF);
  h[15] = static_cast<char>(height >> 8);
  h[16] = 32;
  h[17] = 0x20;
  return h;
}

long StatusKib(const char* field) {
  FILE* f = std::fopen("/proc/self/status", "r");
  if (f == nullptr) return -1;
  char line[256];
  long value = -1;
  const std::size_t length = std::strlen(field);
  while (std::fgets(line, sizeof line, f) != nullptr) {
    if (std::strncmp(line, field, length) == 0) value = std::atol(line + length);
  }
  std::fclose(f);
  return value;
}

struct ChildRun {
  int status = -1;
  std::string out;  // the first 4 KiB of each
  std::string err;
  double grownMiB = -1;  // the peak resident size over the size the child began with
};

// Runs `zra ARGS` on `env` in a child process of this one, whose peak resident size
// (VmHWM) starts at what it shares with this process (VmRSS at the fork).
ChildRun RunInChild(zra::Env& env, const std::vector<std::string>& args, unsigned threads,
                    std::uint64_t decodeBudget = zra::cli::Context{}.decodeBudget) {
  int pipeEnds[2];
  EXPECT_EQ(pipe(pipeEnds), 0);
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    close(pipeEnds[0]);
    const long start = StatusKib("VmRSS:");
    zra::cli::Context context;
    context.env = &env;
    context.out = std::tmpfile();
    context.err = std::tmpfile();
    context.quiet = true;
    context.threads = threads;
    context.decodeBudget = decodeBudget;
    std::vector<std::string> line = {"zra"};
    line.insert(line.end(), args.begin(), args.end());
    const int status = zra::cli::Run(line, context);
    const long peak = StatusKib("VmHWM:");
    const auto head = [](std::FILE* f) {
      char buffer[4096];
      std::rewind(f);
      return std::string(buffer, std::fread(buffer, 1, sizeof buffer, f));
    };
    const std::string out = head(context.out);
    const std::string report = std::to_string(status) + " " + std::to_string(peak - start) + " " +
                               std::to_string(out.size()) + "\n" + out + head(context.err);
    if (write(pipeEnds[1], report.data(), report.size()) < 0) _exit(99);
    _exit(0);
  }
  close(pipeEnds[1]);
  std::string report;
  char buffer[4096];
  for (ssize_t n; (n = read(pipeEnds[0], buffer, sizeof buffer)) > 0;)
    report.append(buffer, static_cast<std::size_t>(n));
  close(pipeEnds[0]);
  int wait = 0;
  waitpid(pid, &wait, 0);
  EXPECT_TRUE(WIFEXITED(wait) && WEXITSTATUS(wait) == 0) << "the child failed: " << wait;
  ChildRun run;
  long grownKib = 0;
  std::size_t outLength = 0;
  int consumed = 0;
  if (std::sscanf(report.c_str(), "%d %ld %zu\n%n", &run.status, &grownKib, &outLength,
                  &consumed) >= 3) {
    run.grownMiB = static_cast<double>(grownKib) / 1024;
    run.out = report.substr(static_cast<std::size_t>(consumed), outLength);
    run.err = report.substr(static_cast<std::size_t>(consumed) + outLength);
  }
  return run;
}

void ExpectGrowthBelow(const ChildRun& run, double boundMiB, const std::string& what) {
  std::printf("%s: grew %.1f MiB (bound %.0f MiB)\n", what.c_str(), run.grownMiB, boundMiB);
  EXPECT_GE(run.grownMiB, 0) << what;
  if (!kSanitized) {
    EXPECT_LT(run.grownMiB, boundMiB) << what;
  }
}

std::unique_ptr<zra::Env> EnvWith(const std::string& path, const std::string& archive) {
  auto env = zra::NewMemoryEnv();
  testing_support::PutMemoryFile(*env, path,
                                 std::vector<std::uint8_t>(archive.begin(), archive.end()));
  return env;
}

// Eight run-length Targas of 4096 × 2048 in 20 KB: each decodes to 32 MiB of RGBA,
// which stb_image's buffer and the image hold twice, so about 70 MiB a decoding and
// 540 MiB on eight threads at once. With a budget of 128 MiB they decode one at a time
// on any number of threads; 200 MiB leaves room for the allocator and the rest.
TEST(ImageBombs, DecodingStaysWithinOneBudgetOnAnyNumberOfThreads) {
  if (kSanitized) GTEST_SKIP() << "the sanitizers' shadow and quarantine hide the bound";
  const Image solid = MakeImage(4096, 2048, [](std::uint32_t, std::uint32_t) {
    return Rgba{90, 120, 30, 255};
  });
  const std::string tga = Text(TgaFile(solid, {10, 32, 0x20}));
  ArchiveBuilder builder;
  for (int i = 0; i < 8; ++i)
    builder.Add("FIELD" + std::to_string(i) + ".TGA", tga, true, kTga);
  const std::string archive = builder.Build();
  ASSERT_LT(archive.size(), 64 * 1024u);

  const struct {
    const char* what;
    std::vector<std::string> args;
  } cases[] = {
      {"thumbs", {"thumbs", "a.zra", "-o", "sheet.png"}},
      {"extract --png", {"extract", "a.zra", "--png", "-C", "out"}},
  };
  for (const auto& c : cases) {
    for (const unsigned threads : {2u, 8u}) {
      const std::string what = std::string(c.what) + " on " + std::to_string(threads) + " threads";
      SCOPED_TRACE(what);
      auto env = EnvWith("a.zra", archive);
      const ChildRun run = RunInChild(*env, c.args, threads, std::uint64_t{128} * kMiB);
      EXPECT_EQ(run.status, 0) << run.err;
      ExpectGrowthBelow(run, 200, what);
    }
  }
}

// Entries that claim up to 2 GiB in an archive of 2 MB: a header is read from the
// first bytes, an image past the decoders' limit is refused unread, and comparisons
// hold a block or two of each side, never a whole content.
TEST(InflationBombs, HeadersAndComparisonsReadOnlyWhatTheyNeed) {
  const std::uint64_t huge = 2047 * kMiB;
  const std::string hugeTga = ZeroArchive("HUGE.TGA", kTga, TgaHeader(16384, 4096), huge);
  ASSERT_LT(hugeTga.size(), 4 * kMiB);
  // Equal contents of 256 MiB under different payloads, so that only reading them
  // whole tells them equal; and one of them changed in its first byte.
  const std::uint64_t large = 256 * kMiB;
  const std::string zerosA = ZeroArchive("ZEROS.BMP", 18, "BM", large, kMiB);
  const std::string zerosB = ZeroArchive("ZEROS.BMP", 18, "BM", large, kMiB / 2);
  const std::string zerosC = ZeroArchive("ZEROS.BMP", 18, "XM", large, kMiB);
  ASSERT_NE(zerosA, zerosB);

  // The folder's file of the same content, sparse on disk.
  testing_support::TempDir dir;
  testing_support::MakeDir(dir / "folder");
  {
    const int fd = open((dir / "folder/zeros.bmp").c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, "BM", 2), 2);
    ASSERT_EQ(ftruncate(fd, static_cast<off_t>(2 + large)), 0);
    close(fd);
  }
  testing_support::WriteFile(dir / "a.zra", zerosA);
  testing_support::WriteFile(dir / "c.zra", zerosC);
  // A stored Targa of 300 MiB, sparse on disk.
  {
    const std::string tga = TgaHeader(8192, 8192);
    const std::int64_t stored = 300 * static_cast<std::int64_t>(kMiB);
    ArchiveBuilder builder;
    RawEntry entry;
    entry.kind = kTga;
    entry.name = "STORED.TGA";
    entry.size = entry.packedSize = static_cast<std::int32_t>(stored);
    builder.AddRaw(entry, tga);
    std::string head = builder.Build();
    // The header's data size counts the whole payload.
    const auto dataSize = static_cast<std::int32_t>(stored);
    std::memcpy(&head[20], &dataSize, 4);
    testing_support::WriteFile(dir / "stored.zra", head);
    ASSERT_EQ(truncate((dir / "stored.zra").c_str(),
                       static_cast<off_t>(head.size() - tga.size() + stored)),
              0);
  }

  const struct {
    const char* what;
    std::vector<std::pair<std::string, std::string>> files;  // memory Env; none: the disk
    std::vector<std::string> args;
    int status;
    const char* message;  // in the output or the messages
  } cases[] = {
      {"info of a 2 GiB image",
       {{"a.zra", hugeTga}},
       {"info", "a.zra", "huge.tga"},
       0,
       "width:       16384\nheight:      4096\n"},
      {"thumbs of a 2 GiB image",
       {{"a.zra", hugeTga}},
       {"thumbs", "a.zra", "-o", "sheet.png"},
       1,
       "too large to decode"},
      {"diff of equal 256 MiB contents",
       {{"a.zra", zerosA}, {"b.zra", zerosB}},
       {"diff", "a.zra", "b.zra"},
       0,
       ""},
      {"diff of different 256 MiB contents",
       {{"a.zra", zerosA}, {"c.zra", zerosC}},
       {"diff", "a.zra", "c.zra"},
       1,
       ""},
      {"info of a stored 300 MiB image",
       {},
       {"info", dir / "stored.zra", "stored.tga"},
       0,
       "width:       8192\n"},
      {"thumbs of a stored 300 MiB image",
       {},
       {"thumbs", dir / "stored.zra", "-o", dir / "sheet.png"},
       1,
       "too large to decode"},
      {"diff with a folder's equal file", {}, {"diff", dir / "a.zra", dir / "folder"}, 0, ""},
      {"diff with a folder's different file", {}, {"diff", dir / "c.zra", dir / "folder"}, 1, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::unique_ptr<zra::Env> memory = zra::NewMemoryEnv();
    for (const auto& [path, bytes] : c.files)
      testing_support::PutMemoryFile(*memory, path,
                                     std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
    zra::Env& env = c.files.empty() ? zra::Env::Default() : *memory;
    const ChildRun run = RunInChild(env, c.args, 8);
    EXPECT_EQ(run.status, c.status) << run.err;
    EXPECT_NE((run.out + run.err).find(c.message), std::string::npos) << run.out << run.err;
    // The compressed payloads, a MiB of prefix and blocks of 1 MiB, on eight threads.
    ExpectGrowthBelow(run, 64, c.what);
  }
}

// A memory file system on which two files can't be read: one refuses to open, the
// other fails its reads.
class UnreadableEnv : public testing_support::EnvWrapper {
 public:
  UnreadableEnv() : EnvWrapper(zra::NewMemoryEnv()) {}

  std::unique_ptr<zra::RandomAccessFile> OpenForRead(const std::string& path) override {
    if (path == "src/closed.bmp") throw zra::Error::FromFile(zra::FileErrc::Refused, path);
    std::unique_ptr<zra::RandomAccessFile> file = base().OpenForRead(path);
    if (path != "src/failing.bmp") return file;
    struct Failing : zra::RandomAccessFile {
      std::unique_ptr<zra::RandomAccessFile> file;
      std::string path;
      std::int64_t Size() override { return file->Size(); }
      void ReadAt(std::int64_t, void*, std::size_t) override {
        throw zra::Error::FromFile(zra::FileErrc::Refused, path);
      }
    };
    auto failing = std::make_unique<Failing>();
    failing->file = std::move(file);
    failing->path = path;
    return failing;
  }
  unsigned ProcessorCount() override { return 2; }
};

// A folder's file that can't be read is no difference: the command names it and ends
// with status 3, and still compares the rest.
TEST(DiffWithAFolder, AFileThatCantBeReadFailsTheCommand) {
  UnreadableEnv env;
  ArchiveBuilder builder;
  builder.Add("CLOSED.BMP", "closed");
  builder.Add("FAILING.BMP", "failing");
  builder.Add("ROAD.BMP", "road");
  builder.Add("SKY.BMP", "sky");
  const std::string archive = builder.Build();
  testing_support::PutMemoryFile(env.base(), "a.zra",
                                 std::vector<std::uint8_t>(archive.begin(), archive.end()));
  for (const auto& [name, content] : {std::pair<std::string, std::string>{"closed.bmp", "closed"},
                                      {"failing.bmp", "failing"},
                                      {"road.bmp", "road"},
                                      {"sky.bmp", "sky, changed"}}) {
    testing_support::PutMemoryFile(env.base(), "src/" + name,
                                   std::vector<std::uint8_t>(content.begin(), content.end()));
  }
  for (const unsigned threads : {1u, 3u}) {
    SCOPED_TRACE(threads);
    testing_support::ZraOptions options;
    options.threads = threads;
    const testing_support::ZraOutcome run =
        testing_support::RunZraInProcess(env, {"diff", "a.zra", "src"}, options);
    EXPECT_EQ(run.status, 3);
    EXPECT_EQ(run.out, "M SKY.BMP\n");
    for (const char* name :
         {"src/closed.bmp: File access denied", "src/failing.bmp: File access denied"}) {
      EXPECT_NE(run.err.find(name), std::string::npos) << run.err;
    }
    EXPECT_EQ(run.err.find("cannot compare"), std::string::npos) << run.err;
  }
}

}  // namespace
