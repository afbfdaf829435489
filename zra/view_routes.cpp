// The gallery's routes: which requests are answered, the page's own files, and the
// dispatch of every target to its answer.
#include <string_view>

#include "view_page_data.h"
#include "view_state.h"

namespace zra::cli {

using view::HeaderCount;
using view::Headers;
using view::HeaderValue;
using view::RouteError;
using view::SameAsciiNoCase;

namespace {

constexpr std::size_t kMaxQueryBytes = 2048;

std::string_view AsText(const unsigned char* data, std::size_t length) {
  return {reinterpret_cast<const char*>(data), length};
}

// The page keeps its filter and kind in its own address, for a reload or a link to show
// the same entries, and the token when the gallery writes; nothing else is taken there.
bool IsPageQuery(std::string_view query) {
  if (query.size() > kMaxQueryBytes) return false;
  bool filter = false, kind = false, token = false;
  try {
    for (const auto& [name, value] : view::ParseQuery(query)) {
      bool& seen = name == "filter" ? filter : name == "kind" ? kind : token;
      if ((name != "filter" && name != "kind" && name != "token") || seen) return false;
      seen = true;
    }
  } catch (const RouteError&) {
    return false;
  }
  return true;
}

// A query an image route takes: "v=G", the generation of the archive the page shows, so
// that a picture replaced is asked for anew instead of taken from the browser's cache.
bool IsVersionQuery(std::string_view query) {
  constexpr std::string_view kVersion = "v=";
  if (!query.starts_with(kVersion)) return false;
  const std::string_view digits = query.substr(kVersion.size());
  return !digits.empty() && digits.size() <= 20 &&
         digits.find_first_not_of("0123456789") == std::string_view::npos;
}

void SendJson(const view::Json& value, GalleryAnswer& answer) {
  answer.headers.emplace_back("Cache-Control", "no-store");
  answer.headers.emplace_back("Content-Type", "application/json; charset=utf-8");
  answer.body = value.dump(-1, ' ', false, view::Json::error_handler_t::replace);
}

void SendPage(std::string_view body, const char* type, GalleryAnswer& answer) {
  answer.headers.emplace_back("Cache-Control", "no-cache");
  // The page's own files and this server are all it may use.
  answer.headers.emplace_back("Content-Security-Policy",
                              "default-src 'none'; script-src 'self'; style-src 'self'; "
                              "img-src 'self'; connect-src 'self'; base-uri 'none'; "
                              "form-action 'none'; frame-ancestors 'none'");
  answer.headers.emplace_back("Content-Type", type);
  answer.body = std::string(body);
}

// The page's files: true when `path` is one of them.
bool SendPageFile(std::string_view path, GalleryAnswer& answer) {
  if (path == "/") {
    SendPage(AsText(kViewPageHtml, sizeof kViewPageHtml), "text/html; charset=utf-8", answer);
  } else if (path == "/gallery.css") {
    SendPage(AsText(kViewPageCss, sizeof kViewPageCss), "text/css; charset=utf-8", answer);
  } else if (path == "/gallery.js") {
    SendPage(AsText(kViewPageJs, sizeof kViewPageJs), "text/javascript; charset=utf-8", answer);
  } else if (path == "/favicon.svg") {
    SendPage(AsText(kViewPageIcon, sizeof kViewPageIcon), "image/svg+xml", answer);
  } else {
    return false;
  }
  return true;
}

}  // namespace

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

namespace {

// Nothing here may be framed, sniffed into another type, or read by another origin.
GalleryAnswer Guarded() {
  GalleryAnswer answer;
  answer.headers = {{"X-Content-Type-Options", "nosniff"},
                    {"X-Frame-Options", "DENY"},
                    {"Referrer-Policy", "no-referrer"},
                    {"Cross-Origin-Resource-Policy", "same-origin"}};
  return answer;
}

void SetText(GalleryAnswer& answer, int status, std::string body) {
  answer.status = status;
  answer.stream.reset();
  answer.headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
  answer.body = std::move(body);
}

}  // namespace

GalleryAnswer GalleryServer::State::Refused(const RouteError& error) const {
  GalleryAnswer answer = Guarded();
  answer.headers.emplace_back("Cache-Control", "no-store");
  if (error.status == 405) answer.headers.emplace_back("Allow", "POST");
  SetText(answer, error.status, error.reason + "\n");
  return answer;
}

GalleryAnswer GalleryServer::State::Respond(GalleryRequest& request) {
  GalleryAnswer answer;
  try {
    answer = Guarded();
    const std::string_view target = request.target;
    const std::size_t question = target.find('?');
    const std::string_view path = target.substr(0, question);
    const std::string_view query =
        question == std::string_view::npos ? std::string_view() : target.substr(question + 1);
    try {
      if (const auto refusal = Refusal(request)) throw *refusal;
      if (request.method == "POST") {
        WritePicture(request, answer);
      } else {
        if (!FromThisSite(request.headers))
          throw RouteError{403, "forbidden: another site's request"};
        Route(Current(), request, path, query, answer);
      }
    } catch (const RouteError& error) {
      answer = Refused(error);
    }
  } catch (const std::bad_alloc&) {
    answer.headers.clear();
    SetText(answer, 503, "out of memory\n");
  } catch (const std::exception&) {
    answer.headers.clear();
    SetText(answer, 500, "internal error\n");
  }
  return answer;
}

void GalleryServer::State::Route(const std::shared_ptr<const ArchiveView>& shown,
                                 const GalleryRequest& request, std::string_view path,
                                 std::string_view query, GalleryAnswer& answer) {
  const ArchiveView& archive = *shown;
  const RouteError notFound{404, "not found"};
  // Every route is plain ASCII: a path that needs decoding is none of them.
  if (path.find_first_of("%\\") != std::string_view::npos) throw notFound;
  const bool imageRoute = path.ends_with("/thumb.png") || path.ends_with("/full.png");
  if (!query.empty() && path != "/api/entries" && path != "/" &&
      !(imageRoute && IsVersionQuery(query))) {
    throw notFound;
  }
  if (path == "/" && !query.empty() && !IsPageQuery(query)) throw notFound;
  if (SendPageFile(path, answer)) return;
  if (path == "/api/archive") return SendJson(archive.summary, answer);
  if (path == "/api/entries") {
    if (query.size() > kMaxQueryBytes) {
      throw RouteError{400, "query too long: at most " + std::to_string(kMaxQueryBytes) + " bytes"};
    }
    return SendJson(EntriesJson(shown, query), answer);
  }

  const std::size_t entries = archive.reader->entries().size();
  constexpr std::string_view kApiEntry = "/api/entry/";
  if (path.starts_with(kApiEntry)) {
    const auto index = view::ParseIndex(path.substr(kApiEntry.size()));
    if (!index || *index >= entries) throw notFound;
    return SendJson(EntryJson(archive, *index), answer);
  }

  constexpr std::string_view kEntry = "/entry/";
  if (!path.starts_with(kEntry)) throw notFound;
  const std::string_view rest = path.substr(kEntry.size());
  const std::size_t slash = rest.find('/');
  if (slash == std::string_view::npos) throw notFound;
  const auto index = view::ParseIndex(rest.substr(0, slash));
  if (!index || *index >= entries) throw notFound;
  const std::string_view what = rest.substr(slash + 1);
  if (what == "raw") return SendRaw(archive, *index, request.headers, answer);
  if (archive.containers[*index] == image::Container::Unknown) throw notFound;
  if (what == "png") return SendPng(archive, *index, answer);
  RoutePreview(archive, request, *index, what, answer);
}

void GalleryServer::State::RoutePreview(const ArchiveView& archive, const GalleryRequest& request,
                                        std::size_t index, std::string_view what,
                                        GalleryAnswer& answer) {
  if (what != "thumb.png" && what != "full.png") throw RouteError{404, "not found"};
  const bool thumbnail = what == "thumb.png";
  const std::string etag = "\"" + tag + "-" + std::to_string(archive.generation) + "-" +
                           std::to_string(index) + (thumbnail ? "-t" : "-f") + "\"";
  // Only a PNG is sent with its tag, so a client holding the tag has the PNG.
  answer.headers.emplace_back("Cache-Control", "no-cache");
  if (HeaderValue(request.headers, "If-None-Match") == etag) {
    answer.headers.emplace_back("ETag", etag);
    answer.status = 304;
    return;
  }
  const std::shared_ptr<const Rendered> rendered =
      thumbnail ? Thumb(archive, index) : Render(archive, index, false);
  if (!rendered->png) throw RouteError{rendered->status, rendered->body};
  answer.headers.emplace_back("ETag", etag);
  answer.headers.emplace_back("Content-Type", "image/png");
  answer.body = rendered->body;
}

}  // namespace zra::cli
