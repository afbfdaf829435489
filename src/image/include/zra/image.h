// Textures: the facts of an image file, its decoding to RGBA and encoding back into its
// own format, PNG output, thumbnails and a contact sheet. It takes an entry's content
// and, for a hint of its format, its kind code or name; it reads no archive.
//
// Every function is safe on any bytes: damaged, truncated or hostile input fails with an
// ImageError and never reads past the given bytes. The pixel count of an image is
// checked against the length of its data before any pixel buffer is reserved, and the
// dimensions against Limits. Nothing here prints. All functions are thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zra::image {

enum class ImageErrc {
  Unrecognised,  // not an image of the formats below, or none the hint names
  Malformed,     // a header field or the coded data is invalid
  Truncated,     // the data ends before the image it describes
  TooLarge,      // past Limits, or a size that does not fit the address space
  Unsupported,   // a valid image of a variant not decoded (cube map, volume, DX10, ...)
  BadArgument,   // a caller's argument out of range
};

class ImageError : public std::runtime_error {
 public:
  ImageError(ImageErrc code, const std::string& message)
      : std::runtime_error(message), code_(code) {}
  ImageErrc code() const noexcept { return code_; }

 private:
  ImageErrc code_;
};

// The file formats understood. Targa has no signature: its bytes are taken as Targa only
// when the hint says so or when they end with a Targa 2.0 footer.
enum class Container { Unknown, Bmp, Tga, Jpeg, Dds };

// The container an archive's FileKind code stands for: 18 BMP, 20 TGA, 22 JPEG, 55 DDS;
// Unknown for any other.
Container ContainerFromKind(int kindCode);
// The container a file name's extension names (".bmp", ".tga", ".jpg", ".jpeg", ".dds",
// any case); Unknown for any other.
Container ContainerFromName(std::string_view name);

struct Limits {
  std::uint32_t maxSide = 16384;         // widest and tallest image decoded
  std::uint64_t maxPixels = 1ull << 26;  // width × height; 256 MiB of RGBA
  // The longest file decoded: a little more than the largest top level within maxPixels
  // takes uncompressed (only a DDS file's smaller mip levels or a wasteful run-length
  // coding pass it). Callers refuse longer content before reading it.
  std::uint64_t maxFileBytes = std::uint64_t{257} << 20;
};

struct Facts {
  std::string format;  // "BMP", "TGA", "JPEG", "DDS/DXT1", "DDS/RGBA32", "DDS/L8", ...
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t depth = 1;     // slices of a volume texture, else 1
  std::uint32_t mipCount = 1;  // levels stored, the top one included
  bool hasAlpha = false;       // the format stores an alpha channel
  bool cubeMap = false;
  bool volume = false;
};

// An 8-bit RGBA image, rows top to bottom, 4 bytes per pixel, no padding.
struct Image {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba;
};

// Reads the header only. `hint` is used when the bytes carry no signature (Targa), or
// to say what was expected in the error. Throws ImageError.
Facts Probe(std::span<const std::uint8_t> bytes, Container hint = Container::Unknown);

// TooLarge when an image of `facts` is past `limits` and Decode would refuse it for that,
// Malformed when it has no pixels; else nothing. Lets a caller that probed a file's
// first bytes refuse it before reading the rest.
void CheckLimits(const Facts& facts, const Limits& limits = {});

// Decodes the image, the top mip level of a DDS file. Throws ImageError; Unsupported for
// cube maps, volumes and DDS pixel formats not decoded; TooLarge for bytes longer than
// limits.maxFileBytes.
Image Decode(std::span<const std::uint8_t> bytes, Container hint = Container::Unknown,
             const Limits& limits = {});

// Decodes a PNG file (any bit depth and colour type) to RGBA, its size checked against
// `limits` from its header before any pixel buffer is reserved. Throws ImageError.
Image DecodePng(std::span<const std::uint8_t> bytes, const Limits& limits = {});

// The image as a PNG file, 8 bits per channel: RGB when every pixel is opaque and
// `keepAlpha` is false, else RGBA (a picture from a format that stores alpha keeps its
// channel, so that an editor and the way back keep it too). Its bands of rows are
// compressed on up to `threads` threads; the same image gives the same bytes on any
// number. Throws ImageError (BadArgument) for an empty or inconsistent image.
std::vector<std::uint8_t> EncodePng(const Image& image, unsigned threads = 1,
                                    bool keepAlpha = false);

// Whether the file's format stores an alpha channel: DXT3, DXT5, DXT1 with 1-bit alpha
// (flagged in its pixel format, or transparent pixels in its top level), 32-bit TGA and
// BMP, grey-and-alpha TGA, and DDS pixel masks with alpha. Throws as Probe does.
bool StoresAlpha(std::span<const std::uint8_t> bytes, Container hint = Container::Unknown);

// What of a file's format EncodeLike keeps, in words: "DDS/DXT5 with alpha",
// "DDS/RGB32 (masks FF FF00 FF0000 0) without alpha", "TGA 32-bit RLE with alpha", "BMP
// 24-bit, V4 header without alpha", "JPEG 4:2:0 progressive without alpha". Two files
// of one StoredLayout are of one format; of two, replacing one by the other changes what a
// reader of the first is given. Throws as Probe does.
std::string StoredLayout(std::span<const std::uint8_t> bytes, Container hint = Container::Unknown);

struct EncodeOptions {
  unsigned threads = 0;  // DXT blocks and mip levels are made on this many; 0: every processor
};

// A picture encoded like an original file, and what was done, for the caller to say.
struct Encoded {
  std::vector<std::uint8_t> bytes;
  std::string format;  // "DXT5", "RGBA32", "TGA 32-bit RLE", "BMP 8-bit", "JPEG q85 4:2:0"
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t mipCount = 1;
  bool paletteMapped = false;      // colours mapped to the nearest of the original's palette
  bool resized = false;            // the picture's size differs from the original's
  std::vector<std::string> notes;  // "palette mapped", "size changed from 256x256", ...

  // "DXT5, 512x512, 10 mip levels", then the notes, comma separated.
  std::string Summary() const;
};

// Encodes `picture` in the format of `original` (a file's bytes, `hint` as for Probe):
//  - DDS: the same FourCC (DXT1, with 1-bit alpha when the original has it, DXT3, DXT5)
//    or the same pixel masks and bit count; the same mip policy (a full chain when the
//    original had one, else as many levels, no more than the new size allows), each made
//    from the one above in linear light with alpha weighting (stb_image_resize's default
//    filter); DXT blocks by libsquish's cluster fit weighted by alpha, on
//    options.threads; the header kept but for size,
//    pitch or linear size and mip count.
//  - TGA: the same image type, bits, run-length coding, origin, ID field, colour map
//    (colours mapped to the nearest entry) and footer.
//  - BMP: the same header version, bit count, masks, row order and colour table.
//  - JPEG: the quality estimated from the original's luminance table, the same chroma
//    subsampling, grey or colour, baseline or progressive.
// A picture of any size is taken. Throws ImageError: BadArgument for an empty or
// inconsistent picture, Unsupported for cube maps, volumes and layouts not written, and
// as Probe does for an original it cannot read; TooLarge past `limits`.
Encoded EncodeLike(const Image& picture, std::span<const std::uint8_t> original,
                   Container hint = Container::Unknown, const EncodeOptions& options = {},
                   const Limits& limits = {});

// The image scaled to fit in size × size keeping its aspect ratio, by an area-weighted
// box filter on premultiplied alpha; the longer side becomes `size`, the shorter at least
// 1. Small images are enlarged. Throws ImageError (BadArgument) for size 0 or above 4096.
Image Thumbnail(const Image& image, std::uint32_t size);

struct SheetEntry {
  std::string name;
  Image image;
};

// How a contact sheet names its cells. Full: wrapped on as many lines as the longest name
// needs, up to kMaxSheetLabelLines, breaking after '_', '-', '.' or a space where one is
// near the end of the line. Short: one line. None: no names, and no band for them. A
// name still too long is cut with an ellipsis so that names that differ still read
// apart: in the middle when that is enough, else keeping its start and the end where it
// differs from the others (its type's suffix kept), else keeping the start, the part
// where it differs and the end.
enum class SheetLabels { Full, Short, None };
inline constexpr std::size_t kMaxSheetLabelLines = 3;

// The lines written under each name's cell, `room` glyphs a line: the name in printable
// ASCII as the built-in font draws it (accented letters of Windows-1252 as their base
// letter, other characters as '?'), with '\x7F' for the ellipsis. No lines for None or
// an empty name.
std::vector<std::vector<std::string>> SheetLabelLines(const std::vector<std::string>& names,
                                                      std::size_t room, SheetLabels labels);
// The glyphs a label line holds under thumbnails of `size`.
std::size_t SheetLabelRoom(std::uint32_t size);

// One opaque image: a grid of the entries' thumbnails, in their order, `columns` across
// (0: about as many as rows), each over a checkerboard that shows its alpha, with its
// name under it in a built-in 5×7 font as SheetLabelLines gives it. Throws ImageError:
// BadArgument for size below 16 or above 1024, TooLarge for a sheet past Limits. No
// entries give one empty cell's worth of background.
Image ContactSheet(const std::vector<SheetEntry>& entries, std::uint32_t size,
                   std::uint32_t columns = 0, const Limits& limits = {},
                   SheetLabels labels = SheetLabels::Full);
// The width and height of the contact sheet of entries so named, without drawing it.
// Throws as ContactSheet does.
std::pair<std::uint32_t, std::uint32_t> ContactSheetSize(const std::vector<std::string>& names,
                                                         std::uint32_t size,
                                                         std::uint32_t columns = 0,
                                                         const Limits& limits = {},
                                                         SheetLabels labels = SheetLabels::Full);

}  // namespace zra::image
