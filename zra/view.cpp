// zra view: the gallery's server. The page itself (view_page.html, .css, .js) is
// compiled in; everything it shows comes from the small JSON API and the image routes
// below, each answered from the open archive alone.
#include "view.h"

#include <CLI/CLI.hpp>

#include "output.h"

#ifdef ZRA_HAVE_VIEW

#include <sys/types.h>

#include "view_platform.h"
// After the system's socket headers, which it expects.
#include <microhttpd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <future>
#include <list>
#include <mutex>
#include <optional>
#include <random>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "image_commands.h"
#include "pattern.h"
#include "view_page_data.h"
#include "work_budget.h"
#include "zra/error.h"
#include "zra/format.h"
#include "zra/image.h"
#include "zra/names.h"
#include "zra/reader.h"
#include "zra/text.h"

namespace zra::cli {
namespace {

using Json = nlohmann::ordered_json;

// Content larger than this is not decoded for a preview: the decoders' own file limit.
constexpr std::int64_t kMaxPreviewContent = static_cast<std::int64_t>(image::Limits{}.maxFileBytes);
// Downloads up to this size are read and checked whole before the first byte is sent,
// so a damaged entry gets an error status; larger ones are streamed, and a failure
// part way cuts the connection, which the browser shows as a failed download.
constexpr std::int64_t kMaxWholeDownload = std::int64_t{32} << 20;
constexpr std::size_t kMaxPageLimit = 1000;
constexpr std::size_t kDefaultPageLimit = 100;
// A filter is matched against every name for each of its words: a few words are all a
// person types, and the query as a whole stays short.
constexpr std::size_t kMaxFilterWords = 32;
constexpr std::size_t kMaxQueryBytes = 2048;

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

using Headers = std::vector<std::pair<std::string, std::string>>;

bool SameAsciiNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::size_t HeaderCount(const Headers& headers, std::string_view name) {
  return static_cast<std::size_t>(std::count_if(headers.begin(), headers.end(), [&](const auto& h) {
    return SameAsciiNoCase(h.first, name);
  }));
}

// The first value of the header `name`, or "" without one.
std::string_view HeaderValue(const Headers& headers, std::string_view name) {
  for (const auto& [key, value] : headers) {
    if (SameAsciiNoCase(key, name)) return value;
  }
  return {};
}

// A query as a form sends it: name=value pairs split by '&', each part percent-decoded
// with '+' for a space. Throws RouteError (400) for a broken escape.
std::vector<std::pair<std::string, std::string>> ParseQuery(std::string_view query) {
  const RouteError bad{400, "bad request"};
  const auto hex = [&](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    throw bad;
  };
  const auto decode = [&](std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
      if (text[i] == '+') {
        out += ' ';
      } else if (text[i] == '%') {
        if (i + 2 >= text.size()) throw bad;
        out += static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2]));
        i += 2;
      } else {
        out += text[i];
      }
    }
    return out;
  };
  std::vector<std::pair<std::string, std::string>> params;
  for (std::size_t start = 0; start <= query.size();) {
    const std::size_t end = std::min(query.find('&', start), query.size());
    const std::string_view part = query.substr(start, end - start);
    if (!part.empty()) {
      const std::size_t equals = part.find('=');
      params.emplace_back(decode(part.substr(0, equals)),
                          equals == std::string_view::npos ? "" : decode(part.substr(equals + 1)));
    }
    start = end + 1;
  }
  return params;
}

// What a Range header asks of content of `size` bytes.
struct RangeAsk {
  enum { Whole, Part, Unsatisfiable } what = Whole;
  std::uint64_t first = 0;
  std::uint64_t last = 0;  // inclusive
};

// One range of bytes ("bytes=A-B", "bytes=A-", "bytes=-N"). Several ranges, a Range
// that can't be read, and any If-Range (no answer here carries a validator) ask for
// the whole: the answer a server may always give, and one that is never built range
// by range in memory. A range starting past the end can't be satisfied.
RangeAsk AskedRange(const Headers& headers, std::uint64_t size) {
  RangeAsk ask;
  if (HeaderCount(headers, "Range") != 1 || HeaderCount(headers, "If-Range") != 0) return ask;
  std::string_view spec = HeaderValue(headers, "Range");
  constexpr std::string_view kUnit = "bytes=";
  if (spec.size() < kUnit.size() || !SameAsciiNoCase(spec.substr(0, kUnit.size()), kUnit)) {
    return ask;
  }
  spec.remove_prefix(kUnit.size());
  const std::size_t dash = spec.find('-');
  if (dash == std::string_view::npos || spec.find(',') != std::string_view::npos) return ask;
  const auto number = [](std::string_view text) -> std::optional<std::uint64_t> {
    std::uint64_t value = 0;
    if (text.empty() || text.size() > 19) return {};
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) return {};
    return value;
  };
  const std::string_view from = spec.substr(0, dash);
  const std::string_view to = spec.substr(dash + 1);
  if (from.empty()) {
    const auto suffix = number(to);
    if (!suffix) return ask;
    if (*suffix == 0 || size == 0) return {RangeAsk::Unsatisfiable};
    return {RangeAsk::Part, size - std::min(*suffix, size), size - 1};
  }
  const auto first = number(from);
  const auto last = to.empty() ? std::optional<std::uint64_t>(UINT64_MAX) : number(to);
  if (!first || !last || *last < *first) return ask;
  if (*first >= size) return {RangeAsk::Unsatisfiable};
  return {RangeAsk::Part, *first, std::min(*last, size - 1)};
}

// A download inflated while it is sent: a thread of its own runs the reader, which
// pushes the content, and hands on the asked part through a small buffer from which
// the connection's thread pulls. Made on the first pull, so a HEAD costs nothing.
class ContentStream {
 public:
  ContentStream(std::shared_ptr<const Reader> reader, const GalleryAnswer::Stream& part,
                const std::atomic<bool>& stopping)
      : reader_(std::move(reader)), part_(part), stopping_(stopping) {}
  ~ContentStream() {
    {
      const std::lock_guard lock(mutex_);
      cancelled_.store(true);
    }
    changed_.notify_all();
    if (producer_.joinable()) producer_.join();
  }
  ContentStream(const ContentStream&) = delete;
  ContentStream& operator=(const ContentStream&) = delete;

  // Up to `capacity` bytes into `out`: how many, 0 at the end, -1 on a failure (the
  // entry is damaged, or the server stops).
  std::ptrdiff_t Pull(char* out, std::size_t capacity) {
    std::unique_lock lock(mutex_);
    if (!producer_.joinable()) producer_ = std::thread([this] { Produce(); });
    // Polled, so that a stop is seen whatever the producer is doing.
    while (head_ == buffer_.size() && !finished_ && !failed_ && !stopping_.load())
      changed_.wait_for(lock, std::chrono::milliseconds(100));
    if (head_ < buffer_.size()) {
      const std::size_t n = std::min(capacity, buffer_.size() - head_);
      std::memcpy(out, buffer_.data() + head_, n);
      head_ += n;
      changed_.notify_all();
      return static_cast<std::ptrdiff_t>(n);
    }
    return finished_ && !failed_ ? 0 : -1;
  }

 private:
  static constexpr std::size_t kBuffered = std::size_t{1} << 20;
  struct Cancelled {};

  // Hands on `length` bytes, waiting for room. Throws Cancelled.
  void Push(const char* data, std::size_t length) {
    while (length > 0) {
      std::unique_lock lock(mutex_);
      while (buffer_.size() - head_ >= kBuffered && !cancelled_.load() && !stopping_.load())
        changed_.wait_for(lock, std::chrono::milliseconds(100));
      if (cancelled_.load() || stopping_.load()) throw Cancelled{};
      buffer_.erase(0, head_);
      head_ = 0;
      const std::size_t n = std::min(length, kBuffered - buffer_.size());
      buffer_.append(data, n);
      data += n;
      length -= n;
      changed_.notify_all();
    }
  }

  // The part's last byte goes out only once the whole entry has been read and checked,
  // so that a damaged entry never gives a complete answer, whatever part was asked.
  void Produce() {
    std::uint64_t skip = part_.offset;
    std::uint64_t left = part_.length;  // of the part, still to come
    char last = 0;
    bool ok = false;
    try {
      reader_->ReadContent(part_.entry, [&](const std::uint8_t* data, std::size_t length) {
        if (cancelled_.load() || stopping_.load()) throw Cancelled{};
        if (left == 0) return;
        if (skip >= length) {
          skip -= length;
          return;
        }
        const char* from = reinterpret_cast<const char*>(data) + skip;
        auto take = static_cast<std::size_t>(std::min<std::uint64_t>(length - skip, left));
        skip = 0;
        left -= take;
        if (left == 0) last = from[--take];
        Push(from, take);
      });
      if (left == 0 && part_.length > 0) {
        Push(&last, 1);
        ok = true;
      }
    } catch (...) {
      // Damaged, cancelled, out of memory: the connection is cut either way.
    }
    {
      const std::lock_guard lock(mutex_);
      finished_ = true;
      failed_ = !ok;
    }
    changed_.notify_all();
  }

  const std::shared_ptr<const Reader> reader_;
  const GalleryAnswer::Stream part_;
  const std::atomic<bool>& stopping_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::string buffer_;  // from head_ on: produced, not yet pulled
  std::size_t head_ = 0;
  bool finished_ = false;
  bool failed_ = false;
  std::atomic<bool> cancelled_{false};
  std::thread producer_;
};

}  // namespace

struct GalleryServer::State {
  std::shared_ptr<const Reader> reader;
  std::string title;
  GalleryOptions options;
  std::string tag;  // this run's part of every ETag
  int port = 0;
  view_platform::Socket listenFd = view_platform::kNoSocket;  // bound by Bind, handed to
                                                              // the server by Serve
  ThumbCache thumbs;
  WorkBudget budget;
  std::vector<image::Container> containers;  // per entry: Unknown for a non-image
  std::vector<std::string> searchNames;      // per entry: the UTF-8 name, case folded
  Json summary;                              // the answer to /api/archive

  std::mutex stopMutex;
  std::condition_variable stopAsked;
  bool stopRequested = false;
  std::atomic<bool> stopping{false};  // Serve is closing everything down

  // The open connections, each with a descriptor of its own for the socket (so that a
  // shutdown from here never meets a number the library has closed and reused).
  struct Connection {
    view_platform::Socket fd = view_platform::kNoSocket;
    bool busy = false;  // between a request's headers and the end of its answer
    bool shut = false;
    std::chrono::steady_clock::time_point since;  // waiting for a request since
  };
  std::mutex connectionMutex;
  std::unordered_map<const void*, Connection> connections;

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

  GalleryAnswer Respond(const GalleryRequest& request);
  void Route(const GalleryRequest& request, std::string_view path, std::string_view query,
             GalleryAnswer& answer);
  bool HostAllowed(const Headers& headers) const;
  bool FromThisSite(const Headers& headers) const;

  Json ArchiveJson() const;
  Json EntriesJson(std::string_view query);
  Json EntryJson(std::size_t index);
  std::shared_ptr<const std::vector<std::uint32_t>> Matches(std::vector<std::string> words,
                                                            const std::string& kind);

  void SendRaw(std::size_t index, const Headers& headers, GalleryAnswer& answer);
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

  // The connections' bookkeeping, from the server's callbacks.
  void Opened(const void* connection, view_platform::Socket fd);
  void Closed(const void* connection);
  void Busy(const void* connection, bool busy);
  // Shuts the connections that have waited longer than the deadline for a request.
  void CutSlowRequests();
};

void GalleryServer::State::Opened(const void* connection, view_platform::Socket fd) {
  const auto now = std::chrono::steady_clock::now();
  const std::lock_guard lock(connectionMutex);
  connections[connection] = Connection{view_platform::Duplicate(fd), false, false, now};
  Connection& added = connections[connection];
  if (added.fd == view_platform::kNoSocket) {
    // No descriptor to spare: this one is not served.
    view_platform::ShutBoth(fd);
    added.shut = true;
    return;
  }
  // Past the limit, the one that has waited longest for a request makes room: a
  // connection at work is never cut for it, and an idle one costs its client only a
  // reconnection.
  std::size_t open = 0;
  Connection* idlest = nullptr;
  for (auto& [key, c] : connections) {
    if (c.shut) continue;
    ++open;
    if (key != connection && !c.busy && (idlest == nullptr || c.since < idlest->since)) {
      idlest = &c;
    }
  }
  if (open > options.keptConnections && idlest != nullptr) {
    view_platform::ShutBoth(idlest->fd);
    idlest->shut = true;
  }
}

void GalleryServer::State::Closed(const void* connection) {
  const std::lock_guard lock(connectionMutex);
  const auto found = connections.find(connection);
  if (found == connections.end()) return;
  if (found->second.fd != view_platform::kNoSocket) view_platform::Close(found->second.fd);
  connections.erase(found);
}

void GalleryServer::State::Busy(const void* connection, bool busy) {
  const std::lock_guard lock(connectionMutex);
  const auto found = connections.find(connection);
  if (found == connections.end()) return;
  found->second.busy = busy;
  if (!busy) found->second.since = std::chrono::steady_clock::now();
}

void GalleryServer::State::CutSlowRequests() {
  const auto late = std::chrono::steady_clock::now() - options.requestDeadline;
  const std::lock_guard lock(connectionMutex);
  for (auto& [key, c] : connections) {
    if (!c.busy && !c.shut && c.since < late) {
      view_platform::ShutBoth(c.fd);
      c.shut = true;
    }
  }
}

bool GalleryServer::State::HostAllowed(const Headers& headers) const {
  if (HeaderCount(headers, "Host") != 1) return false;
  const std::string_view host = HeaderValue(headers, "Host");
  const std::string suffix = ":" + std::to_string(port);
  return host == "127.0.0.1" + suffix || host == "localhost" + suffix;
}

// A request this server's own page or the user made: the browser says where it comes
// from in Sec-Fetch-Site ("same-site" is any port of this computer: another local
// server's page), and in Origin for a request that crosses origins.
bool GalleryServer::State::FromThisSite(const Headers& headers) const {
  const std::string self = "http://" + std::string(HeaderValue(headers, "Host"));
  for (const auto& [name, value] : headers) {
    if (SameAsciiNoCase(name, "Sec-Fetch-Site") && value != "same-origin" && value != "none") {
      return false;
    }
    if (SameAsciiNoCase(name, "Origin") && value != self) return false;
  }
  return true;
}

GalleryAnswer GalleryServer::State::Respond(const GalleryRequest& request) {
  GalleryAnswer answer;
  const auto text = [&](int status, std::string body) {
    answer.status = status;
    answer.stream.reset();
    answer.headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
    answer.body = std::move(body);
  };
  try {
    // Nothing here may be framed, sniffed into another type, or read by another origin.
    answer.headers = {{"X-Content-Type-Options", "nosniff"},
                      {"X-Frame-Options", "DENY"},
                      {"Referrer-Policy", "no-referrer"},
                      {"Cross-Origin-Resource-Policy", "same-origin"}};
    const std::size_t fixed = answer.headers.size();
    const std::string_view target = request.target;
    const std::size_t question = target.find('?');
    const std::string_view path = target.substr(0, question);
    const std::string_view query =
        question == std::string_view::npos ? std::string_view() : target.substr(question + 1);
    try {
      if ((request.method != "GET" && request.method != "HEAD") || !HostAllowed(request.headers)) {
        throw RouteError{404, "not found"};
      }
      if (!FromThisSite(request.headers))
        throw RouteError{403, "forbidden: another site's request"};
      Route(request, path, query, answer);
    } catch (const RouteError& error) {
      answer.headers.resize(fixed);
      answer.headers.emplace_back("Cache-Control", "no-store");
      text(error.status, error.reason + "\n");
    }
  } catch (const std::bad_alloc&) {
    answer.headers.clear();
    text(503, "out of memory\n");
  } catch (const std::exception&) {
    answer.headers.clear();
    text(500, "internal error\n");
  }
  return answer;
}

void GalleryServer::State::Route(const GalleryRequest& request, std::string_view path,
                                 std::string_view query, GalleryAnswer& answer) {
  const RouteError notFound{404, "not found"};
  // Every route is plain ASCII: a path that needs decoding is none of them.
  if (path.find_first_of("%\\") != std::string_view::npos) throw notFound;
  if (!query.empty() && path != "/api/entries" && path != "/") throw notFound;
  if (path == "/" && !query.empty()) {
    // The page keeps its filter and kind in its own address, for a reload or a link to
    // show the same entries; nothing else is taken there.
    bool own = query.size() <= kMaxQueryBytes;
    bool filter = false, kind = false;
    try {
      for (const auto& [name, value] : ParseQuery(query)) {
        bool& seen = name == "filter" ? filter : kind;
        if ((name != "filter" && name != "kind") || seen) own = false;
        seen = true;
      }
    } catch (const RouteError&) {
      own = false;
    }
    if (!own) throw notFound;
  }

  const auto sendJson = [&](const Json& value) {
    answer.headers.emplace_back("Cache-Control", "no-store");
    answer.headers.emplace_back("Content-Type", "application/json; charset=utf-8");
    answer.body = value.dump(-1, ' ', false, Json::error_handler_t::replace);
  };
  const auto sendPage = [&](std::string_view body, const char* type) {
    answer.headers.emplace_back("Cache-Control", "no-cache");
    // The page's own files and this server are all it may use.
    answer.headers.emplace_back("Content-Security-Policy",
                                "default-src 'none'; script-src 'self'; style-src 'self'; "
                                "img-src 'self'; connect-src 'self'; base-uri 'none'; "
                                "form-action 'none'; frame-ancestors 'none'");
    answer.headers.emplace_back("Content-Type", type);
    answer.body = std::string(body);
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
  if (path == "/favicon.svg") {
    return sendPage(AsText(kViewPageIcon, sizeof kViewPageIcon), "image/svg+xml");
  }
  if (path == "/api/archive") return sendJson(summary);
  if (path == "/api/entries") return sendJson(EntriesJson(query));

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
  if (what == "raw") return SendRaw(*index, request.headers, answer);
  if (what != "thumb.png" && what != "full.png") throw notFound;
  if (containers[*index] == image::Container::Unknown) throw notFound;

  const bool thumbnail = what == "thumb.png";
  const std::string etag =
      "\"" + tag + "-" + std::to_string(*index) + (thumbnail ? "-t" : "-f") + "\"";
  // Only a PNG is sent with its tag, so a client holding the tag has the PNG.
  answer.headers.emplace_back("Cache-Control", "no-cache");
  if (HeaderValue(request.headers, "If-None-Match") == etag) {
    answer.headers.emplace_back("ETag", etag);
    answer.status = 304;
    return;
  }
  const std::shared_ptr<const Rendered> rendered =
      thumbnail ? Thumb(*index) : Render(*index, false);
  if (!rendered->png) throw RouteError{rendered->status, rendered->body};
  answer.headers.emplace_back("ETag", etag);
  answer.headers.emplace_back("Content-Type", "image/png");
  answer.body = rendered->body;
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
    std::vector<std::string> words, const std::string& kind) {
  std::string key = kind;
  for (const std::string& word : words)
    key += '\n' + word;
  {
    const std::lock_guard lock(matchMutex);
    if (matches && matchKey == key) return matches;
  }
  // A word holding *, ? or [...] is a pattern the whole name must match, as the commands
  // take them; any other must occur in the name.
  std::vector<std::string> patterns, parts;
  for (std::string& word : words) {
    const std::size_t open = word.find('[');
    const bool isPattern =
        word.find_first_of("*?") != std::string::npos ||
        (open != std::string::npos && word.find(']', open + 1) != std::string::npos);
    (isPattern ? patterns : parts).push_back(std::move(word));
  }
  auto found = std::make_shared<std::vector<std::uint32_t>>();
  const std::vector<Entry>& entries = reader->entries();
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (!kind.empty() && KindText(entries[i].kind) != kind) continue;
    const std::string& name = searchNames[i];
    if (std::all_of(
            parts.begin(), parts.end(),
            [&](const std::string& part) { return name.find(part) != std::string::npos; }) &&
        std::all_of(patterns.begin(), patterns.end(), [&](const std::string& pattern) {
          return MatchPattern(pattern, entries[i].storedName);
        })) {
      found->push_back(static_cast<std::uint32_t>(i));
    }
  }
  const std::lock_guard lock(matchMutex);
  matchKey = std::move(key);
  matches = std::move(found);
  return matches;
}

Json GalleryServer::State::EntriesJson(std::string_view query) {
  const RouteError bad{400, "bad request"};
  if (query.size() > kMaxQueryBytes) {
    throw RouteError{400, "query too long: at most " + std::to_string(kMaxQueryBytes) + " bytes"};
  }
  std::optional<std::string> offsetText, limitText, filter, kind;
  for (auto& [name, value] : ParseQuery(query)) {
    std::optional<std::string>* slot = name == "offset"   ? &offsetText
                                       : name == "limit"  ? &limitText
                                       : name == "filter" ? &filter
                                       : name == "kind"   ? &kind
                                                          : nullptr;
    if (slot == nullptr || slot->has_value()) throw bad;
    *slot = std::move(value);
  }
  const auto number = [&](const std::optional<std::string>& text, std::size_t fallback) {
    if (!text) return fallback;
    std::size_t value = 0;
    const auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), value);
    if (text->empty() || error != std::errc() || end != text->data() + text->size()) throw bad;
    return value;
  };
  const std::size_t offset = number(offsetText, 0);
  const std::size_t limit = std::min(number(limitText, kDefaultPageLimit), kMaxPageLimit);

  // Words separated by spaces must all occur in the name, in any order, or match it
  // where they are patterns; a word given twice counts once.
  std::vector<std::string> words;
  const std::string& filterText = filter ? *filter : std::string();
  for (std::size_t start = 0; start < filterText.size();) {
    const std::size_t end = std::min(filterText.find(' ', start), filterText.size());
    if (end > start)
      words.push_back(FoldedUtf8(std::string_view(filterText).substr(start, end - start)));
    start = end + 1;
  }
  std::sort(words.begin(), words.end());
  words.erase(std::unique(words.begin(), words.end()), words.end());
  if (words.size() > kMaxFilterWords) {
    throw RouteError{
        400, "filter too long: at most " + std::to_string(kMaxFilterWords) + " different words"};
  }

  const std::vector<Entry>& entries = reader->entries();
  std::shared_ptr<const std::vector<std::uint32_t>> matched;
  std::size_t total = entries.size();
  if (!words.empty() || (kind && !kind->empty())) {
    matched = Matches(std::move(words), kind ? *kind : std::string());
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
    // The header alone, from the content's first MiB where it lies there.
    const image::Facts facts = EntryImageFacts(*reader, index, budget);
    value["facts"] = {{"format", facts.format},    {"width", facts.width},
                      {"height", facts.height},    {"depth", facts.depth},
                      {"mips", facts.mipCount},    {"alpha", facts.hasAlpha},
                      {"cube_map", facts.cubeMap}, {"volume", facts.volume}};
  } catch (const image::ImageError& error) {
    value["problem"] = error.what();
  } catch (const Error& error) {
    value["problem"] = std::string("damaged entry: ") + error.what();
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

void GalleryServer::State::SendRaw(std::size_t index, const Headers& headers,
                                   GalleryAnswer& answer) {
  const Entry& e = reader->entry(index);
  if (e.size < 0) throw RouteError{422, "damaged entry: its size is negative"};
  const auto size = static_cast<std::uint64_t>(e.size);
  const RangeAsk range = AskedRange(headers, size);
  answer.headers.emplace_back("Cache-Control", "no-store");
  answer.headers.emplace_back("Accept-Ranges", "bytes");
  if (range.what == RangeAsk::Unsatisfiable) {
    answer.status = 416;
    answer.headers.emplace_back("Content-Range", "bytes */" + std::to_string(size));
    answer.headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
    answer.body = "range not satisfiable\n";
    return;
  }
  answer.headers.emplace_back("Content-Disposition", Disposition(DownloadName(e, index)));
  answer.headers.emplace_back("Content-Type", "application/octet-stream");
  const bool part = range.what == RangeAsk::Part;
  const std::uint64_t first = part ? range.first : 0;
  const std::uint64_t length = part ? range.last - range.first + 1 : size;
  if (part) {
    answer.status = 206;
    answer.headers.emplace_back("Content-Range", "bytes " + std::to_string(range.first) + "-" +
                                                     std::to_string(range.last) + "/" +
                                                     std::to_string(size));
  }
  if (e.size > kMaxWholeDownload) {
    answer.stream = GalleryAnswer::Stream{index, first, length, part};
    return;
  }
  Bytes content;
  try {
    const WorkBudget::Hold hold = budget.Acquire(size);
    content = reader->ReadContent(index);
  } catch (const Error& error) {
    throw RouteError{422, std::string("damaged entry: ") + error.what()};
  }
  answer.body.assign(reinterpret_cast<const char*>(content.data()) + first,
                     static_cast<std::size_t>(length));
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
    s.searchNames.push_back(FoldedUtf8(e.name()));
  }
  s.summary = s.ArchiveJson();
  std::random_device random;
  char tag[24];
  std::snprintf(tag, sizeof tag, "%08x%08x", random(), random());
  s.tag = tag;

  const unsigned processors = std::max(1u, std::thread::hardware_concurrency());
  for (unsigned i = 0; i < processors; ++i)
    s.workers.emplace_back([&s] { s.WorkAhead(); });
}

GalleryServer::~GalleryServer() {
  state_->StopWorkers();
  if (state_->listenFd != view_platform::kNoSocket) view_platform::Close(state_->listenFd);
}

GalleryAnswer GalleryServer::Answer(const GalleryRequest& request) {
  return state_->Respond(request);
}

int GalleryServer::Bind(int port) {
  State& s = *state_;
  try {
    int bound = 0;
    s.listenFd = view_platform::ListenOnLoopback(port, bound);
    s.port = bound;
  } catch (const std::runtime_error& e) {
    // Status 1, as for any run that could not do what it was asked: 3 would blame the
    // archive.
    throw Failure(Exit::Failed,
                  "cannot listen on 127.0.0.1:" + std::to_string(port) + ": " + e.what());
  }
  return s.port;
}

namespace {

// The HTTP library's side: it parses requests and sends answers, one thread per
// connection; the answers come from State::Respond. Every callback is noexcept in
// effect: nothing may unwind into C.
struct RequestContext {
  std::string target;
  bool answered = false;
};

void* OnTarget(void*, const char* uri, MHD_Connection*) {
  try {
    return new RequestContext{uri, false};
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

MHD_Result CollectHeader(void* headers, MHD_ValueKind, const char* key, const char* value) {
  try {
    static_cast<Headers*>(headers)->emplace_back(key, value != nullptr ? value : "");
    return MHD_YES;
  } catch (const std::bad_alloc&) {
    return MHD_NO;
  }
}

void FreeBody(void* body) {
  delete static_cast<std::string*>(body);
}

ssize_t PullStream(void* stream, std::uint64_t, char* out, std::size_t capacity) {
  try {
    const std::ptrdiff_t n = static_cast<ContentStream*>(stream)->Pull(out, capacity);
    if (n > 0) return n;
    return n == 0 ? MHD_CONTENT_READER_END_OF_STREAM : MHD_CONTENT_READER_END_WITH_ERROR;
  } catch (const std::exception&) {
    return MHD_CONTENT_READER_END_WITH_ERROR;  // no thread to be had for the stream
  }
}

void FreeStream(void* stream) {
  delete static_cast<ContentStream*>(stream);
}

}  // namespace

struct GalleryServer::Glue {
  static MHD_Result OnRequest(void* cls, MHD_Connection* connection, const char*,
                              const char* method, const char*, const char*, std::size_t* uploadSize,
                              void** context) {
    State& s = *static_cast<State*>(cls);
    auto* request = static_cast<RequestContext*>(*context);
    if (request == nullptr) return MHD_NO;
    if (request->answered) {
      *uploadSize = 0;  // a body no route reads
      return MHD_YES;
    }
    request->answered = true;
    s.Busy(connection, true);
    MHD_Response* response = nullptr;
    GalleryAnswer answer;
    try {
      GalleryRequest asked{method, std::move(request->target), {}};
      MHD_get_connection_values(connection, MHD_HEADER_KIND, &CollectHeader, &asked.headers);
      answer = s.Respond(asked);
      if (answer.stream) {
        auto stream = std::make_unique<ContentStream>(s.reader, *answer.stream, s.stopping);
        response = MHD_create_response_from_callback(
            answer.stream->sized ? answer.stream->length : MHD_SIZE_UNKNOWN, std::size_t{64} << 10,
            &PullStream, stream.get(), &FreeStream);
        if (response != nullptr) (void)stream.release();  // the response's now
      } else {
        auto body = std::make_unique<std::string>(std::move(answer.body));
        response = MHD_create_response_from_buffer_with_free_callback_cls(
            body->size(), body->data(), &FreeBody, body.get());
        if (response != nullptr) (void)body.release();  // the response's now
      }
    } catch (const std::exception&) {
      // Out of memory, or a thread not to be had: the connection is closed.
    }
    if (response == nullptr) return MHD_NO;
    for (const auto& [name, value] : answer.headers)
      MHD_add_response_header(response, name.c_str(), value.c_str());
    const MHD_Result queued =
        MHD_queue_response(connection, static_cast<unsigned>(answer.status), response);
    MHD_destroy_response(response);
    return queued;
  }

  static void OnCompleted(void* cls, MHD_Connection* connection, void** context,
                          MHD_RequestTerminationCode) {
    delete static_cast<RequestContext*>(*context);
    *context = nullptr;
    static_cast<State*>(cls)->Busy(connection, false);
  }

  static void OnConnection(void* cls, MHD_Connection* connection, void**,
                           MHD_ConnectionNotificationCode code) {
    State& s = *static_cast<State*>(cls);
    try {
      if (code == MHD_CONNECTION_NOTIFY_STARTED) {
        const MHD_ConnectionInfo* info =
            MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
        if (info != nullptr) s.Opened(connection, info->connect_fd);
      } else {
        s.Closed(connection);
      }
    } catch (const std::exception&) {
      // Not kept in the books: the connection lives on without the deadline.
    }
  }
};

void GalleryServer::Serve() {
  State& s = *state_;
  {
    const std::lock_guard lock(s.stopMutex);
    if (s.stopRequested) return;
  }
  // Past these the library refuses a connection at once. Each connection is two
  // descriptors here, its own and the one kept for cutting it.
  const unsigned limit = std::max(16u, s.options.keptConnections * 4);
  MHD_Daemon* daemon = MHD_start_daemon(
      MHD_USE_THREAD_PER_CONNECTION | MHD_USE_POLL_INTERNAL_THREAD | MHD_USE_ITC, 0, nullptr,
      nullptr, &Glue::OnRequest, &s, MHD_OPTION_LISTEN_SOCKET, s.listenFd,
      MHD_OPTION_CONNECTION_LIMIT, limit,
      // A client that stops reading an answer, or sending a body, for this long.
      MHD_OPTION_CONNECTION_TIMEOUT, 60u,
      // The headers of one request: more is answered 431.
      MHD_OPTION_CONNECTION_MEMORY_LIMIT, std::size_t{64} << 10, MHD_OPTION_URI_LOG_CALLBACK,
      &OnTarget, nullptr, MHD_OPTION_NOTIFY_COMPLETED, &Glue::OnCompleted, &s,
      MHD_OPTION_NOTIFY_CONNECTION, &Glue::OnConnection, &s, MHD_OPTION_END);
  if (daemon == nullptr) throw Failure(Exit::Failed, "cannot start the gallery's server");
  s.listenFd = view_platform::kNoSocket;  // the library's now: it closes it
  {
    std::unique_lock lock(s.stopMutex);
    while (!s.stopRequested) {
      s.stopAsked.wait_for(lock, std::chrono::milliseconds(100));
      lock.unlock();
      s.CutSlowRequests();
      lock.lock();
    }
  }
  // Streams stop feeding their connections, every socket is shut, and the library waits
  // for each connection's thread.
  s.stopping.store(true);
  {
    const std::lock_guard lock(s.connectionMutex);
    for (auto& [key, c] : s.connections) {
      if (c.fd != view_platform::kNoSocket) view_platform::ShutBoth(c.fd);
    }
  }
  MHD_stop_daemon(daemon);
  // Those the library let go without a word.
  const std::lock_guard lock(s.connectionMutex);
  for (auto& [key, c] : s.connections) {
    if (c.fd != view_platform::kNoSocket) view_platform::Close(c.fd);
  }
  s.connections.clear();
}

GalleryServer::CacheUse GalleryServer::ThumbCacheUse() const {
  const auto [thumbs, bytes] = state_->thumbs.Use();
  return {thumbs, bytes};
}

void GalleryServer::Stop() {
  {
    const std::lock_guard lock(state_->stopMutex);
    state_->stopRequested = true;
  }
  state_->stopAsked.notify_all();
}

namespace {

struct ViewOptions {
  std::string archive;
  int port = 0;
  bool open = false;  // in the default browser
};

std::string BaseName(const std::string& path) {
#ifdef _WIN32
  const std::size_t slash = path.find_last_of("/\\:");  // C:\mods\a.zra, C:a.zra, C:/a.zra
#else
  const std::size_t slash = path.find_last_of('/');
#endif
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

void View(Context& context, const ViewOptions& options) {
  const auto reader = std::make_shared<const Reader>(OpenArchive(context, options.archive));
  const view_platform::StopRequests stops;  // before the server starts its threads
  GalleryServer server(reader, BaseName(options.archive));
  const int port = server.Bind(options.port);

  std::atomic<bool> served{false};
  std::thread waiter([&] {
    while (!served.load()) {
      if (stops.Wait(std::chrono::milliseconds(100))) server.Stop();
    }
  });
  const auto endWaiter = [&] {
    served.store(true);
    waiter.join();
  };
  try {
    const std::string address = "http://127.0.0.1:" + std::to_string(port) + "/";
    WriteOut(context, address + "\n");
    FlushOut(context);
    // ZRA_NO_BROWSER: the address alone, for scripts and tests that ask for --open.
    const char* noBrowser = std::getenv("ZRA_NO_BROWSER");
    if (options.open && (noBrowser == nullptr || *noBrowser == '\0') &&
        !view_platform::OpenInBrowser(address)) {
      Message(context, "cannot open a web browser: open " + address + " in one");
    }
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
  sub->add_flag("--open", options->open, "Open the gallery in the default web browser too");
  sub->callback([&context, options] { View(context, *options); });
}

}  // namespace zra::cli

#else  // !ZRA_HAVE_VIEW

namespace zra::cli {

// A build without the web server library or the image library still knows the command,
// to say so.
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
