// Fuzz target: the gallery's answer to one request, as raw request bytes: a request
// line "METHOD TARGET VERSION", then header lines "Name: value" up to an empty line
// (line ends "\r\n" or "\n"). The server is not bound, so its Host is 127.0.0.1:0 or
// localhost:0. The archive is the gallery's test fixture with one entry large enough to
// be streamed. Checked for every answer: a status the server gives, every header free
// of line breaks and NULs, every route refused for another method, Host or site, and a
// download's bytes, part (206 with its Content-Range) or whole, exactly the entry's.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "fixture_images.h"
#include "view.h"
#include "zra/env.h"
#include "zra/reader.h"

namespace {

// Aborting makes the fuzzer treat the input as a crash and keep it; the message on standard error
// tells which check failed.
[[noreturn]] void Finding(const std::string& what) {
  std::fprintf(stderr, "view_fuzz finding: %s\n", what.c_str());
  std::abort();
}

void Require(bool ok, const std::string& what) {
  if (!ok) Finding(what);
}

// The entries stay beside the server built from them, so an answer can be compared with the
// original content. An entry's position in the vector is the N of its download target.
struct Fixture {
  std::vector<view_fixture::FixtureEntry> entries;
  std::unique_ptr<zra::cli::GalleryServer> server;
};

// Built on the first call and shared by every later input, since writing the archive each time
// would be slow. It is never deleted, so no destructor runs at exit.
Fixture& TheFixture() {
  static Fixture* fixture = [] {
    auto* f = new Fixture;
    f->entries = view_fixture::GalleryEntries();
    // Past the size read whole before answering.
    f->entries.push_back({"BIG.BIN", 0, std::string((33u << 20) + 5, 'z'), false, false});
    // A writable array, because mkstemp replaces the X's in place with the name it made.
    char path[] = "/tmp/view_fuzz.XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0) Finding("no temporary file");
    close(fd);
    view_fixture::WriteFixture(path, f->entries);
    auto reader = std::make_shared<const zra::Reader>(
        zra::Reader::Open(zra::Env::Default(), path, zra::Validation::DirectoryOnly));
    unlink(path);  // the reader holds it open
    f->server = std::make_unique<zra::cli::GalleryServer>(reader, "fixture.zra");
    return f;
  }();
  return *fixture;
}

// Cuts the first line off `text` and returns it without its line end. When no '\n' is left, the
// rest is the line and `text` becomes empty, so a loop until `text` is empty ends. One '\r' is
// dropped: "a\r\r\n" gives "a\r".
std::string_view NextLine(std::string_view& text) {
  const std::size_t end = text.find('\n');
  std::string_view line = text.substr(0, end);
  text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

// The casts matter: std::tolower is undefined for a negative char, which bytes from 0x80 up can
// be.
bool SameNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

// Repeated headers each give a value, in order, so callers can tell one from none or several.
std::vector<std::string> Values(const std::vector<std::pair<std::string, std::string>>& headers,
                                std::string_view name) {
  std::vector<std::string> values;
  for (const auto& [key, value] : headers) {
    if (SameNoCase(key, name)) values.push_back(value);
  }
  return values;
}

// The entry index of a download target "/entry/N/raw", as the server reads N.
std::optional<std::size_t> RawIndex(std::string_view target, std::size_t count) {
  constexpr std::string_view kPrefix = "/entry/";
  constexpr std::string_view kSuffix = "/raw";
  // An empty query ("...raw?") is the same address, as browsers take it.
  if (target.ends_with('?')) target.remove_suffix(1);
  if (!target.starts_with(kPrefix) || !target.ends_with(kSuffix)) return {};
  // In "/entry/raw" the prefix and suffix share a slash, so the length 10 - 7 - 4 wraps to a huge
  // number. substr then cuts it to what is left, "raw", which the digit check refuses.
  const std::string_view digits =
      target.substr(kPrefix.size(), target.size() - kPrefix.size() - kSuffix.size());
  // "0" and "12" pass, "" and "007" do not. Three digits keep the index at 999 or less, so it
  // can't overflow.
  if (digits.empty() || digits.size() > 3 || (digits.size() > 1 && digits[0] == '0')) return {};
  std::size_t index = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return {};
    index = index * 10 + static_cast<std::size_t>(c - '0');
  }
  return index < count ? std::optional(index) : std::nullopt;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Fixture& fixture = TheFixture();
  std::string_view text(reinterpret_cast<const char*>(data), size);
  zra::cli::GalleryRequest request;
  const std::string_view requestLine = NextLine(text);
  // Without a space the whole line is the method and the target stays empty. With one, the target
  // ends at the next space and the version is dropped.
  const std::size_t space = requestLine.find(' ');
  request.method = std::string(requestLine.substr(0, space));
  if (space != std::string_view::npos) {
    const std::string_view rest = requestLine.substr(space + 1);
    request.target = std::string(rest.substr(0, rest.find(' ')));
  }
  while (!text.empty()) {
    const std::string_view line = NextLine(text);
    if (line.empty()) break;
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view value = line.substr(colon + 1);
    // Only leading blanks go. A trailing one stays, so "localhost:0 " is another Host in the check
    // below.
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
      value.remove_prefix(1);
    request.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  }

  const zra::cli::GalleryAnswer answer = fixture.server->Answer(request);
  const std::string label = request.method + " " + request.target;
  static const std::set<int> kStatuses = {200, 206, 304, 400, 403, 404, 416, 422, 503};
  Require(kStatuses.count(answer.status) == 1,
          "status " + std::to_string(answer.status) + " for " + label);
  for (const auto& [name, value] : answer.headers) {
    // The length 3 is needed: without it the string would end before its NUL, and NULs would go
    // unnoticed.
    Require((name + value).find_first_of(std::string("\r\n\0", 3)) == std::string::npos,
            "a line break in header " + name + " for " + label);
  }
  if (answer.status == 503) return 0;  // out of memory: nothing more is promised
  Require(Values(answer.headers, "X-Content-Type-Options") == std::vector<std::string>{"nosniff"},
          "no nosniff for " + label);

  const std::vector<std::string> hosts = Values(request.headers, "Host");
  // Two Host headers fail even when both are right. This check comes before the site check, so a
  // request wrong in both ways must get 404, not 403.
  const bool hostOk = hosts.size() == 1 && (hosts[0] == "127.0.0.1:0" || hosts[0] == "localhost:0");
  if (!hostOk || (request.method != "GET" && request.method != "HEAD")) {
    Require(answer.status == 404, "answered " + label + " from another Host or by another method");
    return 0;
  }
  bool otherSite = false;
  for (const std::string& site : Values(request.headers, "Sec-Fetch-Site"))
    otherSite |= site != "same-origin" && site != "none";
  for (const std::string& origin : Values(request.headers, "Origin"))
    otherSite |= origin != "http://" + hosts[0];
  if (otherSite) {
    Require(answer.status == 403, "answered another site's " + label);
    return 0;
  }

  const std::optional<std::size_t> raw = RawIndex(request.target, fixture.entries.size());
  const std::vector<std::string> ranges = Values(answer.headers, "Content-Range");
  if (!raw) {
    // An index past the last entry also lands here, as RawIndex gives nothing for it.
    Require(answer.status != 206 && answer.status != 416 && ranges.empty(),
            "a range answered for " + label);
    Require(!answer.stream, "a stream for " + label);
    return 0;
  }
  const std::string& content = fixture.entries[*raw].content;
  Require(answer.status == 200 || answer.status == 206 || answer.status == 416,
          "status " + std::to_string(answer.status) + " for " + label);
  if (answer.status == 416) {
    Require(ranges == std::vector<std::string>{"bytes */" + std::to_string(content.size())},
            "416 without its Content-Range for " + label);
    return 0;
  }
  std::uint64_t first = 0;
  std::uint64_t length = content.size();
  if (answer.status == 206) {
    // This has to come before the next check, whose arguments read ranges[0].
    Require(ranges.size() == 1, "206 without one Content-Range for " + label);
    unsigned long long a = 0, b = 0, total = 0;
    char end = 0;
    // A result of 3 means that %c found nothing after the total. Rebuilding the text then refuses
    // what %llu lets through, such as leading zeros, signs or extra spaces.
    Require(std::sscanf(ranges[0].c_str(), "bytes %llu-%llu/%llu%c", &a, &b, &total, &end) == 3 &&
                a <= b && b < total && total == content.size() &&
                ranges[0] == "bytes " + std::to_string(a) + "-" + std::to_string(b) + "/" +
                                 std::to_string(total),
            "Content-Range " + ranges[0] + " for " + label);
    first = a;
    // Both ends are inclusive: "bytes 0-99/500" is 100 bytes from offset 0.
    length = b - a + 1;
  } else {
    Require(ranges.empty(), "a Content-Range on a 200 for " + label);
  }
  if (answer.stream) {
    // The stream only describes the part to send, so its entry, offset and length are compared
    // instead of bytes. `sized` must be set for a 206 and clear for a 200.
    Require(answer.stream->entry == *raw && answer.stream->offset == first &&
                answer.stream->length == length && answer.stream->sized == (answer.status == 206),
            "the stream is not the part asked for " + label);
  } else {
    // The method plays no part here, so the answer to a HEAD must hold the same bytes as that to a
    // GET.
    Require(answer.body == content.substr(first, length), "wrong bytes for " + label);
  }
  return 0;
}
