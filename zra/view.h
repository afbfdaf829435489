// zra view: a web gallery of one archive, served on 127.0.0.1 for a browser on the same
// computer. Read-only: requests name entries by their index, never by a path, and
// nothing outside the archive's entries can be asked for.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "commands.h"

namespace zra {
class Reader;
}

namespace zra::cli {

// Registers `zra view ARCHIVE [--port N]`.
void AddViewCommand(CLI::App& app, Context& context);

struct GalleryOptions {
  std::uint32_t thumbSize = 160;  // the longer side of a tile's thumbnail, in pixels
  // Thumbnails (and the reasons an entry has none) kept for the next request.
  std::size_t thumbCacheBytes = std::size_t{64} << 20;
  // Content and pixels held by previews in progress at once; one preview larger than
  // this still runs, alone.
  std::size_t workBudgetBytes = std::size_t{1} << 30;
  unsigned threads = 0;  // connections served at once; 0: from the processor count
};

// The gallery's HTTP server over one open archive, bound to 127.0.0.1 only.
//
// It answers GET and HEAD for these targets, and 404 for every other target, method or
// Host header (a Host other than 127.0.0.1 or localhost at this port is how another
// site's page would reach this one through DNS rebinding):
//   /  /gallery.css  /gallery.js       the page
//   /api/archive                       the archive's name, entry count and kinds
//   /api/entries?offset=&limit=&filter=&kind=
//                                      one page of the entries matching the filter
//   /api/entry/N                       entry N's fields and its image facts
//   /entry/N/raw                       entry N's content, as a download
//   /entry/N/thumb.png /entry/N/full.png
//                                      its thumbnail and its full-size top level
// N is a decimal index without leading zeros. The target is matched as sent: any
// percent-encoding in the path, a dot segment, a doubled or trailing slash is a 404.
class GalleryServer {
 public:
  // `title` is shown as the page's heading (the archive's file name).
  GalleryServer(std::shared_ptr<const Reader> reader, std::string title,
                GalleryOptions options = {});
  ~GalleryServer();
  GalleryServer(const GalleryServer&) = delete;
  GalleryServer& operator=(const GalleryServer&) = delete;

  // Binds 127.0.0.1:`port`, or any free port for 0, and returns the port bound.
  // Raises Failure (Unreadable) when the port can't be had.
  int Bind(int port);
  // Serves until Stop. REQUIRES: Bind succeeded.
  void Serve();
  // What the thumbnail cache holds now, and in how many bytes (its bodies and a share of
  // the bookkeeping).
  struct CacheUse {
    std::size_t thumbs = 0;
    std::size_t bytes = 0;
  };
  CacheUse ThumbCacheUse() const;

  // Makes Serve return once the requests in progress are answered, or at once when it
  // is called later. Any thread, any time; only sets a flag.
  void Stop();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace zra::cli
