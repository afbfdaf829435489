// zra view: a web gallery of one archive, served on 127.0.0.1 for a browser on the same
// computer. Requests name entries by their index, never by a path, and nothing outside
// the archive's entries can be asked for. Read-only unless editing is asked for: then a
// picture dropped on an entry replaces it, as zra add does, and nothing else writes.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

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
  // Connections kept open at once: past it, a new connection closes the one that has
  // waited longest for its next request. Each open connection has a thread of its own.
  unsigned keptConnections = 64;
  // From a connection's start, or the end of its last answer, to the end of its next
  // request's headers; a connection that takes longer is closed, however it trickles.
  std::chrono::milliseconds requestDeadline{5000};

  // The archive's path, for zra view --edit: a picture POSTed to an image entry
  // replaces it there. Empty: nothing writes.
  std::string editPath;
  // The longest body a write takes; 0: the longest file the image decoders accept.
  std::uint64_t maxUploadBytes = 0;
  unsigned encodeThreads = 0;  // for DXT blocks and mip levels; 0: every processor
  // Told what each write did ("WATER.DDS: DXT5, 512x512, 10 mip levels"), on the
  // writing request's thread.
  std::function<void(const std::string&)> note;
};

// One request as it came, apart from the HTTP library that carried it.
struct GalleryRequest {
  std::string method;
  std::string target;                                        // path and query, exactly as sent
  std::vector<std::pair<std::string, std::string>> headers;  // in order, repeats kept
  std::vector<std::uint8_t> body;                            // a POST's, as sent
};

// The answer to a GalleryRequest.
struct GalleryAnswer {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // A download too large to read before answering: `length` bytes of entry `entry`'s
  // content from `offset`, inflated as they are sent. Without `sized` it is the whole
  // entry, sent chunked, so that a failure part way shows as a cut.
  struct Stream {
    std::shared_ptr<const Reader> reader;  // the archive as the request found it
    std::size_t entry = 0;
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
    bool sized = false;
  };
  std::optional<Stream> stream;
};

// The gallery's HTTP server over one open archive, bound to 127.0.0.1 only.
//
// It answers GET and HEAD for these targets, and 404 for every other target, method or
// Host header (a Host other than 127.0.0.1 or localhost at this port is how another
// site's page would reach this one through DNS rebinding), and 403 for a request another
// site's page made (Sec-Fetch-Site other than same-origin or none, an Origin other than
// this server's), so that such a page can't make it decode or read:
//   /  /gallery.css  /gallery.js       the page
//   /api/archive                       the archive's name, entry count and kinds
//   /api/entries?offset=&limit=&filter=&kind=
//                                      one page of the entries matching the filter
//   /api/entry/N                       entry N's fields and its image facts
//   /entry/N/raw                       entry N's content, as a download; one byte range
//                                      of it (206) for a Range of one range, the whole
//                                      for several
//   /entry/N/thumb.png /entry/N/full.png
//                                      its thumbnail and its full-size top level
//                                      (?v=G: the same, for the page's generation G)
//   /entry/N/png                       its top level as extract --png writes it, as a
//                                      download named NAME.png
// N is a decimal index without leading zeros. The target is matched as sent: any
// percent-encoding in the path, a dot segment, a doubled or trailing slash is a 404.
//
// With options.editPath (zra view --edit), and only then, one more route, for POST:
//   /api/entry/N/picture               a PNG replacing image entry N, encoded in its own
//                                      format; answers the entry's new facts
// It needs the token (Token()) in X-Zra-Token, an Origin of this server (and a
// Sec-Fetch-Site of same-origin where one is sent), a body of at most maxUploadBytes
// (413); a GET there is 405. One write is taken at a time (409 for another meanwhile),
// and a file changed on disk since it was shown is not written (409; the gallery then
// shows it as it is now).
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
  // Serves until Stop, then closes every connection, whatever its client is doing.
  // REQUIRES: Bind succeeded. Raises Failure (Unreadable) when the server can't start.
  void Serve();
  // The answer to one request, as Serve gives it (a request for the Host of the port
  // bound, or of port 0 before Bind). Never throws.
  GalleryAnswer Answer(const GalleryRequest& request);
  // What the thumbnail cache holds now, and in how many bytes (its bodies and a share of
  // the bookkeeping).
  struct CacheUse {
    std::size_t thumbs = 0;
    std::size_t bytes = 0;
  };
  CacheUse ThumbCacheUse() const;
  // The secret a write must carry: 64 hex digits from the system's random source, made
  // once per server. Empty without options.editPath.
  const std::string& Token() const;

  // Makes Serve return, or return at once when it is called later: the requests in
  // progress end as their work does, their connections closed. Any thread, any time
  // (not a signal handler).
  void Stop();

 private:
  struct State;
  struct Glue;  // the HTTP library's callbacks
  std::unique_ptr<State> state_;
};

}  // namespace zra::cli
