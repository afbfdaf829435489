// How long writing the end of an archive takes, once everything before it is known:
// the bytes from OFFSET to the end of ARCHIVE are written into a fresh file beside OUT,
// in order, as ZraPack appends them (blocks reserved ahead, PIECE bytes a write), by
// one thread, and then split among THREADS threads writing at their own positions. A
// packer can start these writes only after the last payload before them is packed, so
// where the large payloads come last, this time follows the last compression whatever
// the schedule; the second figure tells whether more writers would shorten it.
//
// Build: g++ -std=c++20 -O2 tail_write.cpp -o tail_write -pthread
// Usage: tail_write ARCHIVE OFFSET OUT [THREADS [REPS]]
// Prints one line: bytes B one_thread_s S threads N parallel_s S (best of REPS, default 5)

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr std::size_t kPiece = std::size_t{4} << 20;

double Seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

bool WriteAll(int fd, const unsigned char* p, std::size_t n, off_t at) {
  while (n > 0) {
    const ssize_t w = pwrite(fd, p, n, at);
    if (w <= 0) return false;
    p += w;
    n -= static_cast<std::size_t>(w);
    at += w;
  }
  return true;
}

// Writes `bytes` into a new file at `path` with `threads` writers, each taking every
// threads-th piece; returns the seconds from the first write to the close, or -1.
double WriteOnce(const std::vector<unsigned char>& bytes, const std::string& path,
                 unsigned threads) {
  unlink(path.c_str());
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return -1;
  const std::size_t pieces = (bytes.size() + kPiece - 1) / kPiece;
  bool ok = true;
  const double start = Seconds();
  auto writer = [&](unsigned first) {
    for (std::size_t k = first; k < pieces; k += threads) {
      const std::size_t at = k * kPiece;
      const std::size_t n = std::min(kPiece, bytes.size() - at);
      (void)fallocate(fd, FALLOC_FL_KEEP_SIZE, static_cast<off_t>(at), static_cast<off_t>(n));
      if (!WriteAll(fd, bytes.data() + at, n, static_cast<off_t>(at))) ok = false;
    }
  };
  std::vector<std::thread> others;
  for (unsigned t = 1; t < threads; ++t)
    others.emplace_back(writer, t);
  writer(0);
  for (std::thread& t : others)
    t.join();
  ok = close(fd) == 0 && ok;
  const double took = Seconds() - start;
  unlink(path.c_str());
  return ok ? took : -1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: tail_write ARCHIVE OFFSET OUT [THREADS [REPS]]\n");
    return 2;
  }
  const long long offset = std::atoll(argv[2]);
  const unsigned threads = argc > 4 ? static_cast<unsigned>(std::atoi(argv[4])) : 8;
  const int reps = argc > 5 ? std::atoi(argv[5]) : 5;
  FILE* in = std::fopen(argv[1], "rb");
  if (in == nullptr || std::fseek(in, 0, SEEK_END) != 0) return 1;
  const long long length = std::ftell(in);
  if (offset < 0 || offset > length || std::fseek(in, offset, SEEK_SET) != 0) return 1;
  std::vector<unsigned char> bytes(static_cast<std::size_t>(length - offset));
  if (std::fread(bytes.data(), 1, bytes.size(), in) != bytes.size()) return 1;
  std::fclose(in);

  double one = -1;
  double many = -1;
  for (int r = 0; r < reps; ++r) {
    const double a = WriteOnce(bytes, argv[3], 1);
    const double b = WriteOnce(bytes, argv[3], std::max(1U, threads));
    if (a < 0 || b < 0) return 1;
    one = one < 0 ? a : std::min(one, a);
    many = many < 0 ? b : std::min(many, b);
  }
  std::printf("bytes %zu one_thread_s %.4f threads %u parallel_s %.4f\n", bytes.size(), one,
              threads, many);
  return 0;
}
