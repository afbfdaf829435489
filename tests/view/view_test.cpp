// The gallery's server, in-process on a free port and asked through a plain socket so
// that every request target goes out exactly as written: the JSON API, previews,
// downloads byte for byte, and 404 for every target that is not one of its routes. Then
// the real `zra view`: its address on standard output and a clean stop on a signal.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "archive_builder.h"
#include "files.h"
#include "fixture_images.h"
#include "output.h"
#include "process.h"
#include "view.h"
#include "zra/env.h"
#include "zra/image.h"
#include "zra/reader.h"

extern char** environ;

namespace {

using Json = nlohmann::json;
using testing_support::TempDir;
using view_fixture::FixtureEntry;

struct Reply {
  int status = 0;
  std::map<std::string, std::string> headers;  // names lower-cased
  std::string body;
  bool complete = true;  // a chunked body ended with its last chunk
};

// Sends `request` as it is to 127.0.0.1:`port` and reads until the server closes.
std::string Exchange(int port, const std::string& request) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string received;
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
          static_cast<ssize_t>(request.size())) {
    char buffer[65536];
    ssize_t got = 0;
    while ((got = recv(fd, buffer, sizeof buffer, 0)) > 0)
      received.append(buffer, static_cast<std::size_t>(got));
  }
  close(fd);
  return received;
}

// A connection to 127.0.0.1:`port`, each receive given up after `seconds`, so that a
// server that hangs fails the test instead of blocking it; -1 when it can't connect.
int Connect(int port, int seconds = 30) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  const timeval wait{seconds, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// True when the server has closed `fd` (or reset it) within `seconds`; what it still
// sends before is read and dropped.
bool ClosedByServer(int fd, int seconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (true) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(std::max<std::int64_t>(0, left.count()))) <= 0) return false;
    char c[65536];
    const ssize_t got = recv(fd, c, sizeof c, MSG_DONTWAIT);
    if (got == 0) return true;
    if (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return true;
  }
}

Reply Parse(const std::string& raw) {
  Reply reply;
  const std::size_t end = raw.find("\r\n\r\n");
  if (raw.size() < 12 || end == std::string::npos) return reply;
  reply.status = std::stoi(raw.substr(9, 3));
  std::size_t line = raw.find("\r\n") + 2;
  while (line < end) {
    const std::size_t next = raw.find("\r\n", line);
    const std::string header = raw.substr(line, next - line);
    const std::size_t colon = header.find(':');
    std::string name = header.substr(0, colon);
    for (char& c : name)
      c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    reply.headers[name] = header.substr(header.find_first_not_of(' ', colon + 1));
    line = next + 2;
  }
  std::string body = raw.substr(end + 4);
  if (reply.headers["transfer-encoding"] != "chunked") {
    reply.body = std::move(body);
    return reply;
  }
  reply.complete = false;
  for (std::size_t at = 0; at < body.size();) {
    const std::size_t sizeEnd = body.find("\r\n", at);
    if (sizeEnd == std::string::npos) break;
    const std::size_t length = std::stoul(body.substr(at, sizeEnd - at), nullptr, 16);
    if (length == 0) {
      reply.complete = true;
      break;
    }
    if (sizeEnd + 2 + length > body.size()) break;
    reply.body.append(body, sizeEnd + 2, length);
    at = sizeEnd + 2 + length + 2;
  }
  return reply;
}

std::string Request(int port, const std::string& method, const std::string& target,
                    const std::string& extraHeaders = "") {
  return method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
         "\r\nConnection: close\r\n" + extraHeaders + "\r\n";
}

// The width and height a PNG's IHDR states.
std::pair<std::uint32_t, std::uint32_t> PngSize(const std::string& png) {
  EXPECT_EQ(png.substr(0, 8), "\x89PNG\r\n\x1a\n");
  EXPECT_EQ(png.substr(12, 4), "IHDR");
  const auto be32 = [&](std::size_t at) {
    return (std::uint32_t{static_cast<unsigned char>(png[at])} << 24) |
           (std::uint32_t{static_cast<unsigned char>(png[at + 1])} << 16) |
           (std::uint32_t{static_cast<unsigned char>(png[at + 2])} << 8) |
           static_cast<unsigned char>(png[at + 3]);
  };
  return {be32(16), be32(20)};
}

// A server over one archive, serving on its own thread for the test's length.
class Served {
 public:
  explicit Served(const std::string& archive, zra::cli::GalleryOptions options = {}) {
    auto reader = std::make_shared<const zra::Reader>(
        zra::Reader::Open(zra::Env::Default(), archive, zra::Validation::DirectoryOnly));
    server_ = std::make_unique<zra::cli::GalleryServer>(reader, "fixture.zra", options);
    port_ = server_->Bind(0);
    thread_ = std::thread([this] { server_->Serve(); });
  }
  ~Served() {
    server_->Stop();
    thread_.join();
  }
  int port() const { return port_; }
  zra::cli::GalleryServer& server() const { return *server_; }
  Reply Get(const std::string& target, const std::string& extraHeaders = "") const {
    return Parse(Exchange(port_, Request(port_, "GET", target, extraHeaders)));
  }
  Json GetJson(const std::string& target) const {
    const Reply reply = Get(target);
    EXPECT_EQ(reply.status, 200) << target << ": " << reply.body;
    EXPECT_EQ(reply.headers.at("content-type"), "application/json; charset=utf-8");
    return Json::parse(reply.body);
  }

 private:
  std::unique_ptr<zra::cli::GalleryServer> server_;
  int port_ = 0;
  std::thread thread_;
};

class GalleryTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    entries_ = new std::vector<FixtureEntry>(view_fixture::GalleryEntries());
    view_fixture::WriteFixture(*dir_ / "fixture.zra", *entries_);
    served_ = new Served(*dir_ / "fixture.zra");
  }
  static void TearDownTestSuite() {
    delete served_;
    delete entries_;
    delete dir_;
  }
  static const Served& server() { return *served_; }
  static const std::vector<FixtureEntry>& entries() { return *entries_; }

 private:
  static TempDir* dir_;
  static std::vector<FixtureEntry>* entries_;
  static Served* served_;
};
TempDir* GalleryTest::dir_ = nullptr;
std::vector<FixtureEntry>* GalleryTest::entries_ = nullptr;
Served* GalleryTest::served_ = nullptr;

TEST_F(GalleryTest, ArchiveSummaryCountsEntriesImagesAndKinds) {
  const Json archive = server().GetJson("/api/archive");
  EXPECT_EQ(archive["title"], "fixture.zra");
  EXPECT_EQ(archive["entries"], entries().size());
  EXPECT_EQ(archive["images"], entries().size() - 2);
  std::map<std::string, int> kinds;
  for (const Json& kind : archive["kinds"])
    kinds[kind["kind"]] = kind["entries"];
  EXPECT_EQ(kinds,
            (std::map<std::string, int>{
                {"bmp", 3}, {"zmd", 1}, {"tga", 2}, {"anm/mag", 1}, {"jpg", 2}, {"dds", 4}}));
}

TEST_F(GalleryTest, PagesTogetherListEveryEntryInOrder) {
  std::vector<std::string> names;
  for (std::size_t offset = 0; offset < entries().size() + 5; offset += 5) {
    const Json page =
        server().GetJson("/api/entries?offset=" + std::to_string(offset) + "&limit=5");
    EXPECT_EQ(page["total"], entries().size());
    for (const Json& e : page["entries"]) {
      EXPECT_EQ(e["index"], names.size());
      const FixtureEntry& expected = entries()[names.size()];
      EXPECT_EQ(e["size"], expected.content.size());
      EXPECT_EQ(e["image"], expected.image) << expected.name;
      names.push_back(e["name"]);
    }
  }
  ASSERT_EQ(names.size(), entries().size());
  for (std::size_t i = 0; i < names.size(); ++i)
    EXPECT_EQ(names[i], entries()[i].name);
}

TEST_F(GalleryTest, FilterMatchesEveryWordCaseIgnoredAndKindExactly) {
  struct Case {
    std::string query;
    std::vector<std::string> names;
  };
  const std::vector<Case> cases = {
      {"filter=orb", {"ORB_GLOW.TGA", "ORB_RGBA.DDS"}},
      {"filter=Orb%20dds", {"ORB_RGBA.DDS"}},
      {"filter=dds%20orb", {"ORB_RGBA.DDS"}},
      {"filter=hero", {"HERO.ZMD", "HERO_WALK.ANM"}},
      {"kind=dds", {"GLASS_TILES.DDS", "METAL_PLATE.DDS", "ORB_RGBA.DDS", "SKYBOX.DDS"}},
      {"kind=anm%2Fmag", {"HERO_WALK.ANM"}},
      {"kind=tga&filter=glow", {"ORB_GLOW.TGA"}},
      {"filter=nothing-like-it", {}},
      {"kind=png", {}},
      // A word with * ? or [...] is a pattern of the whole name, as the commands take.
      {"filter=*.dds", {"GLASS_TILES.DDS", "METAL_PLATE.DDS", "ORB_RGBA.DDS", "SKYBOX.DDS"}},
      {"filter=Orb*", {"ORB_GLOW.TGA", "ORB_RGBA.DDS"}},
      {"filter=h%3Fro*", {"HERO.ZMD", "HERO_WALK.ANM"}},
      {"filter=*_*.dds+glass", {"GLASS_TILES.DDS"}},  // with a word
      {"filter=%5Bgm%5D*", {"GRASS.TGA", "GLASS_TILES.DDS", "METAL_PLATE.DDS"}},
      {"kind=tga&filter=*.dds", {}},
      {"filter=orb?", {}},   // the whole name, not a part
      {"filter=%5Bor", {}},  // no closing bracket: a word, found in no name
  };
  for (const Case& c : cases) {
    const Json page = server().GetJson("/api/entries?" + c.query);
    std::vector<std::string> names;
    for (const Json& e : page["entries"]) {
      names.push_back(e["name"]);
      EXPECT_EQ(entries()[e["index"].get<std::size_t>()].name, e["name"]);
    }
    EXPECT_EQ(names, c.names) << c.query;
    EXPECT_EQ(page["total"], c.names.size()) << c.query;
  }
  // A later page of a filtered list.
  const Json second = server().GetJson("/api/entries?kind=dds&offset=2&limit=1");
  ASSERT_EQ(second["entries"].size(), 1u);
  EXPECT_EQ(second["entries"][0]["name"], "ORB_RGBA.DDS");
  EXPECT_EQ(second["total"], 4);
}

// Letters past ASCII match in either case, as the commands find names.
TEST(GalleryFilter, WordsMatchWindows1252LettersInEitherCase) {
  TempDir dir;
  view_fixture::WriteFixture(dir / "names.zra", {{"BR\xFC"
                                                  "CKE.ZMD",
                                                  17, "bridge"},
                                                 {"\x8A"
                                                  "KODA.ZMD",
                                                  17, "car"},
                                                 {"ROAD.ZMD", 17, "road"}});
  const Served served(dir / "names.zra");
  struct Case {
    std::string filter;  // percent-encoded UTF-8
    std::vector<std::string> names;
  };
  const std::vector<Case> cases = {
      {"br%C3%9C",
       {"BR\xC3\xBC"
        "CKE.ZMD"}},  // Ü finds ü
      {"br%C3%BC",
       {"BR\xC3\xBC"
        "CKE.ZMD"}},
      {"%C5%A1koda",
       {"\xC5\xA0"
        "KODA.ZMD"}},  // š finds Š
      {"BRU", {}},
  };
  for (const Case& c : cases) {
    const Json page = served.GetJson("/api/entries?filter=" + c.filter);
    std::vector<std::string> names;
    for (const Json& e : page["entries"])
      names.push_back(e["name"]);
    EXPECT_EQ(names, c.names) << c.filter;
  }
}

TEST_F(GalleryTest, BadPageQueriesAreRefused) {
  for (const std::string query : {"offset=-1", "offset=x", "limit=", "limit=1&limit=2", "page=2",
                                  "offset=99999999999999999999999"}) {
    EXPECT_EQ(server().Get("/api/entries?" + query).status, 400) << query;
  }
  const Json past = server().GetJson("/api/entries?offset=1000");
  EXPECT_TRUE(past["entries"].empty());

  // A filter is held to 32 different words and the query to 2048 bytes, each refused
  // plainly; repeats of one word count once.
  std::string words;
  for (int i = 0; i < 33; ++i)
    words += "w" + std::to_string(i) + "+";
  const Reply many = server().Get("/api/entries?filter=" + words);
  EXPECT_EQ(many.status, 400);
  EXPECT_EQ(many.body, "filter too long: at most 32 different words\n");
  std::string repeated;
  for (int i = 0; i < 500; ++i)
    repeated += "orb+";
  EXPECT_EQ(server().GetJson("/api/entries?filter=" + repeated)["total"], 2);
  const Reply longQuery = server().Get("/api/entries?filter=" + std::string(2100, 'a'));
  EXPECT_EQ(longQuery.status, 400);
  EXPECT_EQ(longQuery.body, "query too long: at most 2048 bytes\n");
  for (const std::string query : {"filter=%zz", "filter=%4", "kind=a&kind=b"}) {
    EXPECT_EQ(server().Get("/api/entries?" + query).status, 400) << query;
  }
}

// A page of another site may point an <img> or a fetch here, and the browser says so:
// such a request is refused before any work, while the user's own visit and the page's
// requests are answered.
TEST_F(GalleryTest, RequestsFromAnotherSiteAreRefused) {
  const std::string self = "http://127.0.0.1:" + std::to_string(server().port());
  const std::string self2 = "http://localhost:" + std::to_string(server().port());
  struct Case {
    std::string headers;
    int status;
  };
  const std::vector<Case> cases = {
      {"", 200},
      {"Sec-Fetch-Site: none\r\n", 200},
      {"Sec-Fetch-Site: same-origin\r\nOrigin: " + self + "\r\n", 200},
      {"Sec-Fetch-Site: cross-site\r\n", 403},
      {"Sec-Fetch-Site: same-site\r\n", 403},  // another port of this computer
      {"Sec-Fetch-Site: same-origin\r\nSec-Fetch-Site: cross-site\r\n", 403},
      {"Origin: http://attacker.example\r\n", 403},
      {"Origin: null\r\n", 403},
      {"Origin: " + self2 + "\r\n", 403},  // another origin, though the same computer
      {"Sec-Fetch-Site: same-origin\r\nOrigin: http://attacker.example\r\n", 403},
  };
  for (const std::string target : {"/entry/0/thumb.png", "/api/archive", "/entry/0/raw"}) {
    for (const Case& c : cases) {
      const Reply reply = server().Get(target, c.headers);
      EXPECT_EQ(reply.status, c.status) << target << " with " << c.headers;
      if (c.status == 403) {
        EXPECT_EQ(reply.body, "forbidden: another site's request\n");
      }
    }
  }
}

TEST_F(GalleryTest, DownloadIsTheEntryExactlyAsAnAttachment) {
  for (std::size_t i = 0; i < entries().size(); ++i) {
    const Reply reply = server().Get("/entry/" + std::to_string(i) + "/raw");
    ASSERT_EQ(reply.status, 200) << entries()[i].name;
    EXPECT_EQ(reply.body, entries()[i].content) << entries()[i].name;
    EXPECT_EQ(reply.headers.at("content-type"), "application/octet-stream");
    EXPECT_EQ(reply.headers.at("content-disposition"),
              "attachment; filename=\"" + entries()[i].name + "\"; filename*=UTF-8''" +
                  entries()[i].name);
    EXPECT_EQ(reply.headers.at("x-content-type-options"), "nosniff");
  }
}

TEST_F(GalleryTest, PreviewsForImagesReasonsForTheRest) {
  const auto size = zra::cli::GalleryOptions{}.thumbSize;
  for (std::size_t i = 0; i < entries().size(); ++i) {
    const FixtureEntry& e = entries()[i];
    const std::string base = "/entry/" + std::to_string(i);
    const Reply thumb = server().Get(base + "/thumb.png");
    const Reply full = server().Get(base + "/full.png");
    if (!e.image) {
      EXPECT_EQ(thumb.status, 404) << e.name;
      EXPECT_EQ(full.status, 404) << e.name;
    } else if (e.damaged) {
      EXPECT_EQ(thumb.status, 422) << e.name;
      EXPECT_EQ(full.status, 422) << e.name;
      EXPECT_NE(thumb.body.find("no preview"), std::string::npos) << thumb.body;
      EXPECT_EQ(thumb.headers.count("etag"), 0u) << "a failure must not be revalidated";
    } else {
      ASSERT_EQ(thumb.status, 200) << e.name << ": " << thumb.body;
      ASSERT_EQ(full.status, 200) << e.name << ": " << full.body;
      EXPECT_EQ(thumb.headers.at("content-type"), "image/png");
      const zra::image::Facts facts = zra::image::Probe(
          std::span(reinterpret_cast<const std::uint8_t*>(e.content.data()), e.content.size()),
          zra::image::ContainerFromName(e.name));
      EXPECT_EQ(PngSize(full.body), std::make_pair(facts.width, facts.height)) << e.name;
      const auto [w, h] = PngSize(thumb.body);
      EXPECT_EQ(std::max(w, h), size) << e.name;
      // Asked again with its tag, it is not sent again.
      const Reply again =
          server().Get(base + "/thumb.png", "If-None-Match: " + thumb.headers.at("etag") + "\r\n");
      EXPECT_EQ(again.status, 304) << e.name;
      EXPECT_TRUE(again.body.empty());
    }
  }
}

TEST_F(GalleryTest, DetailGivesTheImageFacts) {
  const auto detail = [&](const std::string& name) {
    for (std::size_t i = 0; i < entries().size(); ++i) {
      if (entries()[i].name == name) return server().GetJson("/api/entry/" + std::to_string(i));
    }
    ADD_FAILURE() << name;
    return Json();
  };
  const Json orb = detail("ORB_GLOW.TGA");
  EXPECT_EQ(orb["facts"]["format"], "TGA");
  EXPECT_EQ(orb["facts"]["width"], 128);
  EXPECT_EQ(orb["facts"]["height"], 128);
  EXPECT_EQ(orb["facts"]["alpha"], true);
  EXPECT_EQ(orb["download_name"], "ORB_GLOW.TGA");
  EXPECT_FALSE(orb.contains("problem"));

  const Json metal = detail("METAL_PLATE.DDS");
  EXPECT_EQ(metal["facts"]["format"], "DDS/DXT1");
  EXPECT_EQ(metal["facts"]["mips"], 1);

  const Json sky = detail("SKYBOX.DDS");
  EXPECT_EQ(sky["facts"]["cube_map"], true);

  const Json model = detail("HERO.ZMD");
  EXPECT_EQ(model["image"], false);
  EXPECT_FALSE(model.contains("facts"));
  EXPECT_EQ(model["kind"], "zmd");
  EXPECT_EQ(model["kind_code"], 17);
}

TEST_F(GalleryTest, AnythingButItsRoutesIsNotFound) {
  const std::vector<std::string> targets = {
      "/index.html",
      "/favicon.ico",
      "/etc/passwd",
      "//etc/passwd",
      "/../../../../etc/passwd",
      "/%2e%2e/%2e%2e/etc/passwd",
      "http://127.0.0.1/etc/passwd",
      "/entry/1/../../../etc/passwd",
      "/entry/1/../raw",
      "/entry/..%2F..%2Fetc%2Fpasswd/raw",
      "/entry%2F1%2Fraw",
      "/entry/1%2Fraw",
      "/entry/%31/raw",
      "/entry/1/raw%00",
      "/entry\\1\\raw",
      "/entry/01/raw",
      "/entry/+1/raw",
      "/entry/-1/raw",
      "/entry/1.0/raw",
      "/entry/13/raw",
      "/entry/99999999999/raw",
      "/entry//1/raw",
      "/entry/1//raw",
      "/entry/1/raw/",
      "/entry/1/RAW",
      "/ENTRY/1/raw",
      "/entry/1/raw?path=/etc/passwd",
      "/entry/1/thumb.png/../raw",
      "/entry/3/thumb.png",  // not an image
      "/entry/1",
      "/entry/",
      "/api/entry/1/",
      "/api/entry/-0",
      "/api/entry/13",
      "/api/entries/../archive",
      "/api/archive/",
      "/api/archive?x",
      "/gallery.js/..",
      "/./gallery.js",
      "/gallery.js?filter=a",
      "/favicon.svg/",
      "/favicon.svg?x",
      "/?x=1",  // the page's address holds its filter and kind, nothing else
      "/?filter=a&filter=b",
      "/?kind=a&x",
      "/?filter=%zz",
      "/?filter=" + std::string(2100, 'a'),
  };
  for (const std::string& target : targets) {
    const Reply reply = server().Get(target);
    EXPECT_EQ(reply.status, 404) << target;
    EXPECT_EQ(reply.body, "not found\n") << target;
  }
}

TEST_F(GalleryTest, OnlyGetAndHeadFromThisHost) {
  const int port = server().port();
  const std::string hostLine = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  struct Case {
    std::string request;
    int status;
  };
  const std::vector<Case> cases = {
      {Request(port, "HEAD", "/entry/0/raw"), 200},
      {"GET /entry/0/raw HTTP/1.1\r\nHost: localhost:" + std::to_string(port) +
           "\r\nConnection: close\r\n\r\n",
       200},
      {Request(port, "POST", "/entry/0/raw", "Content-Length: 0\r\n"), 404},
      {Request(port, "PUT", "/entry/0/raw", "Content-Length: 0\r\n"), 404},
      {Request(port, "DELETE", "/entry/0/raw"), 404},
      {Request(port, "OPTIONS", "/"), 404},
      // DNS rebinding: another site's name resolved to this address.
      {"GET /entry/0/raw HTTP/1.1\r\nHost: attacker.example:" + std::to_string(port) +
           "\r\nConnection: close\r\n\r\n",
       404},
      {"GET /entry/0/raw HTTP/1.1\r\nHost: 127.0.0.1:1\r\nConnection: close\r\n\r\n", 404},
      {"GET /entry/0/raw HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n", 404},
      {"GET /entry/0/raw HTTP/1.1\r\n" + hostLine + hostLine + "Connection: close\r\n\r\n", 404},
      {"GET /entry/0/raw HTTP/1.0\r\n\r\n", 404},
  };
  for (const Case& c : cases) {
    const Reply reply = Parse(Exchange(port, c.request));
    EXPECT_EQ(reply.status, c.status) << c.request;
  }
  const Reply head = Parse(Exchange(port, Request(port, "HEAD", "/entry/0/raw")));
  EXPECT_TRUE(head.body.empty());
}

TEST_F(GalleryTest, PageIsServedWithItsPolicy) {
  for (const auto& [target, type] : std::vector<std::pair<std::string, std::string>>{
           {"/", "text/html; charset=utf-8"},
           {"/gallery.css", "text/css; charset=utf-8"},
           {"/gallery.js", "text/javascript; charset=utf-8"},
           {"/favicon.svg", "image/svg+xml"},
           {"/?filter=*.dds+orb&kind=dds", "text/html; charset=utf-8"}}) {
    const Reply reply = server().Get(target);
    EXPECT_EQ(reply.status, 200) << target;
    EXPECT_EQ(reply.headers.at("content-type"), type);
    EXPECT_NE(reply.headers.at("content-security-policy").find("default-src 'none'"),
              std::string::npos);
    EXPECT_FALSE(reply.body.empty());
  }
  EXPECT_NE(server().Get("/").body.find("/gallery.js"), std::string::npos);
  EXPECT_NE(server().Get("/").body.find("/favicon.svg"), std::string::npos);
}

// Names that would be paths, headers or hidden files if sent as they are, large entries
// that are streamed, and damaged ones.
TEST(GalleryDownloads, NamesAreMadeSafeAndFailuresNeverLookLikeSuccess) {
  TempDir dir;
  testing_support::ArchiveBuilder builder;
  builder.Add("../../ETC/PASSWD", "secret?");
  builder.Add("A\"B\r\nX-EVIL: 1.BMP", "header");
  builder.Add(std::string("CAF\xC9.BMP"), "accent");
  builder.Add(".HIDDEN", "dot");
  builder.Add("..", "dots");
  const std::string big(40u << 20, 'z');
  builder.Add("BIG.DDS", big, true, 55);
  builder.Add("DAMAGED_BIG.DDS", big, true, 55);
  builder.Add("DAMAGED.BMP", "a small file that will not inflate");
  std::string archive = builder.Build();
  // A byte near the end of the second big stream, and one in the small stream's data.
  const auto parsed = testing_support::ParseArchive(archive);
  const auto spoil = [&](std::size_t entry, std::size_t fromEnd) {
    const std::size_t at = 24 + 256 * parsed.entries.size() +
                           static_cast<std::size_t>(parsed.entries[entry].offset) +
                           static_cast<std::size_t>(parsed.entries[entry].packedSize) - fromEnd;
    archive[at] = static_cast<char>(archive[at] ^ 0x5A);
  };
  spoil(6, 6);
  spoil(7, 8);
  testing_support::WriteFile(dir / "names.zra", archive);
  const Served served(dir / "names.zra");

  const std::vector<std::pair<std::size_t, std::string>> dispositions = {
      {0, "attachment; filename=\"_._.._ETC_PASSWD\"; filename*=UTF-8''_._.._ETC_PASSWD"},
      {1, "attachment; filename=\"A_B__X-EVIL__1.BMP\"; filename*=UTF-8''A_B__X-EVIL__1.BMP"},
      {2, "attachment; filename=\"CAF_.BMP\"; filename*=UTF-8''CAF%C3%89.BMP"},
      {3, "attachment; filename=\"_HIDDEN\"; filename*=UTF-8''_HIDDEN"},
      {4, "attachment; filename=\"entry-4\"; filename*=UTF-8''entry-4"},
  };
  for (const auto& [index, disposition] : dispositions) {
    const Reply reply = served.Get("/entry/" + std::to_string(index) + "/raw");
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.headers.at("content-disposition"), disposition) << index;
    EXPECT_EQ(reply.headers.count("x-evil"), 0u);
  }

  const Reply whole = served.Get("/entry/5/raw");
  EXPECT_EQ(whole.status, 200);
  EXPECT_TRUE(whole.complete);
  EXPECT_TRUE(whole.body == big) << "the streamed download differs";

  // Streamed, then cut: the last chunk never comes, so the browser fails the download.
  const Reply cut = served.Get("/entry/6/raw");
  EXPECT_EQ(cut.status, 200);
  EXPECT_FALSE(cut.complete);

  const Reply damaged = served.Get("/entry/7/raw");
  EXPECT_EQ(damaged.status, 422);
  EXPECT_NE(damaged.body.find("damaged entry"), std::string::npos) << damaged.body;
}

// Content whose every offset is told apart, so that a range off by one shows.
std::string Varied(std::size_t size) {
  std::string content(size, '\0');
  for (std::size_t i = 0; i < size; ++i)
    content[i] = static_cast<char>((i * 7) ^ (i >> 12) ^ (i >> 20));
  return content;
}

// One range is answered 206 with its Content-Range and exactly its bytes, from an entry
// read whole and from one streamed; several ranges, or one that can't be read, get the
// whole entry; a range past the end gets 416.
TEST(GalleryDownloads, OneRangeIsSentWithItsContentRangeAndExactBytes) {
  TempDir dir;
  testing_support::ArchiveBuilder builder;
  const std::string small = Varied(1000);
  const std::string big = Varied((40u << 20) + 123);
  builder.Add("SMALL.BIN", small);
  builder.Add("BIG.DDS", big, true, 55);
  builder.Add("DAMAGED_BIG.DDS", big, true, 55);
  std::string archive = builder.Build();
  const auto parsed = testing_support::ParseArchive(archive);
  const std::size_t spoilAt = 24 + 256 * parsed.entries.size() +
                              static_cast<std::size_t>(parsed.entries[2].offset) +
                              static_cast<std::size_t>(parsed.entries[2].packedSize) - 6;
  archive[spoilAt] = static_cast<char>(archive[spoilAt] ^ 0x5A);
  testing_support::WriteFile(dir / "ranges.zra", archive);
  const Served served(dir / "ranges.zra");

  struct Case {
    std::string range;  // the Range header's value, "S" for the size, "" for none
    int status;
    std::uint64_t first = 0;  // for 206: the part's first byte and its length
    std::uint64_t length = 0;
  };
  for (const auto& [index, content] : {std::pair<int, const std::string&>{0, small}, {1, big}}) {
    const std::uint64_t size = content.size();
    const std::string sizeText = std::to_string(size);
    const std::vector<Case> cases = {
        {"bytes=0-9", 206, 0, 10},
        {"bytes=5-", 206, 5, size - 5},
        {"bytes=-4", 206, size - 4, 4},
        {"bytes=-" + std::to_string(size + 10), 206, 0, size},
        {"bytes=700-700", 206, 700, 1},
        {"bytes=990-99999999999", 206, 990, size - 990},
        {"BYTES=1-2", 206, 1, 2},
        {"bytes=" + sizeText + "-", 416},
        {"bytes=" + sizeText + "-" + std::to_string(size + 5), 416},
        {"bytes=-0", 416},
        // Several ranges, broken ones and other units: the whole.
        {"bytes=0-1,3-4", 200},
        {"bytes=0-,0-,0-", 200},
        {"bytes=5-2", 200},
        {"bytes=x-1", 200},
        {"bytes=1", 200},
        {"bytes=99999999999999999999-", 200},
        {"items=0-1", 200},
        {"", 200},
    };
    for (const Case& c : cases) {
      const std::string label = std::to_string(index) + " " + c.range;
      const Reply reply = served.Get("/entry/" + std::to_string(index) + "/raw",
                                     c.range.empty() ? "" : "Range: " + c.range + "\r\n");
      ASSERT_EQ(reply.status, c.status) << label;
      EXPECT_EQ(reply.headers.at("accept-ranges"), "bytes") << label;
      if (c.status == 206) {
        EXPECT_EQ(reply.headers.at("content-range"), "bytes " + std::to_string(c.first) + "-" +
                                                         std::to_string(c.first + c.length - 1) +
                                                         "/" + sizeText)
            << label;
        EXPECT_EQ(reply.headers.at("content-length"), std::to_string(c.length)) << label;
        EXPECT_TRUE(reply.body == content.substr(c.first, c.length)) << label;
      } else if (c.status == 416) {
        EXPECT_EQ(reply.headers.at("content-range"), "bytes */" + sizeText) << label;
      } else {
        EXPECT_EQ(reply.headers.count("content-range"), 0u) << label;
        EXPECT_TRUE(reply.body == content) << label;
      }
    }
    // A validator this server never gave: the whole.
    const Reply ifRange = served.Get("/entry/" + std::to_string(index) + "/raw",
                                     "Range: bytes=0-9\r\nIf-Range: \"x\"\r\n");
    EXPECT_EQ(ifRange.status, 200);
    EXPECT_TRUE(ifRange.body == content);
    // HEAD: the part's headers alone.
    const Reply head = Parse(Exchange(
        served.port(), Request(served.port(), "HEAD", "/entry/" + std::to_string(index) + "/raw",
                               "Range: bytes=3-6\r\n")));
    EXPECT_EQ(head.status, 206);
    EXPECT_EQ(head.headers.at("content-range"), "bytes 3-6/" + sizeText);
    EXPECT_TRUE(head.body.empty());
  }

  // A damaged streamed entry never gives a complete part: its last byte waits for the
  // check of the whole entry, which fails, and the connection is cut.
  for (const std::string range : {"bytes=0-9", "bytes=-16", "bytes=1000-"}) {
    const Reply reply = served.Get("/entry/2/raw", "Range: " + range + "\r\n");
    EXPECT_EQ(reply.status, 206) << range;
    EXPECT_LT(reply.body.size(), std::stoull(reply.headers.at("content-length"))) << range;
  }
}

// Headers of `requestBytes` bytes sent one byte at a time; returns whether the server
// cut the connection before they were all sent (or `seconds` passed).
bool TrickledAndCut(int port, std::size_t requestBytes, int seconds,
                    const std::function<void()>& meanwhile = {}) {
  std::string request = "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n";
  while (request.size() < requestBytes)
    request += "X-Slow: " + std::string(40, 's') + "\r\n";
  request += "\r\n";
  const int fd = Connect(port);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  bool cut = false;
  for (std::size_t i = 0; i < request.size() && !cut; ++i) {
    if (std::chrono::steady_clock::now() > deadline) break;
    if (send(fd, &request[i], 1, MSG_NOSIGNAL) != 1) cut = true;
    if (!cut) cut = ClosedByServer(fd, 0);
    if (meanwhile && i == 20) meanwhile();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  close(fd);
  return cut;
}

// A client that trickles its headers is cut off at the deadline for the whole request,
// however often it sends; others are served meanwhile.
TEST(GalleryLifetime, TricklingClientIsCutOffAtTheRequestDeadline) {
  TempDir dir;
  view_fixture::WriteFixture(dir / "fixture.zra", view_fixture::GalleryEntries());
  zra::cli::GalleryOptions options;
  options.requestDeadline = std::chrono::milliseconds(1000);
  const Served served(dir / "fixture.zra", options);
  Reply meanwhile;
  // 2000 bytes at 50 a second: 40 s if never cut, where the deadline is 1 s.
  EXPECT_TRUE(
      TrickledAndCut(served.port(), 2000, 30, [&] { meanwhile = served.Get("/api/archive"); }));
  EXPECT_EQ(meanwhile.status, 200);
  EXPECT_EQ(Json::parse(meanwhile.body)["title"], "fixture.zra");
  // A connection kept open after its answer waits no longer for the next request.
  const int kept = Connect(served.port());
  const std::string request =
      "GET /api/archive HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(served.port()) + "\r\n\r\n";
  ASSERT_EQ(send(kept, request.data(), request.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(request.size()));
  char buffer[4096];
  EXPECT_GT(recv(kept, buffer, sizeof buffer, 0), 0);
  EXPECT_TRUE(ClosedByServer(kept, 30));
  close(kept);
}

// Past the connections it keeps, the server closes the longest idle ones, so hundreds of
// idle sockets don't keep a request from being served.
TEST(GalleryLifetime, HundredsOfIdleSocketsDontHoldUpARequest) {
  TempDir dir;
  const std::vector<FixtureEntry> entries = view_fixture::GalleryEntries();
  view_fixture::WriteFixture(dir / "fixture.zra", entries);
  // The deadline far off: only the limit closes them here.
  zra::cli::GalleryOptions options;
  options.requestDeadline = std::chrono::minutes(5);
  const Served served(dir / "fixture.zra", options);
  constexpr int kIdle = 300;  // more than the server would take without closing any
  std::vector<int> idle;
  for (int i = 0; i < kIdle; ++i) {
    const int fd = Connect(served.port());
    ASSERT_GE(fd, 0) << i;
    idle.push_back(fd);
  }
  const Reply reply = Parse(Exchange(served.port(), Request(served.port(), "GET", "/entry/0/raw")));
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, entries[0].content);
  // All but the kept ones are closed, the oldest first.
  const int expected = kIdle - static_cast<int>(options.keptConnections);
  std::vector<bool> closed(idle.size(), false);
  int count = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (count < expected && std::chrono::steady_clock::now() < deadline) {
    for (std::size_t i = 0; i < idle.size(); ++i) {
      if (!closed[i] && ClosedByServer(idle[i], 0)) {
        closed[i] = true;
        ++count;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_GE(count, expected);
  EXPECT_TRUE(closed.front());
  EXPECT_FALSE(closed.back());
  for (const int fd : idle)
    close(fd);
}

// Stop ends Serve at once, whatever the clients do: one trickling its headers, one
// that stopped reading a large download, one idle.
TEST(GalleryLifetime, StopEndsServeWhateverClientsDo) {
  TempDir dir;
  testing_support::ArchiveBuilder builder;
  builder.Add("BIG.DDS", std::string(40u << 20, 'q'), true, 55);
  testing_support::WriteFile(dir / "big.zra", builder.Build());
  auto reader = std::make_shared<const zra::Reader>(
      zra::Reader::Open(zra::Env::Default(), dir / "big.zra", zra::Validation::DirectoryOnly));
  zra::cli::GalleryServer server(reader, "big.zra");
  const int port = server.Bind(0);
  auto serving = std::async(std::launch::async, [&] { server.Serve(); });

  const int trickling = Connect(port);
  ASSERT_EQ(send(trickling, "GET / HT", 8, MSG_NOSIGNAL), 8);
  const int stalled = Connect(port);
  const std::string download = Request(port, "GET", "/entry/0/raw");
  ASSERT_EQ(send(stalled, download.data(), download.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(download.size()));
  char some[1024];
  ASSERT_GT(recv(stalled, some, sizeof some, 0), 0);  // under way, then never read again
  const int idle = Connect(port);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));

  server.Stop();
  if (serving.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
    ADD_FAILURE() << "Serve did not return";
    std::abort();  // a hung Serve can't be joined
  }
  serving.get();
  for (const int fd : {trickling, stalled, idle}) {
    EXPECT_TRUE(ClosedByServer(fd, 20));
    close(fd);
  }
}

// A stop that comes before the server's loop has started (a signal right after the
// address is printed) still ends it.
TEST(GalleryLifetime, StopBeforeServeEndsServe) {
  TempDir dir;
  view_fixture::WriteFixture(dir / "fixture.zra", view_fixture::GalleryEntries());
  auto reader = std::make_shared<const zra::Reader>(
      zra::Reader::Open(zra::Env::Default(), dir / "fixture.zra"));
  zra::cli::GalleryServer server(reader, "fixture.zra");
  server.Bind(0);
  server.Stop();
  std::atomic<bool> done{false};
  std::thread serving([&] {
    server.Serve();
    done.store(true);
  });
  for (int i = 0; i < 200 && !done.load(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(done.load()) << "Serve did not return";
  if (!done.load()) std::abort();  // a hung Serve can't be joined
  serving.join();
}

// A port in use, by another gallery or anything else, is refused, not shared.
TEST(GalleryLifetime, APortInUseIsRefused) {
  TempDir dir;
  view_fixture::WriteFixture(dir / "fixture.zra", view_fixture::GalleryEntries());
  auto reader = std::make_shared<const zra::Reader>(
      zra::Reader::Open(zra::Env::Default(), dir / "fixture.zra"));
  zra::cli::GalleryServer first(reader, "fixture.zra");
  const int port = first.Bind(0);
  zra::cli::GalleryServer second(reader, "fixture.zra");
  try {
    second.Bind(port);
    ADD_FAILURE() << "bound a port in use";
  } catch (const zra::cli::Failure& failure) {
    // The archive is fine: not the status that blames it.
    EXPECT_EQ(failure.status(), zra::cli::Exit::Failed);
    EXPECT_NE(std::string(failure.what())
                  .find("cannot listen on 127.0.0.1:" + std::to_string(port) + ": " +
                        std::strerror(EADDRINUSE)),
              std::string::npos)
        << failure.what();
  }
}

// The page's list starts the thumbnails on every processor while the browser asks for
// them over several connections: each request gets the one thumbnail, made once.
TEST(GalleryLifetime, ThumbnailsAskedForAtOnceAgree) {
  TempDir dir;
  const std::vector<FixtureEntry> entries = view_fixture::GalleryEntries();
  view_fixture::WriteFixture(dir / "fixture.zra", entries);
  const Served served(dir / "fixture.zra", zra::cli::GalleryOptions{});
  EXPECT_EQ(served.Get("/api/entries").status, 200);
  constexpr int kThreads = 8;
  std::vector<std::vector<Reply>> replies(kThreads);
  std::vector<std::thread> threads;
  threads.reserve(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (std::size_t i = 0; i < entries.size(); ++i)
        replies[t].push_back(served.Get("/entry/" + std::to_string(i) + "/thumb.png"));
    });
  }
  for (std::thread& thread : threads)
    thread.join();
  for (std::size_t i = 0; i < entries.size(); ++i) {
    for (int t = 1; t < kThreads; ++t) {
      EXPECT_EQ(replies[t][i].status, replies[0][i].status) << entries[i].name;
      EXPECT_TRUE(replies[t][i].body == replies[0][i].body) << entries[i].name;
      if (replies[0][i].status == 200) {
        EXPECT_EQ(replies[t][i].headers.at("etag"), replies[0][i].headers.at("etag"));
      }
    }
    EXPECT_EQ(replies[0][i].status, !entries[i].image    ? 404
                                    : entries[i].damaged ? 422
                                                         : 200)
        << entries[i].name;
  }
}

// The cache keeps to its size, dropping the least recently asked for, and what it
// dropped is made again, the same.
TEST(GalleryLifetime, ThumbnailCacheStaysWithinItsSize) {
  TempDir dir;
  const std::vector<FixtureEntry> entries = view_fixture::GalleryEntries();
  view_fixture::WriteFixture(dir / "fixture.zra", entries);
  zra::cli::GalleryOptions options;
  options.thumbCacheBytes = 60000;  // a few thumbnails of the fixture
  const Served served(dir / "fixture.zra", options);
  std::map<std::size_t, std::string> first;
  for (int round = 0; round < 2; ++round) {
    for (std::size_t i = 0; i < entries.size(); ++i) {
      if (!entries[i].image) continue;
      const Reply reply = served.Get("/entry/" + std::to_string(i) + "/thumb.png");
      if (round == 0) first[i] = reply.body;
      EXPECT_TRUE(reply.body == first[i]) << entries[i].name;
      const auto use = served.server().ThumbCacheUse();
      EXPECT_LE(use.bytes, options.thumbCacheBytes);
      EXPECT_GE(use.thumbs, 1u);
    }
  }
  EXPECT_LT(served.server().ThumbCacheUse().thumbs, 11u) << "nothing was dropped";
}

// --- The program ---------------------------------------------------------------------

// --- Editing: zra view --edit ------------------------------------------------------

// A PNG of one colour.
std::string SolidPng(std::uint32_t width, std::uint32_t height, view_fixture::Rgba colour) {
  zra::image::Image picture;
  picture.width = width;
  picture.height = height;
  for (std::uint32_t i = 0; i < width * height; ++i)
    picture.rgba.insert(picture.rgba.end(), {colour.r, colour.g, colour.b, colour.a});
  const std::vector<std::uint8_t> png = zra::image::EncodePng(picture);
  return std::string(png.begin(), png.end());
}

// The middle pixel of a PNG, decoded, as {r, g, b, a}.
std::vector<int> MiddlePixel(const std::string& png) {
  const zra::image::Image image =
      zra::image::DecodePng({reinterpret_cast<const std::uint8_t*>(png.data()), png.size()});
  const std::size_t at = (std::size_t{image.height / 2} * image.width + image.width / 2) * 4;
  return {image.rgba[at], image.rgba[at + 1], image.rgba[at + 2], image.rgba[at + 3]};
}

// A server with --edit over a copy of the fixture archive, and the requests its page
// makes.
class Editing {
 public:
  explicit Editing(zra::cli::GalleryOptions options = {}) {
    view_fixture::WriteFixture(path(), view_fixture::GalleryEntries());
    options.editPath = path();
    options.encodeThreads = 1;
    options.note = [this](const std::string& note) { notes_.push_back(note); };
    served_ = std::make_unique<Served>(path(), options);
  }
  std::string path() const { return dir_ / "edit.zra"; }
  const Served& served() const { return *served_; }
  int port() const { return served_->port(); }
  const std::string& token() const { return served_->server().Token(); }
  const std::vector<std::string>& notes() const { return notes_; }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port()); }
  // A POST of `body` to entry `index`'s picture, with `extra` headers.
  std::string Post(std::size_t index, const std::string& body, const std::string& extra) const {
    return "POST /api/entry/" + std::to_string(index) +
           "/picture HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port()) +
           "\r\nConnection: close\r\nContent-Type: image/png\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n" + extra + "\r\n" + body;
  }
  // What the gallery's page sends with a write.
  std::string PageHeaders() const {
    return "Origin: " + origin() + "\r\nSec-Fetch-Site: same-origin\r\nX-Zra-Token: " + token() +
           "\r\n";
  }
  Reply Send(const std::string& request) const { return Parse(Exchange(port(), request)); }

 private:
  TempDir dir_;
  std::vector<std::string> notes_;
  std::unique_ptr<Served> served_;
};

std::size_t IndexOf(const std::string& name) {
  const std::vector<FixtureEntry> entries = view_fixture::GalleryEntries();
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (entries[i].name == name) return i;
  }
  ADD_FAILURE() << name;
  return 0;
}

TEST(GalleryEdit, APictureReplacesItsEntryInItsFormatAndThePageSeesTheNewOne) {
  Editing editing;
  const std::size_t metal = IndexOf("METAL_PLATE.DDS");
  const std::string before = testing_support::ReadFile(editing.path());
  const std::string thumb = "/entry/" + std::to_string(metal) + "/thumb.png";
  const Reply oldThumb = editing.served().Get(thumb);
  ASSERT_EQ(oldThumb.status, 200);

  const Reply reply =
      editing.Send(editing.Post(metal, SolidPng(64, 64, {0, 200, 0, 255}), editing.PageHeaders()));
  ASSERT_EQ(reply.status, 200) << reply.body;
  const Json written = Json::parse(reply.body);
  const std::string note = "METAL_PLATE.DDS: DXT1, 64x64, 1 mip level, size changed from 128x128";
  EXPECT_EQ(written["note"], note);
  EXPECT_EQ(editing.notes(), std::vector<std::string>{note});
  EXPECT_EQ(written["generation"], 1);
  EXPECT_EQ(written["entry"]["facts"]["format"], "DDS/DXT1");
  EXPECT_EQ(written["entry"]["facts"]["width"], 64);

  // The archive on disk: every other entry as it was, in its place, and none damaged.
  TempDir dir;
  testing_support::WriteFile(dir / "before.zra", before);
  const zra::Reader was = zra::Reader::Open(zra::Env::Default(), dir / "before.zra");
  const zra::Reader now = zra::Reader::Open(zra::Env::Default(), editing.path());
  ASSERT_EQ(now.entries().size(), was.entries().size());
  for (std::size_t i = 0; i < now.entries().size(); ++i) {
    EXPECT_EQ(now.entry(i).storedName, was.entry(i).storedName);
    EXPECT_TRUE(now.Check(i).ok) << now.entry(i).storedName;
    if (i != metal) {
      EXPECT_EQ(now.ReadContent(i), was.ReadContent(i)) << now.entry(i).storedName;
    }
  }
  const zra::image::Facts facts = zra::image::Probe(now.ReadContent(metal));
  EXPECT_EQ(facts.format, "DDS/DXT1");
  EXPECT_EQ(facts.width, 64u);

  // The gallery shows the new archive: a new generation, new tags, the new picture.
  EXPECT_EQ(editing.served().GetJson("/api/archive")["generation"], 1);
  const Reply revalidated =
      editing.served().Get(thumb, "If-None-Match: " + oldThumb.headers.at("etag") + "\r\n");
  EXPECT_EQ(revalidated.status, 200);
  EXPECT_NE(revalidated.headers.at("etag"), oldThumb.headers.at("etag"));
  for (const std::string& target :
       {thumb, thumb + "?v=1", "/entry/" + std::to_string(metal) + "/full.png"}) {
    const Reply picture = editing.served().Get(target);
    ASSERT_EQ(picture.status, 200) << target;
    EXPECT_EQ(MiddlePixel(picture.body), (std::vector<int>{0, 200, 0, 255})) << target;
  }
}

// Every way a request may try to write without being the gallery's own page, or write
// what can't be written: refused with its status, and the archive not touched.
TEST(GalleryEdit, WritesNeedTheTokenThePagesOriginAndAPictureWithinTheLimit) {
  zra::cli::GalleryOptions options;
  options.maxUploadBytes = 64 << 10;
  Editing editing(options);
  const std::string before = testing_support::ReadFile(editing.path());
  const std::size_t metal = IndexOf("METAL_PLATE.DDS");
  const std::string png = SolidPng(32, 32, {255, 0, 0, 255});
  const std::string port = std::to_string(editing.port());
  const std::string token = editing.token();
  std::string wrong = token;
  wrong.back() = wrong.back() == '0' ? '1' : '0';
  const std::string origin = "Origin: " + editing.origin() + "\r\n";
  const std::string same = "Sec-Fetch-Site: same-origin\r\n";
  const std::string withToken = "X-Zra-Token: " + token + "\r\n";
  const std::string page = origin + same + withToken;
  const std::string path = "/api/entry/" + std::to_string(metal) + "/picture";
  const auto bare = [&](const std::string& method, const std::string& target,
                        const std::string& host, const std::string& headers) {
    return method + " " + target + " HTTP/1.1\r\nHost: " + host +
           "\r\nConnection: close\r\nContent-Length: 0\r\n" + headers + "\r\n";
  };
  const std::string self = "127.0.0.1:" + port;
  // Past the limit, sent in chunks so that only reading it tells.
  std::string chunked = "POST " + path + " HTTP/1.1\r\nHost: " + self +
                        "\r\nConnection: close\r\nTransfer-Encoding: chunked\r\n" + page + "\r\n";
  for (int i = 0; i < 80; ++i)
    chunked += "400\r\n" + std::string(1024, 'x') + "\r\n";
  chunked += "0\r\n\r\n";
  struct Case {
    std::string what;
    std::string request;
    int status;
  };
  const std::vector<Case> cases = {
      {"no token", editing.Post(metal, png, origin + same), 403},
      {"a wrong token", editing.Post(metal, png, origin + same + "X-Zra-Token: " + wrong + "\r\n"),
       403},
      {"a short token",
       editing.Post(metal, png, origin + "X-Zra-Token: " + token.substr(0, 8) + "\r\n"), 403},
      {"the token twice", editing.Post(metal, png, page + withToken), 403},
      {"the token in the query", bare("POST", path + "?token=" + token, self, origin), 404},
      {"no Origin", editing.Post(metal, png, same + withToken), 403},
      {"another site's Origin",
       editing.Post(metal, png, "Origin: http://attacker.example\r\n" + withToken), 403},
      {"another port's Origin",
       editing.Post(metal, png, "Origin: http://127.0.0.1:1\r\n" + withToken), 403},
      {"Origin null", editing.Post(metal, png, "Origin: null\r\n" + withToken), 403},
      {"same-site", editing.Post(metal, png, origin + "Sec-Fetch-Site: same-site\r\n" + withToken),
       403},
      {"another Host",
       bare("POST", path, "attacker.example:" + port,
            "Origin: http://attacker.example:" + port + "\r\n" + withToken),
       404},
      {"GET", bare("GET", path, self, page), 405},
      {"PUT", bare("PUT", path, self, page), 404},
      {"another route", bare("POST", "/entry/" + std::to_string(metal) + "/raw", self, page), 404},
      {"a body declared past the limit",
       "POST " + path + " HTTP/1.1\r\nHost: " + self +
           "\r\nConnection: close\r\nContent-Length: 65537\r\n" + page + "\r\n",
       413},
      {"a body past the limit, chunked", chunked, 413},
      {"no body", editing.Post(metal, "", page), 400},
      {"not a PNG", editing.Post(metal, "GIF89a, not a picture", page), 422},
      {"an entry that is no image", editing.Post(IndexOf("HERO.ZMD"), png, page), 422},
      {"an entry past the last", editing.Post(99, png, page), 404},
  };
  for (const Case& c : cases) {
    const Reply reply = editing.Send(c.request);
    EXPECT_EQ(reply.status, c.status) << c.what << ": " << reply.body;
  }
  // A picture the entry's format can't take says why, of the picture.
  const Reply cube = editing.Send(editing.Post(IndexOf("SKYBOX.DDS"), png, page));
  EXPECT_EQ(cube.status, 422);
  EXPECT_EQ(cube.body.rfind("cannot encode the picture as SKYBOX.DDS: ", 0), 0u) << cube.body;
  EXPECT_TRUE(testing_support::ReadFile(editing.path()) == before);
  EXPECT_TRUE(editing.notes().empty());
  EXPECT_EQ(editing.served().GetJson("/api/archive")["generation"], 0);

  // Without --edit, the request the page would send is no route at all.
  TempDir dir;
  view_fixture::WriteFixture(dir / "read-only.zra", view_fixture::GalleryEntries());
  const std::string readOnly = testing_support::ReadFile(dir / "read-only.zra");
  const Served plain(dir / "read-only.zra");
  EXPECT_TRUE(plain.server().Token().empty());
  const std::string plainSelf = "127.0.0.1:" + std::to_string(plain.port());
  const std::string plainPage = "Origin: http://" + plainSelf + "\r\n" + same + withToken;
  for (const auto& [method, status] : {std::pair{"POST", 404}, std::pair{"GET", 404}}) {
    const Reply refused = Parse(Exchange(plain.port(), bare(method, path, plainSelf, plainPage)));
    EXPECT_EQ(refused.status, status) << method;
  }
  EXPECT_EQ(plain.GetJson("/api/archive")["editable"], false);
  EXPECT_TRUE(testing_support::ReadFile(dir / "read-only.zra") == readOnly);
}

// A second write while a picture is still coming is refused, not queued in memory; the
// first is written once all of it has come, and the next is taken again.
TEST(GalleryEdit, OneWriteAtATime) {
  Editing editing;
  const std::size_t metal = IndexOf("METAL_PLATE.DDS");
  const std::string png = SolidPng(32, 32, {0, 0, 255, 255});
  const std::string first = editing.Post(metal, png, editing.PageHeaders());
  const int slow = Connect(editing.port());
  ASSERT_GE(slow, 0);
  const std::size_t half = first.size() - png.size() / 2;
  ASSERT_EQ(send(slow, first.data(), half, MSG_NOSIGNAL), static_cast<ssize_t>(half));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const std::size_t orb = IndexOf("ORB_RGBA.DDS");
  const Reply second = editing.Send(editing.Post(orb, png, editing.PageHeaders()));
  EXPECT_EQ(second.status, 409) << second.body;
  ASSERT_EQ(send(slow, first.data() + half, first.size() - half, MSG_NOSIGNAL),
            static_cast<ssize_t>(first.size() - half));
  std::string raw;
  char buffer[4096];
  ssize_t got = 0;
  while ((got = recv(slow, buffer, sizeof buffer, 0)) > 0)
    raw.append(buffer, static_cast<std::size_t>(got));
  close(slow);
  EXPECT_EQ(Parse(raw).status, 200) << raw;
  EXPECT_EQ(editing.notes().size(), 1u);
  EXPECT_EQ(editing.Send(editing.Post(orb, png, editing.PageHeaders())).status, 200);
  EXPECT_EQ(editing.notes().size(), 2u);
}

// Another program changed the archive after the gallery showed it: the picture is not
// written over that program's work, and the gallery shows the archive as it is now.
TEST(GalleryEdit, AnArchiveChangedOnDiskIsNotWrittenButShownAnew) {
  Editing editing;
  testing_support::ArchiveBuilder builder;
  builder.Add("OTHER.BMP", view_fixture::Bmp24(8, 8, view_fixture::Pattern(0, 8)));
  const std::string other = builder.Build();
  const std::string png = SolidPng(8, 8, {9, 9, 9, 255});
  // Replaced by a rename, as the writing commands do; then written in place.
  for (const bool inPlace : {false, true}) {
    if (inPlace) {
      testing_support::WriteFile(editing.path(), other + std::string(16, '\0'));
    } else {
      testing_support::WriteFile(editing.path() + ".new", other);
      ASSERT_EQ(std::rename((editing.path() + ".new").c_str(), editing.path().c_str()), 0);
    }
    const std::string onDisk = testing_support::ReadFile(editing.path());
    const Reply reply = editing.Send(editing.Post(0, png, editing.PageHeaders()));
    EXPECT_EQ(reply.status, 409) << reply.body;
    EXPECT_NE(reply.body.find("changed on disk"), std::string::npos) << reply.body;
    EXPECT_TRUE(testing_support::ReadFile(editing.path()) == onDisk);
    const Json archive = editing.served().GetJson("/api/archive");
    EXPECT_EQ(archive["entries"], 1);
    EXPECT_EQ(archive["generation"], inPlace ? 2 : 1);
  }
  // The gallery now knows the archive as it is: a picture is written into it.
  const Reply written = editing.Send(editing.Post(0, png, editing.PageHeaders()));
  EXPECT_EQ(written.status, 200) << written.body;
  EXPECT_TRUE(zra::Reader::Open(zra::Env::Default(), editing.path()).Check(0).ok);
}

struct Spawned {
  pid_t pid = -1;
  int out = -1;  // the read end of its standard output
};

Spawned Spawn(const std::vector<std::string>& args) {
  int pipeFds[2];
  if (pipe(pipeFds) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
  posix_spawn_file_actions_addclose(&actions, pipeFds[0]);
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (const std::string& a : args)
    argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  Spawned spawned;
  if (posix_spawn(&spawned.pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
    spawned.pid = -1;
  }
  posix_spawn_file_actions_destroy(&actions);
  close(pipeFds[1]);
  spawned.out = pipeFds[0];
  return spawned;
}

// The first line the program writes, or "" after `seconds`.
std::string FirstLine(int fd, int seconds) {
  std::string line;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    char c[256];
    const ssize_t got = read(fd, c, sizeof c);
    if (got <= 0) break;
    line.append(c, static_cast<std::size_t>(got));
  }
  return line;
}

// The exit status, or -1 when the program has not ended after `seconds`.
int WaitFor(pid_t pid, int seconds) {
  for (int i = 0; i < seconds * 20; ++i) {
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) {
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  return -1;
}

TEST(ViewProgram, PrintsItsAddressServesAndStopsCleanlyOnEachSignal) {
  TempDir dir;
  view_fixture::WriteFixture(dir / "fixture.zra", view_fixture::GalleryEntries());
  for (const int signal : {SIGINT, SIGTERM}) {
    const Spawned program = Spawn({ZRA_BIN, "view", dir / "fixture.zra", "--port", "0"});
    ASSERT_GT(program.pid, 0);
    const std::string line = FirstLine(program.out, 20);
    ASSERT_EQ(line.rfind("http://127.0.0.1:", 0), 0u) << line;
    ASSERT_EQ(line.back(), '\n');
    const int port = std::stoi(line.substr(17));
    EXPECT_EQ(line, "http://127.0.0.1:" + std::to_string(port) + "/\n");
    const Reply reply = Parse(Exchange(port, Request(port, "GET", "/api/archive")));
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(Json::parse(reply.body)["title"], "fixture.zra");

    // A client in the middle of its headers does not hold up the stop.
    const int slow = Connect(port);
    ASSERT_EQ(send(slow, "GET /api/arch", 13, MSG_NOSIGNAL), 13);
    kill(program.pid, signal);
    EXPECT_EQ(WaitFor(program.pid, 20), 0) << "signal " << signal;
    close(slow);
    close(program.out);
  }
}

// With --edit the address carries a token, new each run, and the program writes what
// a request bearing it sends, saying so on standard error.
TEST(ViewProgram, EditPrintsATokenOfItsOwnAndWritesWithIt) {
  TempDir dir;
  view_fixture::WriteFixture(dir / "fixture.zra", view_fixture::GalleryEntries());
  std::vector<std::string> tokens;
  for (int run = 0; run < 2; ++run) {
    const Spawned program = Spawn({ZRA_BIN, "view", dir / "fixture.zra", "--edit"});
    ASSERT_GT(program.pid, 0);
    const std::string line = FirstLine(program.out, 20);
    ASSERT_EQ(line.rfind("http://127.0.0.1:", 0), 0u) << line;
    const int port = std::stoi(line.substr(17));
    const std::string prefix = "http://127.0.0.1:" + std::to_string(port) + "/?token=";
    ASSERT_EQ(line.rfind(prefix, 0), 0u) << line;
    const std::string token = line.substr(prefix.size(), line.size() - prefix.size() - 1);
    EXPECT_EQ(token.size(), 64u);
    EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos) << token;
    tokens.push_back(token);
    // The page at that address is served; the write it makes is taken.
    EXPECT_EQ(Parse(Exchange(port, Request(port, "GET", "/?token=" + token))).status, 200);
    const std::string png = SolidPng(16, 16, {1, 2, 3, 255});
    const std::string origin = "http://127.0.0.1:" + std::to_string(port);
    const Reply written = Parse(Exchange(
        port, "POST /api/entry/" + std::to_string(IndexOf("GRASS.TGA")) +
                  "/picture HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                  "\r\nConnection: close\r\nOrigin: " + origin + "\r\nX-Zra-Token: " + token +
                  "\r\nContent-Length: " + std::to_string(png.size()) + "\r\n\r\n" + png));
    EXPECT_EQ(written.status, 200) << written.body;
    kill(program.pid, SIGTERM);
    EXPECT_EQ(WaitFor(program.pid, 20), 0);
    close(program.out);
  }
  EXPECT_NE(tokens[0], tokens[1]);
  const auto tested = testing_support::Run(ZRA_BIN, {"test", dir / "fixture.zra"}, dir.path());
  EXPECT_EQ(tested.status, 0) << tested.err;
}

// The peak resident memory of a running process, in bytes.
std::uint64_t PeakMemory(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
  }
  return 0;
}

// Hundreds of ranges of a 32 MiB entry get the entry once, whole: the server's memory
// stays within a few copies of it, where one copy per range would be gigabytes.
TEST(ViewProgram, ManyRangesGetTheWholeEntryInBoundedMemory) {
  TempDir dir;
  testing_support::ArchiveBuilder builder;
  const std::string big = Varied(32u << 20);
  builder.Add("BIG.BMP", big);
  testing_support::WriteFile(dir / "big.zra", builder.Build());
  const Spawned program = Spawn({ZRA_BIN, "view", dir / "big.zra"});
  ASSERT_GT(program.pid, 0);
  const std::string line = FirstLine(program.out, 20);
  ASSERT_EQ(line.rfind("http://127.0.0.1:", 0), 0u) << line;
  const int port = std::stoi(line.substr(17));
  std::string ranges = "bytes=0-";
  for (int i = 0; i < 299; ++i)
    ranges += ",0-";
  const Reply reply =
      Parse(Exchange(port, Request(port, "GET", "/entry/0/raw", "Range: " + ranges + "\r\n")));
  EXPECT_EQ(reply.status, 200);
  EXPECT_TRUE(reply.body == big);
  constexpr std::uint64_t kBound = std::uint64_t{256} << 20;
  EXPECT_LT(PeakMemory(program.pid), kBound);
  kill(program.pid, SIGTERM);
  EXPECT_EQ(WaitFor(program.pid, 20), 0);
  close(program.out);
}

TEST(ViewProgram, RefusesWhatItCannotServe) {
  TempDir dir;
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{"view", dir / "missing.zra"}, 3, "cannot read archive"},
      {{"view", dir / "missing.zra", "--port", "70000"}, 2, "--port"},
      {{"view"}, 2, "ARCHIVE"},
  };
  for (const Case& c : cases) {
    const auto result = testing_support::Run(ZRA_BIN, c.args, dir.path());
    EXPECT_EQ(result.status, c.status) << c.args.back();
    EXPECT_NE(result.err.find(c.message), std::string::npos) << result.err;
    EXPECT_TRUE(result.out.empty());
  }
}

}  // namespace
