// What the gallery's server keeps between requests: the archive as it shows it, the
// thumbnails made from it, its connections and, with --edit, its one write at a time.
// Shared by the server's files; nothing outside zra view includes it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <future>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "view.h"
#include "view_http.h"
#include "view_platform.h"
#include "work_budget.h"
#include "zra/env.h"
#include "zra/image.h"
#include "zra/reader.h"

namespace zra::cli::view {

using Json = nlohmann::ordered_json;

// What a preview route produced: a PNG, or the status and reason there is none.
struct Rendered {
  int status = 200;
  std::string body;
  bool png = false;
};

// Thumbnails by ThumbKey, the least recently used dropped past the capacity.
class ThumbCache {
 public:
  explicit ThumbCache(std::size_t capacity) : capacity_(capacity) {}

  std::shared_ptr<const Rendered> Find(std::uint64_t key) {
    const std::lock_guard lock(mutex_);
    const auto found = where_.find(key);
    if (found == where_.end()) return nullptr;
    order_.splice(order_.begin(), order_, found->second);
    return found->second->second;
  }

  std::pair<std::size_t, std::size_t> Use() {
    const std::lock_guard lock(mutex_);
    return {order_.size(), bytes_};
  }

  // Forgets every thumbnail: the archive they were made from is no longer shown.
  void Clear() {
    const std::lock_guard lock(mutex_);
    order_.clear();
    where_.clear();
    bytes_ = 0;
  }

  void Put(std::uint64_t key, std::shared_ptr<const Rendered> rendered) {
    const std::size_t cost = Cost(*rendered);
    if (cost > capacity_) return;
    const std::lock_guard lock(mutex_);
    if (const auto found = where_.find(key); found != where_.end()) {
      bytes_ -= Cost(*found->second->second);
      order_.erase(found->second);
      where_.erase(found);
    }
    order_.emplace_front(key, std::move(rendered));
    where_[key] = order_.begin();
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
  std::list<std::pair<std::uint64_t, std::shared_ptr<const Rendered>>> order_;  // newest first
  std::unordered_map<std::uint64_t, decltype(order_)::iterator> where_;
  std::size_t bytes_ = 0;
  const std::size_t capacity_;
};

// A failure that ends a route with its status and a short text for the page.

// The archive as the page sees it: one open file and what is worked out from its
// directory once. Replaced whole when a picture is written (or the file is found
// changed), so that a request holding one sees one archive from start to end.
struct ArchiveView {
  std::shared_ptr<const Reader> reader;
  std::uint64_t generation = 0;  // 0 for the archive first shown, one more for each after
  FileIdentity identity;         // of the file as opened, to tell whether it changed since
  FileVersion version;
  std::vector<image::Container> containers;  // per entry: Unknown for a non-image
  std::vector<std::string> searchNames;      // per entry: the UTF-8 name, case folded
  Json summary;                              // the answer to /api/archive
};

// The thumbnail cache's key: an entry of one generation of the archive.
inline std::uint64_t ThumbKey(const ArchiveView& view, std::size_t index) {
  return view.generation << 32 | static_cast<std::uint32_t>(index);
}

std::string KindText(std::int32_t kind);

}  // namespace zra::cli::view

namespace zra::cli {

struct GalleryServer::State {
  using ArchiveView = view::ArchiveView;
  using Json = view::Json;
  using Rendered = view::Rendered;

  std::string title;
  GalleryOptions options;
  std::string tag;  // this run's part of every ETag
  int port = 0;
  view_platform::Socket listenFd = view_platform::kNoSocket;  // bound by Bind, handed to
                                                              // the server by Serve
  view::ThumbCache thumbs;
  WorkBudget budget;

  // The archive shown now; a request takes it once, at its start.
  mutable std::mutex viewMutex;
  std::shared_ptr<const ArchiveView> view;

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
  std::unordered_map<std::uint64_t, std::shared_future<std::shared_ptr<const Rendered>>> making;
  std::shared_ptr<const ArchiveView> aheadView;  // the archive `ahead` indexes
  std::vector<std::size_t> ahead;                // taken from the front
  std::size_t aheadNext = 0;
  bool quitting = false;
  std::vector<std::thread> workers;

  // The entries the last filter matched, for the pages that follow the first.
  std::mutex matchMutex;
  std::string matchKey;
  std::shared_ptr<const std::vector<std::uint32_t>> matches;

  // --edit: the secret every write carries, and the one write (with its upload) that
  // may be in progress at a time.
  std::string token;
  std::atomic<bool> uploading{false};
  std::mutex writeMutex;

  State(std::string t, GalleryOptions o)
      : title(std::move(t)),
        options(std::move(o)),
        thumbs(options.thumbCacheBytes),
        budget(options.workBudgetBytes) {}

  std::shared_ptr<const ArchiveView> Current() const;
  // Shows `reader` from now on, as the next generation (the first when none is shown),
  // the thumbnails and matches of the one before forgotten.
  void Show(std::shared_ptr<const Reader> reader);

  // view_routes.cpp: the answer to a request, and which requests may have one.
  // A write's body is taken from `request`, so that the picture is not held twice.
  GalleryAnswer Respond(GalleryRequest& request);
  void Route(const std::shared_ptr<const ArchiveView>& shown, const GalleryRequest& request,
             std::string_view path, std::string_view query, GalleryAnswer& answer);
  void RoutePreview(const ArchiveView& archive, const GalleryRequest& request, std::size_t index,
                    std::string_view what, GalleryAnswer& answer);
  bool HostAllowed(const view::Headers& headers) const;
  bool FromThisSite(const view::Headers& headers) const;

  // view_archive.cpp: the JSON facts, the previews and the downloads.
  Json ArchiveJson(const ArchiveView& archive) const;
  Json EntriesJson(const std::shared_ptr<const ArchiveView>& archive, std::string_view query);
  Json EntryJson(const ArchiveView& archive, std::size_t index);
  std::shared_ptr<const std::vector<std::uint32_t>> Matches(const ArchiveView& archive,
                                                            std::vector<std::string> words,
                                                            const std::string& kind);
  void SendRaw(const ArchiveView& archive, std::size_t index, const view::Headers& headers,
               GalleryAnswer& answer);
  // Entry `index` as extract --png writes it, as a download.
  void SendPng(const ArchiveView& archive, std::size_t index, GalleryAnswer& answer);
  // Entry `index`'s thumbnail or full-size PNG, or why it has none. Never throws but
  // bad_alloc.
  std::shared_ptr<const Rendered> Render(const ArchiveView& archive, std::size_t index,
                                         bool thumbnail);
  // The thumbnail from the cache, from another thread making it, or made here.
  std::shared_ptr<const Rendered> Thumb(const ArchiveView& archive, std::size_t index);
  // Makes the thumbnails of `indices` on the worker threads, in place of those still
  // waiting from an earlier page.
  void ThumbsAhead(std::shared_ptr<const ArchiveView> archive, std::vector<std::size_t> indices);
  void WorkAhead();
  void StopWorkers();

  // view_edit.cpp: which requests are taken at all, and --edit's write path.
  // Why a request is refused by its method, Host and, for a write, its target, origin,
  // token and length (so that a write's body need not be read to refuse it), with the
  // status to answer; nullopt when it may go on to its route.
  std::optional<view::RouteError> Refusal(const GalleryRequest& request) const;
  // The answer for a request refused: the error as text.
  GalleryAnswer Refused(const view::RouteError& error) const;
  // The refusal of a body past options.maxUploadBytes.
  view::RouteError TooLong() const;
  // Replaces the entry the request names by the picture in its body. Throws RouteError.
  void WritePicture(GalleryRequest& request, GalleryAnswer& answer);

  // view_server.cpp: the connections' bookkeeping, from the server's callbacks.
  void Opened(const void* connection, view_platform::Socket fd);
  void Closed(const void* connection);
  void Busy(const void* connection, bool busy);
  // Shuts the connections that have waited longer than the deadline for a request.
  void CutSlowRequests();
};

}  // namespace zra::cli
