// zra view: the gallery's server. The page itself (view_page.html, .css, .js) is
// compiled in; everything it shows comes from the small JSON API and the image routes
// below, each answered from the open archive alone.
#include "view.h"

#include <CLI/CLI.hpp>

#include "output.h"

#ifdef ZRA_HAVE_VIEW

#include <httplib.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <exception>
#include <future>
#include <list>
#include <mutex>
#include <optional>
#include <random>
#include <string_view>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "view_page_data.h"
#include "zra/error.h"
#include "zra/format.h"
#include "zra/image.h"
#include "zra/reader.h"
#include "zra/text.h"

namespace zra::cli {
namespace {

using Json = nlohmann::ordered_json;

// Content larger than this is not decoded for a preview: no image within the decoder's
// limits (256 MiB of pixels) needs it, and reading it would only hold memory.
constexpr std::int64_t kMaxPreviewContent = std::int64_t{257} << 20;
// Downloads up to this size are read and checked whole before the first byte is sent,
// so a damaged entry gets an error status; larger ones are streamed, and a failure
// part way cuts the connection, which the browser shows as a failed download.
constexpr std::int64_t kMaxWholeDownload = std::int64_t{32} << 20;
constexpr std::size_t kMaxPageLimit = 1000;
constexpr std::size_t kDefaultPageLimit = 100;

struct Page {
  std::string_view body;
  const char* type;
};

std::string_view AsText(const unsigned char* data, std::size_t length) {
  return {reinterpret_cast<const char*>(data), length};
}

// What a preview route produced: a PNG, or the status and reason there is none.
struct Rendered {
  int status = 200;
  std::string body;
  bool png = false;
};

// Thumbnails by entry index, the least recently used dropped past the capacity.
class ThumbCache {
 public:
  explicit ThumbCache(std::size_t capacity) : capacity_(capacity) {}

  std::shared_ptr<const Rendered> Find(std::size_t index) {
    const std::lock_guard lock(mutex_);
    const auto found = where_.find(index);
    if (found == where_.end()) return nullptr;
    order_.splice(order_.begin(), order_, found->second);
    return found->second->second;
  }

  std::pair<std::size_t, std::size_t> Use() {
    const std::lock_guard lock(mutex_);
    return {order_.size(), bytes_};
  }

  void Put(std::size_t index, std::shared_ptr<const Rendered> rendered) {
    const std::size_t cost = Cost(*rendered);
    if (cost > capacity_) return;
    const std::lock_guard lock(mutex_);
    if (const auto found = where_.find(index); found != where_.end()) {
      bytes_ -= Cost(*found->second->second);
      order_.erase(found->second);
      where_.erase(found);
    }
    order_.emplace_front(index, std::move(rendered));
    where_[index] = order_.begin();
    bytes_ += cost;
    while (bytes_ > capacity_) {
      bytes_ -= Cost(*order_.back().second);
      where_.erase(order_.back().first);
      order_.pop_back();
    }
  }

 private:
  // The body and a rough share of the bookkeeping.
  static std::size_t Cost(const Rendered& rendered) { return rendered.body.size() + 96; }

  std::mutex mutex_;
  std::list<std::pair<std::size_t, std::shared_ptr<const Rendered>>> order_;  // newest first
  std::unordered_map<std::size_t, decltype(order_)::iterator> where_;
  std::size_t bytes_ = 0;
  const std::size_t capacity_;
};

// Bytes that previews in progress may hold together. A request waits for its share; one
// larger than the whole budget waits until it can run alone.
class WorkBudget {
 public:
  explicit WorkBudget(std::uint64_t capacity) : capacity_(capacity) {}

  class Hold {
   public:
    Hold() = default;
    Hold(WorkBudget* budget, std::uint64_t bytes) : budget_(budget), bytes_(bytes) {}
    Hold(Hold&& other) noexcept
        : budget_(std::exchange(other.budget_, nullptr)), bytes_(other.bytes_) {}
    Hold& operator=(Hold&& other) noexcept {
      std::swap(budget_, other.budget_);
      std::swap(bytes_, other.bytes_);
      return *this;
    }
    ~Hold() {
      if (budget_ != nullptr) budget_->Release(bytes_);
    }

   private:
    WorkBudget* budget_ = nullptr;
    std::uint64_t bytes_ = 0;
  };

  Hold Acquire(std::uint64_t bytes) {
    std::unique_lock lock(mutex_);
    freed_.wait(lock, [&] { return used_ == 0 || used_ + bytes <= capacity_; });
    used_ += bytes;
    return Hold(this, bytes);
  }

 private:
  void Release(std::uint64_t bytes) {
    {
      const std::lock_guard lock(mutex_);
      used_ -= bytes;
    }
    freed_.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable freed_;
  std::uint64_t used_ = 0;
  const std::uint64_t capacity_;
};

// A failure that ends a route with its status and a short text for the page.
struct RouteError {
  int status;
  std::string reason;
};

std::string KindText(std::int32_t kind) {
  const std::string_view label = KindLabel(kind);
  return label.empty() ? std::to_string(kind) : std::string(label);
}

// A decimal index as the page writes it: digits only, no sign, no leading zero.
std::optional<std::size_t> ParseIndex(std::string_view text) {
  if (text.empty() || text.size() > 10 || (text.size() > 1 && text[0] == '0')) return {};
  std::size_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return {};
  return value;
}

// The file name a download is saved under: the entry's name (UTF-8) with everything but
// letters, digits, non-ASCII characters and "._-+()" replaced by '_', no leading or
// trailing dot, and "entry-N" for a name that leaves nothing. Browsers clean names too;
// this does not rely on it.
std::string DownloadName(const Entry& entry, std::size_t index) {
  std::string name;
  for (const unsigned char c : entry.name()) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       (c != 0 && std::strchr("._-+()", c) != nullptr);
    name += c >= 0x80 || plain ? static_cast<char>(c) : '_';
  }
  if (!name.empty() && name.front() == '.') name.front() = '_';
  if (!name.empty() && name.back() == '.') name.back() = '_';
  if (name.find_first_not_of('_') == std::string::npos) name = "entry-" + std::to_string(index);
  if (name.size() > 200) {
    std::size_t cut = 200;
    while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80)
      --cut;
    name.resize(cut);
  }
  return name;
}

// The Content-Disposition of a download: a plain ASCII filename for old clients, and the
// UTF-8 one (RFC 6266, RFC 8187) for the others.
std::string Disposition(const std::string& name) {
  std::string ascii;
  std::string encoded;
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (std::size_t i = 0; i < name.size(); ++i) {
    const auto c = static_cast<unsigned char>(name[i]);
    if (c < 0x80) {
      ascii += static_cast<char>(c);
      if (c == '(' || c == ')') {
        encoded += '%';
        encoded += kHex[c >> 4];
        encoded += kHex[c & 15];
      } else {
        encoded += static_cast<char>(c);
      }
    } else {
      if ((c & 0xC0) != 0x80) ascii += '_';
      encoded += '%';
      encoded += kHex[c >> 4];
      encoded += kHex[c & 15];
    }
  }
  return "attachment; filename=\"" + ascii + "\"; filename*=UTF-8''" + encoded;
}

std::string LowerAscii(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower;
}

}  // namespace

struct GalleryServer::State {
  std::shared_ptr<const Reader> reader;
  std::string title;
  GalleryOptions options;
  std::string tag;  // this run's part of every ETag
  httplib::Server server;
  int port = 0;
  ThumbCache thumbs;
  WorkBudget budget;
  std::vector<image::Container> containers;  // per entry: Unknown for a non-image
  std::vector<std::string> searchNames;      // per entry: the UTF-8 name, lower-cased
  Json summary;                              // the answer to /api/archive
  std::atomic<bool> stopRequested{false};

  // Thumbnails in the making, and those the workers are to make next.
  std::mutex aheadMutex;
  std::condition_variable aheadReady;
  std::unordered_map<std::size_t, std::shared_future<std::shared_ptr<const Rendered>>> making;
  std::vector<std::size_t> ahead;  // taken from the front
  std::size_t aheadNext = 0;
  bool quitting = false;
  std::vector<std::thread> workers;

  // The entries the last filter matched, for the pages that follow the first.
  std::mutex matchMutex;
  std::string matchKey;
  std::shared_ptr<const std::vector<std::uint32_t>> matches;

  State(std::shared_ptr<const Reader> r, std::string t, GalleryOptions o)
      : reader(std::move(r)),
        title(std::move(t)),
        options(o),
        thumbs(o.thumbCacheBytes),
        budget(o.workBudgetBytes) {}

  void Respond(const httplib::Request& request, httplib::Response& response);
  void Route(const httplib::Request& request, std::string_view path, std::string_view query,
             httplib::Response& response);
  bool HostAllowed(const httplib::Request& request) const;

  Json ArchiveJson() const;
  Json EntriesJson(const httplib::Request& request);
  Json EntryJson(std::size_t index);
  std::shared_ptr<const std::vector<std::uint32_t>> Matches(const std::string& filter,
                                                            const std::string& kind);

  void SendRaw(std::size_t index, httplib::Response& response);
  // Entry `index`'s thumbnail or full-size PNG, or why it has none. Never throws but
  // bad_alloc.
  std::shared_ptr<const Rendered> Render(std::size_t index, bool thumbnail);
  // The thumbnail from the cache, from another thread making it, or made here.
  std::shared_ptr<const Rendered> Thumb(std::size_t index);
  // Makes the thumbnails of `indices` on the worker threads, in place of those still
  // waiting from an earlier page.
  void ThumbsAhead(std::vector<std::size_t> indices);
  void WorkAhead();
  void StopWorkers();
  // The entry's content with a share of the budget held for it. Throws RouteError.
  Bytes LoadImageContent(std::size_t index, WorkBudget::Hold& hold);
};

bool GalleryServer::State::HostAllowed(const httplib::Request& request) const {
  if (request.get_header_value_count("Host") != 1) return false;
  const std::string host = request.get_header_value("Host");
  const std::string suffix = ":" + std::to_string(port);
  return host == "127.0.0.1" + suffix || host == "localhost" + suffix;
}

void GalleryServer::State::Respond(const httplib::Request& request, httplib::Response& response) {
  // Nothing here may be framed, sniffed into another type, or read by another origin.
  response.set_header("X-Content-Type-Options", "nosniff");
  response.set_header("X-Frame-Options", "DENY");
  response.set_header("Referrer-Policy", "no-referrer");
  response.set_header("Cross-Origin-Resource-Policy", "same-origin");

  const std::string_view target = request.target;
  const std::size_t question = target.find('?');
  const std::string_view path = target.substr(0, question);
  const std::string_view query =
      question == std::string_view::npos ? std::string_view() : target.substr(question + 1);
  try {
    if ((request.method == "GET" || request.method == "HEAD") && HostAllowed(request)) {
      Route(request, path, query, response);
    } else {
      throw RouteError{404, "not found"};
    }
  } catch (const RouteError& error) {
    response.status = error.status;
    response.set_header("Cache-Control", "no-store");
    response.set_content(error.reason + "\n", "text/plain; charset=utf-8");
  } catch (const std::bad_alloc&) {
    response.status = 503;
    response.set_content("out of memory\n", "text/plain; charset=utf-8");
  } catch (const std::exception&) {
    // httplib would put the message into a header of its own.
    response.status = 500;
    response.set_content("internal error\n", "text/plain; charset=utf-8");
  }
}

void GalleryServer::State::Route(const httplib::Request& request, std::string_view path,
                                 std::string_view query, httplib::Response& response) {
  const RouteError notFound{404, "not found"};
  // Every route is plain ASCII: a path that needs decoding is none of them.
  if (path.find_first_of("%\\") != std::string_view::npos) throw notFound;
  if (!query.empty() && path != "/api/entries") throw notFound;

  const auto sendJson = [&](const Json& value) {
    response.set_header("Cache-Control", "no-store");
    response.set_content(value.dump(-1, ' ', false, Json::error_handler_t::replace),
                         "application/json; charset=utf-8");
  };
  const auto sendPage = [&](std::string_view body, const char* type) {
    response.set_header("Cache-Control", "no-cache");
    // The page's own files and this server are all it may use.
    response.set_header("Content-Security-Policy",
                        "default-src 'none'; script-src 'self'; style-src 'self'; "
                        "img-src 'self'; connect-src 'self'; base-uri 'none'; "
                        "form-action 'none'; frame-ancestors 'none'");
    response.set_content(std::string(body), type);
  };

  if (path == "/") {
    return sendPage(AsText(kViewPageHtml, sizeof kViewPageHtml), "text/html; charset=utf-8");
  }
  if (path == "/gallery.css") {
    return sendPage(AsText(kViewPageCss, sizeof kViewPageCss), "text/css; charset=utf-8");
  }
  if (path == "/gallery.js") {
    return sendPage(AsText(kViewPageJs, sizeof kViewPageJs), "text/javascript; charset=utf-8");
  }
  if (path == "/api/archive") return sendJson(summary);
  if (path == "/api/entries") return sendJson(EntriesJson(request));

  constexpr std::string_view kApiEntry = "/api/entry/";
  if (path.starts_with(kApiEntry)) {
    const auto index = ParseIndex(path.substr(kApiEntry.size()));
    if (!index || *index >= reader->entries().size()) throw notFound;
    return sendJson(EntryJson(*index));
  }

  constexpr std::string_view kEntry = "/entry/";
  if (!path.starts_with(kEntry)) throw notFound;
  const std::string_view rest = path.substr(kEntry.size());
  const std::size_t slash = rest.find('/');
  if (slash == std::string_view::npos) throw notFound;
  const auto index = ParseIndex(rest.substr(0, slash));
  if (!index || *index >= reader->entries().size()) throw notFound;
  const std::string_view what = rest.substr(slash + 1);
  if (what == "raw") return SendRaw(*index, response);
  if (what != "thumb.png" && what != "full.png") throw notFound;
  if (containers[*index] == image::Container::Unknown) throw notFound;

  const bool thumbnail = what == "thumb.png";
  const std::string etag =
      "\"" + tag + "-" + std::to_string(*index) + (thumbnail ? "-t" : "-f") + "\"";
  // Only a PNG is sent with its tag, so a client holding the tag has the PNG.
  response.set_header("Cache-Control", "no-cache");
  if (request.get_header_value("If-None-Match") == etag) {
    response.set_header("ETag", etag);
    response.status = 304;
    return;
  }
  const std::shared_ptr<const Rendered> rendered =
      thumbnail ? Thumb(*index) : Render(*index, false);
  if (!rendered->png) throw RouteError{rendered->status, rendered->body};
  response.set_header("ETag", etag);
  response.set_content(rendered->body, "image/png");
}

Json GalleryServer::State::ArchiveJson() const {
  std::vector<std::pair<std::string, std::uint64_t>> kinds;
  std::uint64_t images = 0;
  for (std::size_t i = 0; i < reader->entries().size(); ++i) {
    const std::string label = KindText(reader->entries()[i].kind);
    auto found = std::find_if(kinds.begin(), kinds.end(),
                              [&](const auto& kind) { return kind.first == label; });
    if (found == kinds.end()) {
      kinds.emplace_back(label, 0);
      found = kinds.end() - 1;
    }
    ++found->second;
    if (containers[i] != image::Container::Unknown) ++images;
  }
  Json kindList = Json::array();
  for (const auto& [label, count] : kinds)
    kindList.push_back({{"kind", label}, {"entries", count}});
  return Json{{"title", title},
              {"entries", reader->entries().size()},
              {"images", images},
              {"file_length", reader->fileLength()},
              {"thumb_size", options.thumbSize},
              {"kinds", std::move(kindList)}};
}

std::shared_ptr<const std::vector<std::uint32_t>> GalleryServer::State::Matches(
    const std::string& filter, const std::string& kind) {
  const std::string key = kind + '\n' + filter;
  {
    const std::lock_guard lock(matchMutex);
    if (matches && matchKey == key) return matches;
  }
  // Words separated by spaces must all occur in the name, in any order.
  std::vector<std::string> words;
  for (std::size_t start = 0; start < filter.size();) {
    const std::size_t end = std::min(filter.find(' ', start), filter.size());
    if (end > start) words.push_back(LowerAscii(filter.substr(start, end - start)));
    start = end + 1;
  }
  auto found = std::make_shared<std::vector<std::uint32_t>>();
  const std::vector<Entry>& entries = reader->entries();
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (!kind.empty() && KindText(entries[i].kind) != kind) continue;
    const std::string& name = searchNames[i];
    if (std::all_of(words.begin(), words.end(), [&](const std::string& word) {
          return name.find(word) != std::string::npos;
        })) {
      found->push_back(static_cast<std::uint32_t>(i));
    }
  }
  const std::lock_guard lock(matchMutex);
  matchKey = key;
  matches = std::move(found);
  return matches;
}

Json GalleryServer::State::EntriesJson(const httplib::Request& request) {
  const RouteError bad{400, "bad request"};
  for (const auto& [name, value] : request.params) {
    if (name != "offset" && name != "limit" && name != "filter" && name != "kind") throw bad;
  }
  const auto number = [&](const char* name, std::size_t fallback) {
    if (request.get_param_value_count(name) == 0) return fallback;
    if (request.get_param_value_count(name) > 1) throw bad;
    const std::string text = request.get_param_value(name);
    std::size_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc() || end != text.data() + text.size()) throw bad;
    return value;
  };
  const std::size_t offset = number("offset", 0);
  const std::size_t limit = std::min(number("limit", kDefaultPageLimit), kMaxPageLimit);
  const std::string filter = request.get_param_value("filter");
  const std::string kind = request.get_param_value("kind");

  const std::vector<Entry>& entries = reader->entries();
  std::shared_ptr<const std::vector<std::uint32_t>> matched;
  std::size_t total = entries.size();
  if (filter.find_first_not_of(' ') != std::string::npos || !kind.empty()) {
    matched = Matches(filter, kind);
    total = matched->size();
  }
  Json list = Json::array();
  std::vector<std::size_t> images;
  for (std::size_t n = offset; n < total && n - offset < limit; ++n) {
    const std::size_t i = matched ? (*matched)[n] : n;
    const Entry& e = entries[i];
    if (containers[i] != image::Container::Unknown) images.push_back(i);
    list.push_back({{"index", i},
                    {"name", e.name()},
                    {"kind", KindText(e.kind)},
                    {"size", e.size},
                    {"packed_size", e.packedSize},
                    {"image", containers[i] != image::Container::Unknown}});
  }
  // The page will ask for these next, a browser six at a time: every processor starts
  // on them now.
  ThumbsAhead(std::move(images));
  return Json{{"total", total}, {"offset", offset}, {"entries", std::move(list)}};
}

Bytes GalleryServer::State::LoadImageContent(std::size_t index, WorkBudget::Hold& hold) {
  const Entry& e = reader->entry(index);
  if (e.size > kMaxPreviewContent) throw RouteError{422, "too large to preview"};
  hold = budget.Acquire(static_cast<std::uint64_t>(std::max(e.size, 0)));
  try {
    return reader->ReadContent(index);
  } catch (const Error& error) {
    throw RouteError{422, std::string("damaged entry: ") + error.what()};
  }
}

Json GalleryServer::State::EntryJson(std::size_t index) {
  const Entry& e = reader->entry(index);
  const image::Container container = containers[index];
  Json value{{"index", index},
             {"name", e.name()},
             {"kind", KindText(e.kind)},
             {"kind_code", e.kind},
             {"size", e.size},
             {"packed_size", e.packedSize},
             {"stored", e.stored()},
             {"offset", e.offset},
             {"image", container != image::Container::Unknown},
             {"download_name", DownloadName(e, index)}};
  if (container == image::Container::Unknown) return value;
  try {
    WorkBudget::Hold hold;
    const Bytes content = LoadImageContent(index, hold);
    const image::Facts facts = image::Probe(content, container);
    value["facts"] = {{"format", facts.format},    {"width", facts.width},
                      {"height", facts.height},    {"depth", facts.depth},
                      {"mips", facts.mipCount},    {"alpha", facts.hasAlpha},
                      {"cube_map", facts.cubeMap}, {"volume", facts.volume}};
  } catch (const RouteError& error) {
    value["problem"] = error.reason;
  } catch (const image::ImageError& error) {
    value["problem"] = error.what();
  }
  return value;
}

std::shared_ptr<const Rendered> GalleryServer::State::Render(std::size_t index, bool thumbnail) {
  auto rendered = std::make_shared<Rendered>();
  try {
    WorkBudget::Hold hold;
    const Bytes content = LoadImageContent(index, hold);
    const image::Container container = containers[index];
    const image::Facts facts = image::Probe(content, container);
    // The content, the decoded pixels and their PNG's working copy, taken as one share
    // after letting go of the content's: two requests each holding a part and waiting
    // for the rest would wait for ever.
    hold = WorkBudget::Hold();
    hold = budget.Acquire(content.size() + std::uint64_t{facts.width} * facts.height * 8);
    image::Image decoded = image::Decode(content, container);
    if (thumbnail) decoded = image::Thumbnail(decoded, options.thumbSize);
    rendered->body = [&] {
      const Bytes png = image::EncodePng(decoded);
      return std::string(png.begin(), png.end());
    }();
    rendered->png = true;
  } catch (const RouteError& error) {
    rendered->status = error.status;
    rendered->body = error.reason;
  } catch (const image::ImageError& error) {
    rendered->status = 422;
    rendered->body = std::string("no preview: ") + error.what();
  }
  return rendered;
}

std::shared_ptr<const Rendered> GalleryServer::State::Thumb(std::size_t index) {
  if (auto cached = thumbs.Find(index)) return cached;
  std::promise<std::shared_ptr<const Rendered>> promise;
  {
    std::unique_lock lock(aheadMutex);
    if (const auto found = making.find(index); found != making.end()) {
      const auto future = found->second;
      lock.unlock();
      return future.get();
    }
    // Made between the look in the cache and here.
    if (auto cached = thumbs.Find(index)) return cached;
    making.emplace(index, promise.get_future().share());
  }
  const auto finish = [&] {
    const std::lock_guard lock(aheadMutex);
    making.erase(index);
  };
  try {
    auto rendered = Render(index, true);
    thumbs.Put(index, rendered);
    finish();
    promise.set_value(rendered);
    return rendered;
  } catch (...) {
    finish();
    promise.set_exception(std::current_exception());
    throw;
  }
}

void GalleryServer::State::ThumbsAhead(std::vector<std::size_t> indices) {
  {
    const std::lock_guard lock(aheadMutex);
    ahead = std::move(indices);
    aheadNext = 0;
  }
  aheadReady.notify_all();
}

void GalleryServer::State::WorkAhead() {
  while (true) {
    std::size_t index = 0;
    {
      std::unique_lock lock(aheadMutex);
      aheadReady.wait(lock, [&] { return quitting || aheadNext < ahead.size(); });
      if (quitting) return;
      index = ahead[aheadNext++];
      if (making.count(index) != 0) continue;
    }
    try {
      Thumb(index);
    } catch (const std::bad_alloc&) {
      // The page's own request for it reports it.
    }
  }
}

void GalleryServer::State::StopWorkers() {
  {
    const std::lock_guard lock(aheadMutex);
    quitting = true;
  }
  aheadReady.notify_all();
  for (std::thread& worker : workers)
    worker.join();
  workers.clear();
}

void GalleryServer::State::SendRaw(std::size_t index, httplib::Response& response) {
  const Entry& e = reader->entry(index);
  response.set_header("Content-Disposition", Disposition(DownloadName(e, index)));
  response.set_header("Cache-Control", "no-store");
  constexpr const char* kType = "application/octet-stream";
  if (e.size >= 0 && e.size <= kMaxWholeDownload) {
    Bytes content;
    try {
      const WorkBudget::Hold hold = budget.Acquire(static_cast<std::uint64_t>(e.size));
      content = reader->ReadContent(index);
    } catch (const Error& error) {
      throw RouteError{422, std::string("damaged entry: ") + error.what()};
    }
    response.set_content(reinterpret_cast<const char*>(content.data()), content.size(), kType);
    return;
  }
  struct Closed {};
  response.set_chunked_content_provider(
      kType, [reader = reader, index](std::size_t, httplib::DataSink& sink) {
        try {
          reader->ReadContent(index, [&](const std::uint8_t* data, std::size_t length) {
            if (!sink.write(reinterpret_cast<const char*>(data), length)) throw Closed{};
          });
        } catch (const Closed&) {
          return false;
        } catch (const Error&) {
          return false;
        }
        sink.done();
        return true;
      });
}

GalleryServer::GalleryServer(std::shared_ptr<const Reader> reader, std::string title,
                             GalleryOptions options)
    : state_(std::make_unique<State>(std::move(reader), std::move(title), options)) {
  State& s = *state_;
  const std::vector<Entry>& entries = s.reader->entries();
  s.containers.reserve(entries.size());
  s.searchNames.reserve(entries.size());
  for (const Entry& e : entries) {
    image::Container container = image::ContainerFromKind(e.kind);
    if (container == image::Container::Unknown) container = image::ContainerFromName(e.name());
    s.containers.push_back(container);
    s.searchNames.push_back(LowerAscii(e.name()));
  }
  s.summary = s.ArchiveJson();
  std::random_device random;
  char tag[24];
  std::snprintf(tag, sizeof tag, "%08x%08x", random(), random());
  s.tag = tag;

  const unsigned processors = std::max(1u, std::thread::hardware_concurrency());
  for (unsigned i = 0; i < processors; ++i)
    s.workers.emplace_back([&s] { s.WorkAhead(); });

  unsigned threads = options.threads;
  if (threads == 0) threads = std::max(8u, std::thread::hardware_concurrency() + 4);
  // A browser keeps up to six connections open, each holding a thread while it lives.
  s.server.new_task_queue = [threads] { return new httplib::ThreadPool(threads); };
  // httplib's default sets SO_REUSEPORT, with which a second gallery on the same port
  // would bind too and the kernel would share the connections between two archives.
  s.server.set_socket_options([](socket_t sock) {
    const int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  // Headers and body go out in separate writes; without this the body waits for the
  // client's delayed acknowledgement, some 40 ms on every request of a kept connection.
  s.server.set_tcp_nodelay(true);
  s.server.set_keep_alive_max_count(1000);
  // An idle kept connection holds up the end of Serve this long.
  s.server.set_keep_alive_timeout(1);
  s.server.set_pre_routing_handler(
      [&s](const httplib::Request& request, httplib::Response& response) {
        s.Respond(request, response);
        return httplib::Server::HandlerResponse::Handled;
      });
}

GalleryServer::~GalleryServer() {
  state_->StopWorkers();
}

int GalleryServer::Bind(int port) {
  State& s = *state_;
  if (port == 0) {
    s.port = s.server.bind_to_any_port("127.0.0.1");
    if (s.port > 0) return s.port;
  } else if (s.server.bind_to_port("127.0.0.1", port)) {
    s.port = port;
    return s.port;
  }
  throw Failure(Exit::Unreadable,
                "cannot listen on 127.0.0.1:" + std::to_string(port) + ": " + std::strerror(errno));
}

void GalleryServer::Serve() {
  State& s = *state_;
  // httplib's stop() does nothing before its loop runs, so a stop asked for at any
  // moment is carried out by this thread once the loop is there.
  std::atomic<bool> served{false};
  std::thread stopper([&] {
    bool stopped = false;
    while (!served.load()) {
      if (!stopped && s.stopRequested.load() && s.server.is_running()) {
        s.server.stop();
        stopped = true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  if (!s.stopRequested.load()) s.server.listen_after_bind();
  served.store(true);
  stopper.join();
}

GalleryServer::CacheUse GalleryServer::ThumbCacheUse() const {
  const auto [thumbs, bytes] = state_->thumbs.Use();
  return {thumbs, bytes};
}

void GalleryServer::Stop() {
  state_->stopRequested.store(true);
}

namespace {

struct ViewOptions {
  std::string archive;
  int port = 0;
};

std::string BaseName(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// SIGINT and SIGTERM blocked in this thread and in every thread it starts while this
// lives, so that one thread can wait for them and stop the server from ordinary code,
// not from a signal handler.
class StopSignals {
 public:
  StopSignals() {
    sigemptyset(&set_);
    sigaddset(&set_, SIGINT);
    sigaddset(&set_, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set_, &previous_);
  }
  ~StopSignals() { pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  // True when one of them came within `wait`.
  bool Wait(const timespec& wait) const {
    const int signal = sigtimedwait(&set_, nullptr, &wait);
    return signal == SIGINT || signal == SIGTERM;
  }

 private:
  sigset_t set_;
  sigset_t previous_;
};

void View(Context& context, const ViewOptions& options) {
  const auto reader = std::make_shared<const Reader>(OpenArchive(context, options.archive));
  const StopSignals signals;  // before the server starts its threads
  GalleryServer server(reader, BaseName(options.archive));
  const int port = server.Bind(options.port);

  std::atomic<bool> served{false};
  std::thread waiter([&] {
    while (!served.load()) {
      if (signals.Wait(timespec{0, 100'000'000})) server.Stop();
    }
  });
  const auto endWaiter = [&] {
    served.store(true);
    waiter.join();
  };
  try {
    WriteOut(context, "http://127.0.0.1:" + std::to_string(port) + "/\n");
    FlushOut(context);
    if (context.stderrTerminal && !context.quiet) {
      Message(context, "serving " + std::to_string(reader->entries().size()) + " entries of " +
                           options.archive + " on this computer only; Ctrl-C stops");
    }
    server.Serve();
  } catch (...) {
    endWaiter();
    throw;
  }
  endWaiter();
}

}  // namespace

void AddViewCommand(CLI::App& app, Context& context) {
  auto options = std::make_shared<ViewOptions>();
  CLI::App* sub =
      app.add_subcommand("view", "Browse the entries as a web gallery on 127.0.0.1, until Ctrl-C");
  sub->add_option("ARCHIVE", options->archive, "The archive")->required();
  sub->add_option("--port", options->port, "Serve on port N of 127.0.0.1 (default 0: any free)")
      ->type_name("N")
      ->check(CLI::Range(0, 65535));
  sub->callback([&context, options] { View(context, *options); });
}

}  // namespace zra::cli

#else  // !ZRA_HAVE_VIEW

namespace zra::cli {

// A build without cpp-httplib or the image library still knows the command, to say so.
void AddViewCommand(CLI::App& app, Context& context) {
  CLI::App* sub = app.add_subcommand("view", "Browse the entries as a web gallery (not built)");
  sub->allow_extras();
  sub->callback([&context] {
    (void)context;
    throw Failure(Exit::Usage, "view is not part of this build of zra");
  });
}

}  // namespace zra::cli

#endif
