// The gallery's HTTP pieces that know nothing of archives: headers, queries, ranges,
// the names a download is saved under, and the error a route ends with.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zra/reader.h"

namespace zra::cli::view {

using Headers = std::vector<std::pair<std::string, std::string>>;

// A failure that ends a route with its status and a short text for the page.
struct RouteError {
  int status;
  std::string reason;
};

// A decimal index as the page writes it: digits only, no sign, no leading zero.
std::optional<std::size_t> ParseIndex(std::string_view text);

// The file name a download is saved under: the entry's name (UTF-8) with everything but
// letters, digits, non-ASCII characters and "._-+()" replaced by '_', no leading or
// trailing dot, and "entry-N" for a name that leaves nothing. Browsers clean names too;
// this does not rely on it.
std::string DownloadName(const Entry& entry, std::size_t index);

// The Content-Disposition of a download: a plain ASCII filename for old clients, and the
// UTF-8 one (RFC 6266, RFC 8187) for the others.
std::string Disposition(const std::string& name);

bool SameAsciiNoCase(std::string_view a, std::string_view b);
std::size_t HeaderCount(const Headers& headers, std::string_view name);
// The first value of the header `name`, or "" without one.
std::string_view HeaderValue(const Headers& headers, std::string_view name);

// A query as a form sends it: name=value pairs split by '&', each part percent-decoded
// with '+' for a space. Throws RouteError (400) for a broken escape.
std::vector<std::pair<std::string, std::string>> ParseQuery(std::string_view query);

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
RangeAsk AskedRange(const Headers& headers, std::uint64_t size);

// Whether two secrets are equal, in a time that tells nothing of where they differ.
bool SameSecret(std::string_view a, std::string_view b);

}  // namespace zra::cli::view
