/*
 * Turns the text of a request into checked values, and entry names into text fit for a response
 * header; nothing is kept between calls. Malformed input ends in three ways: ParseIndex gives no
 * value, ParseQuery throws a 400, and AskedRange gives back no range. Header names are compared
 * without regard to ASCII case, and HeaderCount tells a missing or repeated header where
 * HeaderValue can't. Disposition does not escape quotes, so its name should come from
 * DownloadName, which replaces them.
 */
#include "view_http.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <system_error>

namespace zra::cli::view {

std::optional<std::size_t> ParseIndex(std::string_view text) {
  // Without leading zeros each index has a single spelling: "0" and "70" pass, "07" does not.
  if (text.empty() || text.size() > 10 || (text.size() > 1 && text[0] == '0')) return {};
  std::size_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return {};
  return value;
}

std::string DownloadName(const Entry& entry, std::size_t index) {
  std::string name;
  for (const unsigned char c : entry.name()) {
    // strchr also finds the terminating zero of its list, so a zero byte is ruled out first.
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       (c != 0 && std::strchr("._-+()", c) != nullptr);
    // Bytes of multibyte UTF-8 characters stay as they are: "a/b é.dds" becomes "a_b_é.dds".
    name += c >= 0x80 || plain ? static_cast<char>(c) : '_';
  }
  if (!name.empty() && name.front() == '.') name.front() = '_';
  if (!name.empty() && name.back() == '.') name.back() = '_';
  if (name.find_first_not_of('_') == std::string::npos) name = "entry-" + std::to_string(index);
  if (name.size() > 200) {
    std::size_t cut = 200;
    // name[cut] is the first byte dropped. While it continues a character the cut moves back, so a
    // character lying on bytes 199 and 200 goes entirely.
    while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80)
      --cut;
    name.resize(cut);
  }
  return name;
}

std::string Disposition(const std::string& name) {
  std::string ascii;
  std::string encoded;
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (std::size_t i = 0; i < name.size(); ++i) {
    const auto c = static_cast<unsigned char>(name[i]);
    if (c < 0x80) {
      ascii += static_cast<char>(c);
      // The extended form does not allow bare parentheses, though the quoted one does.
      if (c == '(' || c == ')') {
        encoded += '%';
        encoded += kHex[c >> 4];
        encoded += kHex[c & 15];
      } else {
        encoded += static_cast<char>(c);
      }
    } else {
      // Only a character's first byte adds an underscore: "é" gives "_" in the plain name and
      // "%C3%A9" in the encoded one.
      if ((c & 0xC0) != 0x80) ascii += '_';
      encoded += '%';
      encoded += kHex[c >> 4];
      encoded += kHex[c & 15];
    }
  }
  return "attachment; filename=\"" + ascii + "\"; filename*=UTF-8''" + encoded;
}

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

std::string_view HeaderValue(const Headers& headers, std::string_view name) {
  for (const auto& [key, value] : headers) {
    if (SameAsciiNoCase(key, name)) return value;
  }
  return {};
}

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
        // Two digits must follow: "%41" gives 4 * 16 + 1 = 65, the letter A, while "%4" is
        // refused.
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
  // Split before decoding, so an encoded & stays inside its value. Empty parts are skipped;
  // repeated names are kept for the caller to judge.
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
    // Any 19 digits fit in 64 bits.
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
    // The last bytes: of 1000, "-200" gives 800 to 999, and "-5000" gives them all.
    return {RangeAsk::Part, size - std::min(*suffix, size), size - 1};
  }
  const auto first = number(from);
  // An open end takes the largest number and is cut to size - 1 below.
  const auto last = to.empty() ? std::optional<std::uint64_t>(UINT64_MAX) : number(to);
  if (!first || !last || *last < *first) return ask;
  // Also catches an empty entry, for which size - 1 would wrap.
  if (*first >= size) return {RangeAsk::Unsatisfiable};
  return {RangeAsk::Part, *first, std::min(*last, size - 1)};
}

bool SameSecret(std::string_view a, std::string_view b) {
  // Past this test every byte is compared, so the time taken does not tell where the first
  // difference lies.
  if (a.size() != b.size()) return false;
  unsigned char differ = 0;
  for (std::size_t i = 0; i < a.size(); ++i)
    differ |= static_cast<unsigned char>(a[i] ^ b[i]);
  // Read through a volatile, so that the loop is not cut short for an early answer.
  const volatile unsigned char result = differ;
  return result == 0;
}

}  // namespace zra::cli::view
