// Contact sheets: thumbnails in a grid over a checkerboard, each named in a 5×7 font.

#include <algorithm>
#include <array>
#include <cmath>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "decoders.h"

namespace zra::image {
namespace {

constexpr std::uint32_t kMinSize = 16;
constexpr std::uint32_t kMaxSize = 1024;

constexpr std::uint8_t kBackground[3] = {0x24, 0x26, 0x2B};
constexpr std::uint8_t kCheckLight[3] = {0xCC, 0xCC, 0xCC};
constexpr std::uint8_t kCheckDark[3] = {0x99, 0x99, 0x99};
constexpr std::uint8_t kText[3] = {0xEE, 0xEE, 0xEE};
constexpr std::uint32_t kCheckSquare = 8;

constexpr int kGlyphWidth = 5;
constexpr int kGlyphHeight = 7;
constexpr char kEllipsis = '\x7F';  // our own glyph, after '~'

// Printable ASCII from ' ' to '~', then the ellipsis: seven rows each, top first, the
// leftmost pixel in bit 4.
constexpr std::array<std::array<std::uint8_t, kGlyphHeight>, 96> kFont = {{
    {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00},  // ' '
    {0x04, 0x04, 0x04, 0x04, 0x04, 0x00, 0x04},  // !
    {0x0A, 0x0A, 0x0A, 0x00, 0x00, 0x00, 0x00},  // "
    {0x0A, 0x0A, 0x1F, 0x0A, 0x1F, 0x0A, 0x0A},  // #
    {0x04, 0x0F, 0x14, 0x0E, 0x05, 0x1E, 0x04},  // $
    {0x18, 0x19, 0x02, 0x04, 0x08, 0x13, 0x03},  // %
    {0x0C, 0x12, 0x14, 0x08, 0x15, 0x12, 0x0D},  // &
    {0x0C, 0x04, 0x08, 0x00, 0x00, 0x00, 0x00},  // '
    {0x02, 0x04, 0x08, 0x08, 0x08, 0x04, 0x02},  // (
    {0x08, 0x04, 0x02, 0x02, 0x02, 0x04, 0x08},  // )
    {0x00, 0x04, 0x15, 0x0E, 0x15, 0x04, 0x00},  // *
    {0x00, 0x04, 0x04, 0x1F, 0x04, 0x04, 0x00},  // +
    {0x00, 0x00, 0x00, 0x00, 0x0C, 0x04, 0x08},  // ,
    {0x00, 0x00, 0x00, 0x1F, 0x00, 0x00, 0x00},  // -
    {0x00, 0x00, 0x00, 0x00, 0x00, 0x0C, 0x0C},  // .
    {0x00, 0x01, 0x02, 0x04, 0x08, 0x10, 0x00},  // /
    {0x0E, 0x11, 0x13, 0x15, 0x19, 0x11, 0x0E},  // 0
    {0x04, 0x0C, 0x04, 0x04, 0x04, 0x04, 0x0E},  // 1
    {0x0E, 0x11, 0x01, 0x02, 0x04, 0x08, 0x1F},  // 2
    {0x1F, 0x02, 0x04, 0x02, 0x01, 0x11, 0x0E},  // 3
    {0x02, 0x06, 0x0A, 0x12, 0x1F, 0x02, 0x02},  // 4
    {0x1F, 0x10, 0x1E, 0x01, 0x01, 0x11, 0x0E},  // 5
    {0x06, 0x08, 0x10, 0x1E, 0x11, 0x11, 0x0E},  // 6
    {0x1F, 0x01, 0x02, 0x04, 0x08, 0x08, 0x08},  // 7
    {0x0E, 0x11, 0x11, 0x0E, 0x11, 0x11, 0x0E},  // 8
    {0x0E, 0x11, 0x11, 0x0F, 0x01, 0x02, 0x0C},  // 9
    {0x00, 0x0C, 0x0C, 0x00, 0x0C, 0x0C, 0x00},  // :
    {0x00, 0x0C, 0x0C, 0x00, 0x0C, 0x04, 0x08},  // ;
    {0x02, 0x04, 0x08, 0x10, 0x08, 0x04, 0x02},  // <
    {0x00, 0x00, 0x1F, 0x00, 0x1F, 0x00, 0x00},  // =
    {0x08, 0x04, 0x02, 0x01, 0x02, 0x04, 0x08},  // >
    {0x0E, 0x11, 0x01, 0x02, 0x04, 0x00, 0x04},  // ?
    {0x0E, 0x11, 0x01, 0x0D, 0x15, 0x15, 0x0E},  // @
    {0x0E, 0x11, 0x11, 0x11, 0x1F, 0x11, 0x11},  // A
    {0x1E, 0x11, 0x11, 0x1E, 0x11, 0x11, 0x1E},  // B
    {0x0E, 0x11, 0x10, 0x10, 0x10, 0x11, 0x0E},  // C
    {0x1C, 0x12, 0x11, 0x11, 0x11, 0x12, 0x1C},  // D
    {0x1F, 0x10, 0x10, 0x1E, 0x10, 0x10, 0x1F},  // E
    {0x1F, 0x10, 0x10, 0x1E, 0x10, 0x10, 0x10},  // F
    {0x0E, 0x11, 0x10, 0x17, 0x11, 0x11, 0x0F},  // G
    {0x11, 0x11, 0x11, 0x1F, 0x11, 0x11, 0x11},  // H
    {0x0E, 0x04, 0x04, 0x04, 0x04, 0x04, 0x0E},  // I
    {0x07, 0x02, 0x02, 0x02, 0x02, 0x12, 0x0C},  // J
    {0x11, 0x12, 0x14, 0x18, 0x14, 0x12, 0x11},  // K
    {0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x1F},  // L
    {0x11, 0x1B, 0x15, 0x15, 0x11, 0x11, 0x11},  // M
    {0x11, 0x11, 0x19, 0x15, 0x13, 0x11, 0x11},  // N
    {0x0E, 0x11, 0x11, 0x11, 0x11, 0x11, 0x0E},  // O
    {0x1E, 0x11, 0x11, 0x1E, 0x10, 0x10, 0x10},  // P
    {0x0E, 0x11, 0x11, 0x11, 0x15, 0x12, 0x0D},  // Q
    {0x1E, 0x11, 0x11, 0x1E, 0x14, 0x12, 0x11},  // R
    {0x0F, 0x10, 0x10, 0x0E, 0x01, 0x01, 0x1E},  // S
    {0x1F, 0x04, 0x04, 0x04, 0x04, 0x04, 0x04},  // T
    {0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x0E},  // U
    {0x11, 0x11, 0x11, 0x11, 0x11, 0x0A, 0x04},  // V
    {0x11, 0x11, 0x11, 0x15, 0x15, 0x15, 0x0A},  // W
    {0x11, 0x11, 0x0A, 0x04, 0x0A, 0x11, 0x11},  // X
    {0x11, 0x11, 0x11, 0x0A, 0x04, 0x04, 0x04},  // Y
    {0x1F, 0x01, 0x02, 0x04, 0x08, 0x10, 0x1F},  // Z
    {0x0E, 0x08, 0x08, 0x08, 0x08, 0x08, 0x0E},  // [
    {0x00, 0x10, 0x08, 0x04, 0x02, 0x01, 0x00},  // backslash
    {0x0E, 0x02, 0x02, 0x02, 0x02, 0x02, 0x0E},  // ]
    {0x04, 0x0A, 0x11, 0x00, 0x00, 0x00, 0x00},  // ^
    {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x1F},  // _
    {0x08, 0x04, 0x02, 0x00, 0x00, 0x00, 0x00},  // `
    {0x00, 0x00, 0x0E, 0x01, 0x0F, 0x11, 0x0F},  // a
    {0x10, 0x10, 0x16, 0x19, 0x11, 0x11, 0x1E},  // b
    {0x00, 0x00, 0x0E, 0x10, 0x10, 0x11, 0x0E},  // c
    {0x01, 0x01, 0x0D, 0x13, 0x11, 0x11, 0x0F},  // d
    {0x00, 0x00, 0x0E, 0x11, 0x1F, 0x10, 0x0E},  // e
    {0x06, 0x09, 0x08, 0x1C, 0x08, 0x08, 0x08},  // f
    {0x00, 0x0F, 0x11, 0x11, 0x0F, 0x01, 0x0E},  // g
    {0x10, 0x10, 0x16, 0x19, 0x11, 0x11, 0x11},  // h
    {0x04, 0x00, 0x0C, 0x04, 0x04, 0x04, 0x0E},  // i
    {0x02, 0x00, 0x06, 0x02, 0x02, 0x12, 0x0C},  // j
    {0x10, 0x10, 0x12, 0x14, 0x18, 0x14, 0x12},  // k
    {0x0C, 0x04, 0x04, 0x04, 0x04, 0x04, 0x0E},  // l
    {0x00, 0x00, 0x1A, 0x15, 0x15, 0x11, 0x11},  // m
    {0x00, 0x00, 0x16, 0x19, 0x11, 0x11, 0x11},  // n
    {0x00, 0x00, 0x0E, 0x11, 0x11, 0x11, 0x0E},  // o
    {0x00, 0x00, 0x1E, 0x11, 0x1E, 0x10, 0x10},  // p
    {0x00, 0x00, 0x0D, 0x13, 0x0F, 0x01, 0x01},  // q
    {0x00, 0x00, 0x16, 0x19, 0x10, 0x10, 0x10},  // r
    {0x00, 0x00, 0x0E, 0x10, 0x0E, 0x01, 0x1E},  // s
    {0x08, 0x08, 0x1C, 0x08, 0x08, 0x09, 0x06},  // t
    {0x00, 0x00, 0x11, 0x11, 0x11, 0x13, 0x0D},  // u
    {0x00, 0x00, 0x11, 0x11, 0x11, 0x0A, 0x04},  // v
    {0x00, 0x00, 0x11, 0x11, 0x15, 0x15, 0x0A},  // w
    {0x00, 0x00, 0x11, 0x0A, 0x04, 0x0A, 0x11},  // x
    {0x00, 0x00, 0x11, 0x11, 0x0F, 0x01, 0x0E},  // y
    {0x00, 0x00, 0x1F, 0x02, 0x04, 0x08, 0x1F},  // z
    {0x02, 0x04, 0x04, 0x08, 0x04, 0x04, 0x02},  // {
    {0x04, 0x04, 0x04, 0x04, 0x04, 0x04, 0x04},  // |
    {0x08, 0x04, 0x04, 0x02, 0x04, 0x04, 0x08},  // }
    {0x00, 0x00, 0x08, 0x15, 0x02, 0x00, 0x00},  // ~
    {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x15},  // ellipsis
}};

// The glyph drawn for a letter of Windows-1252 beyond ASCII: its letter without the
// accent, so that a name stays readable in the font's 95 characters; '?' when none.
char BaseLetter(std::uint32_t code) {
  static constexpr std::string_view kLatin1 =
      "AAAAAAACEEEEIIIIDNOOOOOxOUUUUY?saaaaaaaceeeeiiiidnooooo?ouuuuy?y";
  if (code >= 0xC0 && code <= 0xFF) return kLatin1[code - 0xC0];
  switch (code) {
    case 0x152:
      return 'O';  // OE
    case 0x153:
      return 'o';
    case 0x160:
      return 'S';
    case 0x161:
      return 's';
    case 0x178:
      return 'Y';
    case 0x17D:
      return 'Z';
    case 0x17E:
      return 'z';
    default:
      return '?';
  }
}

// The name as glyphs: printable ASCII as itself, an accented letter as its base letter,
// any other character (a UTF-8 sequence counted once) as '?'.
std::string Glyphs(std::string_view name) {
  std::string glyphs;
  for (std::size_t i = 0; i < name.size();) {
    const auto c = static_cast<unsigned char>(name[i++]);
    if (c >= 0x20 && c < 0x7F) {
      glyphs += static_cast<char>(c);
      continue;
    }
    std::uint32_t code = 0;
    if (c >= 0xC0 && c < 0xE0 && i < name.size() &&
        (static_cast<unsigned char>(name[i]) & 0xC0) == 0x80) {
      code = (std::uint32_t{c} & 0x1F) << 6 | (static_cast<unsigned char>(name[i]) & 0x3F);
    }
    glyphs += BaseLetter(code);
    if (c >= 0xC0) {
      while (i < name.size() && (static_cast<unsigned char>(name[i]) & 0xC0) == 0x80)
        ++i;
    }
  }
  return glyphs;
}

bool IsBreak(char c) {
  return c == '_' || c == '-' || c == '.' || c == ' ' || c == '/' || c == '\\';
}

// How far a name runs alike with the most alike other name of the sheet, from its start
// (prefix) and from its end (suffix): its label must show a glyph past one of the two.
struct Alike {
  std::size_t prefix = 0, suffix = 0;
};

std::size_t CommonPrefix(std::string_view a, std::string_view b) {
  std::size_t n = 0;
  while (n < a.size() && n < b.size() && a[n] == b[n])
    ++n;
  return n;
}

std::vector<Alike> AlikeRuns(const std::vector<std::string>& glyphs) {
  std::vector<Alike> alike(glyphs.size());
  // Neighbours in sorted order are the most alike; names drawn the same are one name.
  auto measure = [&](const std::vector<std::string>& keys, std::size_t Alike::*field) {
    std::vector<std::size_t> order(keys.size());
    for (std::size_t i = 0; i < order.size(); ++i)
      order[i] = i;
    std::sort(order.begin(), order.end(),
              [&](std::size_t a, std::size_t b) { return keys[a] < keys[b]; });
    // Each run of equal names against the names just before and after it.
    for (std::size_t start = 0; start < order.size();) {
      const std::string& key = keys[order[start]];
      std::size_t end = start + 1;
      while (end < order.size() && keys[order[end]] == key)
        ++end;
      std::size_t run = 0;
      if (start > 0) run = CommonPrefix(keys[order[start - 1]], key);
      if (end < order.size()) run = std::max(run, CommonPrefix(keys[order[end]], key));
      for (std::size_t k = start; k < end; ++k)
        alike[order[k]].*field = run;
      start = end;
    }
  };
  measure(glyphs, &Alike::prefix);
  std::vector<std::string> reversed(glyphs.size());
  for (std::size_t i = 0; i < glyphs.size(); ++i)
    reversed[i].assign(glyphs[i].rbegin(), glyphs[i].rend());
  measure(reversed, &Alike::suffix);
  return alike;
}

// The glyphs cut to `room` with one ellipsis: `head` glyphs of the start and the rest
// of the end.
std::string CutOnce(const std::string& g, std::size_t room, std::size_t head) {
  return g.substr(0, head) + kEllipsis + g.substr(g.size() - (room - 1 - head));
}

// The length of the head, for CutOnce, that keeps the name apart from every other
// (a head past the alike prefix, or a tail past the alike suffix), the end kept at least
// `minTail` long; the one nearest the middle, a tail starting a word preferred. None
// when no such cut exists.
std::optional<std::size_t> SafeHead(const std::string& g, std::size_t room, Alike alike,
                                    std::size_t minTail) {
  const std::size_t keep = room - 1;
  const std::size_t middle = (keep + 1) / 2;
  std::optional<std::size_t> best;
  std::size_t bestCost = 0;
  for (std::size_t head = 1; head + minTail <= keep; ++head) {
    const std::size_t tail = keep - head;
    if (head <= alike.prefix && tail <= alike.suffix) continue;
    const std::size_t tailStart = g.size() - tail;
    const std::size_t cost = (head > middle ? head - middle : middle - head) +
                             (IsBreak(g[tailStart - 1]) && !IsBreak(g[tailStart]) ? 0 : 3);
    if (!best || cost < bestCost) {
      best = head;
      bestCost = cost;
    }
  }
  return best;
}

// The glyphs in at most `room`, kept apart from the sheet's other names where a cut can:
// the middle cut out when that does; else the start and the end that differ, the end
// (the type's suffix) kept; else the start, the part where the name differs and the end,
// between two ellipses.
std::string Shorten(const std::string& g, std::size_t room, Alike alike) {
  if (g.size() <= room) return g;
  if (room == 0) return {};
  if (room < 3) return g.substr(0, room - 1) + kEllipsis;
  const std::size_t dot = g.rfind('.');
  const std::size_t extension = dot == std::string::npos ? 0 : g.size() - dot;
  const std::size_t minTail =
      extension != 0 && extension <= (room - 1) / 2 ? extension : std::size_t{1};
  const std::size_t middle = room / 2;
  const std::size_t tail = room - 1 - middle;
  if (middle > alike.prefix || tail > alike.suffix) return CutOnce(g, room, middle);
  if (const auto head = SafeHead(g, room, alike, minTail)) return CutOnce(g, room, *head);

  // Alike far from both ends: a window on where it differs, between two ellipses.
  if (room >= 7) {
    const std::size_t end = minTail;
    const std::size_t avail = room - 2 - end;
    const std::size_t head = std::min<std::size_t>(3, avail / 3);
    const std::size_t width = avail - head;
    const std::size_t differs = std::min(alike.prefix, g.size() - 1);
    // A little of what comes before, back to the start of its word.
    std::size_t back = 0;
    while (back < width / 3 && differs > back && !IsBreak(g[differs - back - 1]))
      ++back;
    const std::size_t lowest = head + 1;
    const std::size_t highest = g.size() - end - 1 - width;
    if (lowest <= highest) {
      const std::size_t at = std::clamp(differs - back, lowest, highest);
      return g.substr(0, head) + kEllipsis + g.substr(at, width) + kEllipsis +
             g.substr(g.size() - end);
    }
  }
  return CutOnce(g, room, middle);
}

// The first of the other cuts of the glyphs to `room` that `take` takes: the one that
// surely differs, one ellipsis anywhere, then a window between two after a short start,
// before a short end.
template <typename Take>
void TryOtherCuts(const std::string& g, std::size_t room, Alike alike, Take take) {
  if (g.size() <= room || room < 3) return;
  if (const auto head = SafeHead(g, room, alike, 1)) {
    if (take(CutOnce(g, room, *head))) return;
  }
  for (std::size_t head = 1; head + 1 < room; ++head) {
    if (take(CutOnce(g, room, head))) return;
  }
  for (std::size_t head = 1; head <= 4 && head + 4 <= room; ++head) {
    for (std::size_t end = 1; end <= 5 && head + end + 3 <= room; ++end) {
      const std::size_t width = room - 2 - head - end;
      for (std::size_t at = head + 1; at + width + end < g.size(); ++at) {
        if (take(g.substr(0, head) + kEllipsis + g.substr(at, width) + kEllipsis +
                 g.substr(g.size() - end))) {
          return;
        }
      }
    }
  }
}

// The glyphs on lines of `room`, broken after a '_', '-', '.' or space in the line's
// second half where there is one, within `lines` lines when they fit.
std::vector<std::string> Wrap(const std::string& g, std::size_t room, std::size_t lines) {
  std::vector<std::string> soft;
  for (std::size_t at = 0; at < g.size();) {
    std::size_t take = std::min(room, g.size() - at);
    if (g.size() - at > room) {
      for (std::size_t k = room; k > room / 2; --k) {
        if (IsBreak(g[at + k - 1])) {
          take = k;
          break;
        }
      }
    }
    soft.push_back(g.substr(at, take));
    at += take;
  }
  if (soft.size() <= lines || room == 0) return soft;
  std::vector<std::string> hard;
  for (std::size_t at = 0; at < g.size(); at += room)
    hard.push_back(g.substr(at, room));
  return hard;
}

class Canvas {
 public:
  Canvas(std::uint32_t width, std::uint32_t height) : image_(detail::BlankImage(width, height)) {
    for (std::size_t i = 0; i < image_.rgba.size(); i += 4) {
      std::copy(kBackground, kBackground + 3, &image_.rgba[i]);
      image_.rgba[i + 3] = 255;
    }
  }

  // The picture at (x, y) over a checkerboard, blended by its alpha.
  void DrawPicture(const Image& picture, std::uint32_t x, std::uint32_t y) {
    for (std::uint32_t py = 0; py < picture.height; ++py) {
      for (std::uint32_t px = 0; px < picture.width; ++px) {
        const std::uint8_t* src = &picture.rgba[(std::size_t{py} * picture.width + px) * 4];
        const bool light = ((px / kCheckSquare) + (py / kCheckSquare)) % 2 == 0;
        const std::uint8_t* check = light ? kCheckLight : kCheckDark;
        std::uint8_t* dst = Pixel(x + px, y + py);
        const unsigned a = src[3];
        for (int c = 0; c < 3; ++c) {
          dst[c] = static_cast<std::uint8_t>((src[c] * a + check[c] * (255 - a) + 127) / 255);
        }
      }
    }
  }

  // The text at (x, y), each glyph pixel a scale × scale square.
  void DrawLabel(const std::string& text, std::uint32_t x, std::uint32_t y, std::uint32_t scale) {
    for (std::size_t i = 0; i < text.size(); ++i) {
      const auto& glyph = kFont[static_cast<unsigned char>(text[i]) - 0x20];
      const std::uint32_t gx = x + static_cast<std::uint32_t>(i) * (kGlyphWidth + 1) * scale;
      for (int row = 0; row < kGlyphHeight; ++row) {
        for (int col = 0; col < kGlyphWidth; ++col) {
          if ((glyph[row] & (0x10 >> col)) == 0) continue;
          for (std::uint32_t dy = 0; dy < scale; ++dy) {
            for (std::uint32_t dx = 0; dx < scale; ++dx) {
              std::uint8_t* dst = Pixel(gx + static_cast<std::uint32_t>(col) * scale + dx,
                                        y + static_cast<std::uint32_t>(row) * scale + dy);
              std::copy(kText, kText + 3, dst);
            }
          }
        }
      }
    }
  }

  Image Take() { return std::move(image_); }

 private:
  std::uint8_t* Pixel(std::uint32_t x, std::uint32_t y) {
    return &image_.rgba[(std::size_t{y} * image_.width + x) * 4];
  }

  Image image_;
};

// The font grows with the thumbnails: about 21 characters fit under each.
std::uint32_t FontScale(std::uint32_t size) {
  return std::max<std::uint32_t>(1, size / 128);
}

// The cells' layout for `count` entries with `lines` lines of label under each. Throws as
// ContactSheet does.
struct Layout {
  std::uint32_t scale, pad, advance, lineStep, cellWidth, cellHeight, across, width, height;
};

Layout LayOut(std::size_t entries, std::uint32_t size, std::uint32_t columns, const Limits& limits,
              std::size_t lines) {
  if (size < kMinSize || size > kMaxSize) {
    detail::Fail(ImageErrc::BadArgument, "contact sheet size " + std::to_string(size) +
                                             " is outside " + std::to_string(kMinSize) + " to " +
                                             std::to_string(kMaxSize));
  }
  Layout l{};
  l.scale = FontScale(size);
  l.pad = 4 * l.scale;
  l.advance = (kGlyphWidth + 1) * l.scale;
  l.lineStep = (kGlyphHeight + 2) * l.scale;
  l.cellWidth = size + 2 * l.pad;
  l.cellHeight = l.pad + size + l.pad;
  if (lines > 0) {
    l.cellHeight +=
        static_cast<std::uint32_t>(lines - 1) * l.lineStep + kGlyphHeight * l.scale + l.pad;
  }

  const std::uint64_t count = std::max<std::size_t>(1, entries);
  std::uint64_t across = columns;
  if (across == 0)
    across = static_cast<std::uint64_t>(std::ceil(std::sqrt(static_cast<double>(count))));
  across = std::clamp<std::uint64_t>(across, 1, count);
  const std::uint64_t rows = (count + across - 1) / across;
  const std::uint64_t width = across * l.cellWidth;
  const std::uint64_t height = rows * l.cellHeight;
  if (width > limits.maxSide || height > limits.maxSide || width * height > limits.maxPixels) {
    detail::Fail(ImageErrc::TooLarge, "the contact sheet of " + std::to_string(entries) +
                                          " entries would be " + std::to_string(width) + "x" +
                                          std::to_string(height) + ", past the limits");
  }
  detail::CheckDimensions(static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height),
                          limits, "contact sheet");
  l.across = static_cast<std::uint32_t>(across);
  l.width = static_cast<std::uint32_t>(width);
  l.height = static_cast<std::uint32_t>(height);
  return l;
}

}  // namespace

std::vector<std::vector<std::string>> SheetLabelLines(const std::vector<std::string>& names,
                                                      std::size_t room, SheetLabels labels) {
  std::vector<std::vector<std::string>> result(names.size());
  if (labels == SheetLabels::None) return result;
  std::vector<std::string> glyphs;
  glyphs.reserve(names.size());
  for (const std::string& name : names)
    glyphs.push_back(Glyphs(name));
  const std::vector<Alike> alike = AlikeRuns(glyphs);
  const std::size_t lines = labels == SheetLabels::Full ? kMaxSheetLabelLines : 1;
  const std::size_t budget = room * lines;
  std::vector<std::string> shown(names.size());
  for (std::size_t i = 0; i < names.size(); ++i)
    shown[i] = Shorten(glyphs[i], budget, alike[i]);

  // A cut may still read as a name met before: then the first of the other cuts that
  // reads as none, those that surely differ first.
  std::map<std::string, std::string_view> owner;  // label, the glyphs it stands for
  for (std::size_t i = 0; i < names.size(); ++i) {
    const auto [at, fresh] = owner.emplace(shown[i], glyphs[i]);
    if (fresh || at->second == glyphs[i]) continue;
    TryOtherCuts(glyphs[i], budget, alike[i], [&](std::string cut) {
      if (!owner.emplace(cut, glyphs[i]).second) return false;
      shown[i] = std::move(cut);
      return true;
    });
  }

  for (std::size_t i = 0; i < names.size(); ++i) {
    if (shown[i].empty()) continue;
    if (labels == SheetLabels::Full) {
      result[i] = Wrap(shown[i], room, lines);
    } else {
      result[i] = {shown[i]};
    }
  }
  return result;
}

std::size_t SheetLabelRoom(std::uint32_t size) {
  return size / ((kGlyphWidth + 1) * FontScale(size));
}

namespace {

std::size_t MostLines(const std::vector<std::vector<std::string>>& labels, SheetLabels mode) {
  if (mode == SheetLabels::None) return 0;
  std::size_t most = 1;
  for (const auto& lines : labels)
    most = std::max(most, lines.size());
  return most;
}

}  // namespace

std::pair<std::uint32_t, std::uint32_t> ContactSheetSize(const std::vector<std::string>& names,
                                                         std::uint32_t size, std::uint32_t columns,
                                                         const Limits& limits, SheetLabels labels) {
  std::size_t lines = 0;
  if (size >= kMinSize && size <= kMaxSize)
    lines = MostLines(SheetLabelLines(names, SheetLabelRoom(size), labels), labels);
  const Layout l = LayOut(names.size(), size, columns, limits, lines);
  return {l.width, l.height};
}

Image ContactSheet(const std::vector<SheetEntry>& entries, std::uint32_t size,
                   std::uint32_t columns, const Limits& limits, SheetLabels labels) {
  std::vector<std::string> names;
  names.reserve(entries.size());
  for (const SheetEntry& entry : entries)
    names.push_back(entry.name);
  std::vector<std::vector<std::string>> texts;
  if (size >= kMinSize && size <= kMaxSize)
    texts = SheetLabelLines(names, SheetLabelRoom(size), labels);
  const Layout l = LayOut(entries.size(), size, columns, limits, MostLines(texts, labels));
  const std::uint32_t scale = l.scale;
  const std::uint32_t pad = l.pad;
  const std::uint32_t advance = l.advance;
  const std::uint32_t cellWidth = l.cellWidth;
  const std::uint32_t cellHeight = l.cellHeight;
  const std::uint32_t across = l.across;
  const std::uint32_t width = l.width;
  const std::uint32_t height = l.height;

  Canvas canvas(static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height));
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const SheetEntry& entry = entries[i];
    const auto cellX = static_cast<std::uint32_t>(i % across * cellWidth);
    const auto cellY = static_cast<std::uint32_t>(i / across * cellHeight);
    const Image& picture = entry.image;
    const bool blank = picture.width == 0 && picture.height == 0 && picture.rgba.empty();
    if (!blank) {
      // Thumbnails made already, as callers working in parallel do, are used as they are.
      const bool fits = std::max(picture.width, picture.height) == size &&
                        picture.rgba.size() == std::size_t{picture.width} * picture.height * 4;
      const Image scaled = fits ? Image{} : Thumbnail(picture, size);
      const Image& shown = fits ? picture : scaled;
      canvas.DrawPicture(shown, cellX + pad + (size - shown.width) / 2,
                         cellY + pad + (size - shown.height) / 2);
    }
    for (std::size_t line = 0; line < texts[i].size(); ++line) {
      const std::string& text = texts[i][line];
      if (text.empty()) continue;
      const auto textWidth = static_cast<std::uint32_t>(text.size()) * advance - scale;
      canvas.DrawLabel(text, cellX + (cellWidth - textWidth) / 2,
                       cellY + pad + size + pad + static_cast<std::uint32_t>(line) * l.lineStep,
                       scale);
    }
  }
  return canvas.Take();
}

}  // namespace zra::image
