// Contact sheets: thumbnails in a grid over a checkerboard, each named in a 5×7 font.

#include <algorithm>
#include <array>
#include <cmath>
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
// any other character (a UTF-8 sequence counted once) as '?'; cut in the middle to
// `room` glyphs with an ellipsis.
std::string Label(std::string_view name, std::size_t room) {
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
  if (glyphs.size() <= room) return glyphs;
  if (room == 0) return {};
  const std::size_t keep = room - 1;
  const std::size_t head = (keep + 1) / 2;
  return glyphs.substr(0, head) + kEllipsis + glyphs.substr(glyphs.size() - (keep - head));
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

// The cells' layout for `count` entries. Throws as ContactSheet does.
struct Layout {
  std::uint32_t scale, pad, advance, cellWidth, cellHeight, across, width, height;
};

Layout LayOut(std::size_t entries, std::uint32_t size, std::uint32_t columns,
              const Limits& limits) {
  if (size < kMinSize || size > kMaxSize) {
    detail::Fail(ImageErrc::BadArgument, "contact sheet size " + std::to_string(size) +
                                             " is outside " + std::to_string(kMinSize) + " to " +
                                             std::to_string(kMaxSize));
  }
  Layout l{};
  // The font grows with the thumbnails: about 21 characters fit under each.
  l.scale = std::max<std::uint32_t>(1, size / 128);
  l.pad = 4 * l.scale;
  l.advance = (kGlyphWidth + 1) * l.scale;
  l.cellWidth = size + 2 * l.pad;
  l.cellHeight = l.pad + size + l.pad + kGlyphHeight * l.scale + l.pad;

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

std::pair<std::uint32_t, std::uint32_t> ContactSheetSize(std::size_t entries, std::uint32_t size,
                                                         std::uint32_t columns,
                                                         const Limits& limits) {
  const Layout l = LayOut(entries, size, columns, limits);
  return {l.width, l.height};
}

Image ContactSheet(const std::vector<SheetEntry>& entries, std::uint32_t size,
                   std::uint32_t columns, const Limits& limits) {
  const Layout l = LayOut(entries.size(), size, columns, limits);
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
    const std::string label = Label(entry.name, size / advance);
    const auto textWidth = static_cast<std::uint32_t>(label.size()) * advance - scale;
    if (!label.empty()) {
      canvas.DrawLabel(label, cellX + (cellWidth - textWidth) / 2, cellY + pad + size + pad, scale);
    }
  }
  return canvas.Take();
}

}  // namespace zra::image
