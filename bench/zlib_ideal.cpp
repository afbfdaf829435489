// The ideal for the benchmark: the single-thread CPU time that zlib spends at
// level 9 (window 15, memory level 8, default strategy: what deflateInit at
// level 9 gives) compressing every file of a folder one after the other, and
// the CPU time of inflating those streams back. Reading the files is not
// counted. Divided by the processor count, the compression time is the wall
// time a perfectly parallel packer would need.
//
// Build: g++ -std=c++20 -O2 zlib_ideal.cpp -o zlib_ideal -lz
// Usage: zlib_ideal FOLDER
// Prints one line: files N in_bytes B out_bytes B deflate_cpu_s S inflate_cpu_s S

#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

double CpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

bool Deflate(const std::vector<unsigned char>& in, std::vector<unsigned char>& out) {
  z_stream s{};
  if (deflateInit2(&s, 9, Z_DEFLATED, 15, 8, Z_DEFAULT_STRATEGY) != Z_OK) return false;
  out.resize(deflateBound(&s, static_cast<uLong>(in.size())));
  s.next_in = const_cast<Bytef*>(in.data());
  s.avail_in = static_cast<uInt>(in.size());
  s.next_out = out.data();
  s.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&s, Z_FINISH);
  out.resize(s.total_out);
  deflateEnd(&s);
  return rc == Z_STREAM_END;
}

bool Inflate(const std::vector<unsigned char>& in, std::vector<unsigned char>& out) {
  z_stream s{};
  if (inflateInit(&s) != Z_OK) return false;
  s.next_in = const_cast<Bytef*>(in.data());
  s.avail_in = static_cast<uInt>(in.size());
  s.next_out = out.data();
  s.avail_out = static_cast<uInt>(out.size());
  const int rc = inflate(&s, Z_FINISH);
  const bool ok = rc == Z_STREAM_END && s.total_out == out.size();
  inflateEnd(&s);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s FOLDER\n", argv[0]);
    return 2;
  }
  std::vector<std::filesystem::path> files;
  for (const auto& e : std::filesystem::directory_iterator(argv[1])) {
    if (e.is_regular_file()) files.push_back(e.path());
  }
  std::sort(files.begin(), files.end());

  double deflate_s = 0;
  double inflate_s = 0;
  unsigned long long in_bytes = 0;
  unsigned long long out_bytes = 0;
  std::vector<unsigned char> packed;
  std::vector<unsigned char> back;
  for (const auto& path : files) {
    std::ifstream f(path, std::ios::binary);
    std::vector<unsigned char> data((std::istreambuf_iterator<char>(f)),
                                    std::istreambuf_iterator<char>());
    if (!f.eof() && f.fail()) {
      std::fprintf(stderr, "cannot read %s\n", path.c_str());
      return 1;
    }
    double t0 = CpuSeconds();
    if (!Deflate(data, packed)) {
      std::fprintf(stderr, "deflate failed on %s\n", path.c_str());
      return 1;
    }
    deflate_s += CpuSeconds() - t0;
    back.assign(data.size(), 0);
    t0 = CpuSeconds();
    if (!Inflate(packed, back)) {
      std::fprintf(stderr, "inflate failed on %s\n", path.c_str());
      return 1;
    }
    inflate_s += CpuSeconds() - t0;
    if (std::memcmp(back.data(), data.data(), data.size()) != 0) {
      std::fprintf(stderr, "round trip differs on %s\n", path.c_str());
      return 1;
    }
    in_bytes += data.size();
    out_bytes += packed.size();
  }
  std::printf("files %zu in_bytes %llu out_bytes %llu deflate_cpu_s %.3f inflate_cpu_s %.3f\n",
              files.size(), in_bytes, out_bytes, deflate_s, inflate_s);
  return 0;
}
