// Which container some bytes are, and the entry points that hand them to its decoder.

#include <algorithm>
#include <array>
#include <cctype>
#include <string>

#include "decoders.h"
#include "zra/image.h"

namespace zra::image {

using detail::Bytes;
using detail::Fail;

namespace {

// Works out which format a buffer holds and passes the bytes to that format's probe or decoder.
// Probe and Decode both go through Identify, which returns a container or throws, so a wrong hint
// cannot override a matching signature. ContainerFromKind and ContainerFromName produce values a
// caller can pass as that hint. Decode compares the byte count with its limit before Identify
// looks at the content. CheckDimensions and BlankImage are for the decoders, which call them in
// that order so that nothing is allocated for a refused size.
struct Signature {
  Container container;
  const char* name;
  std::string_view magic;
};

// Targa has no signature; it is recognised by its footer or by the hint.
constexpr std::array<Signature, 3> kSignatures = {{
    {Container::Bmp, "BMP", std::string_view("BM", 2)},
    {Container::Jpeg, "JPEG", std::string_view("\xFF\xD8\xFF", 3)},
    {Container::Dds, "DDS", std::string_view("DDS ", 4)},
}};

// The length test must come first, because std::equal is given no end for `bytes`. The cast
// matters where char is signed: '\xFF' would be -1 there and never equal the byte 255.
bool StartsWith(Bytes bytes, std::string_view magic) {
  return bytes.size() >= magic.size() &&
         std::equal(magic.begin(), magic.end(), bytes.begin(),
                    [](char m, std::uint8_t b) { return static_cast<std::uint8_t>(m) == b; });
}

const char* ContainerName(Container container) {
  switch (container) {
    case Container::Bmp:
      return "BMP";
    case Container::Tga:
      return "TGA";
    case Container::Jpeg:
      return "JPEG";
    case Container::Dds:
      return "DDS";
    case Container::Unknown:
      break;
  }
  return "image";
}

// The container the bytes are: their signature first, so that a file named for one
// format but holding another is still read; then the Targa footer, then the hint.
Container Identify(Bytes bytes, Container hint) {
  for (const Signature& s : kSignatures) {
    if (StartsWith(bytes, s.magic)) return s.container;
  }
  // A Targa hint is accepted without evidence in the bytes, so the loop below runs only for other
  // hints.
  if (detail::HasTgaFooter(bytes) || hint == Container::Tga) return Container::Tga;
  // No signature matched, so this loop only picks the error. With a Dds hint, the two bytes "DD"
  // are Truncated, while "DX" is Unrecognised. An empty buffer compares equal to any prefix and
  // counts as Truncated. An Unknown hint matches no row and gets the general message.
  for (const Signature& s : kSignatures) {
    if (s.container != hint) continue;
    // A cut that leaves less than the signature is still a cut.
    if (bytes.size() < s.magic.size() &&
        std::equal(bytes.begin(), bytes.end(), s.magic.begin(),
                   [](std::uint8_t b, char m) { return static_cast<std::uint8_t>(m) == b; })) {
      Fail(ImageErrc::Truncated, std::string("the ") + s.name + " file is cut short: " +
                                     std::to_string(bytes.size()) + " bytes");
    }
    Fail(ImageErrc::Unrecognised,
         std::string("not a ") + s.name + " file: its signature is missing");
  }
  Fail(ImageErrc::Unrecognised, "not an image of a known format (BMP, TGA, JPEG or DDS)");
}

}  // namespace

// Codes not listed give Unknown, which as a hint leaves the signature or the Targa footer to
// decide.
Container ContainerFromKind(int kindCode) {
  switch (kindCode) {
    case 18:
      return Container::Bmp;
    case 20:
      return Container::Tga;
    case 22:
      return Container::Jpeg;
    case 55:
      return Container::Dds;
    default:
      return Container::Unknown;
  }
}

Container ContainerFromName(std::string_view name) {
  // Only the text after the last dot counts: "a.b.DDS" gives "dds". A trailing dot leaves an empty
  // extension, which matches nothing and gives Unknown.
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return Container::Unknown;
  std::string extension(name.substr(dot + 1));
  // The lambda takes unsigned char because std::tolower is undefined for negative values other
  // than EOF, and bytes above 127 are negative where char is signed.
  std::transform(extension.begin(), extension.end(), extension.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (extension == "bmp") return Container::Bmp;
  if (extension == "tga") return Container::Tga;
  if (extension == "jpg" || extension == "jpeg") return Container::Jpeg;
  if (extension == "dds") return Container::Dds;
  return Container::Unknown;
}

// Takes no Limits, so it can describe an image that Decode would refuse for its size. CheckLimits
// applies the same side and pixel limits to the returned facts without decoding.
Facts Probe(std::span<const std::uint8_t> bytes, Container hint) {
  switch (Identify(bytes, hint)) {
    case Container::Bmp:
      return detail::ProbeBmp(bytes);
    case Container::Tga:
      return detail::ProbeTga(bytes);
    case Container::Jpeg:
      return detail::ProbeJpeg(bytes);
    case Container::Dds:
      return detail::ProbeDds(bytes);
    case Container::Unknown:
      break;
  }
  // Fail is [[noreturn]], which lets the function end here without a return value.
  Fail(ImageErrc::Unrecognised, std::string("not a ") + ContainerName(hint) + " file");
}

void CheckLimits(const Facts& facts, const Limits& limits) {
  detail::CheckDimensions(facts.width, facts.height, limits, facts.format.c_str());
}

Image Decode(std::span<const std::uint8_t> bytes, Container hint, const Limits& limits) {
  // A file of exactly maxFileBytes is accepted.
  if (bytes.size() > limits.maxFileBytes) {
    Fail(ImageErrc::TooLarge, "the file is too large to decode (" + std::to_string(bytes.size()) +
                                  " bytes; the limit is " + std::to_string(limits.maxFileBytes) +
                                  ")");
  }
  switch (Identify(bytes, hint)) {
    case Container::Bmp:
      return detail::DecodeBmp(bytes, limits);
    case Container::Tga:
      return detail::DecodeTga(bytes, limits);
    case Container::Jpeg:
      return detail::DecodeJpeg(bytes, limits);
    case Container::Dds:
      return detail::DecodeDds(bytes, limits);
    case Container::Unknown:
      break;
  }
  Fail(ImageErrc::Unrecognised, std::string("not a ") + ContainerName(hint) + " file");
}

namespace detail {

void CheckDimensions(std::uint32_t width, std::uint32_t height, const Limits& limits,
                     const char* format) {
  const std::string size = std::to_string(width) + "x" + std::to_string(height);
  if (width == 0 || height == 0) {
    Fail(ImageErrc::Malformed,
         std::string("the ") + format + " image has no pixels (" + size + ")");
  }
  // The product is taken in 64 bits, where two 32-bit sides always fit; in 32 bits 65536 x 65536
  // would wrap to 0 and pass. Both tests are needed, since two sides within maxSide can still
  // exceed maxPixels.
  if (width > limits.maxSide || height > limits.maxSide ||
      std::uint64_t{width} * height > limits.maxPixels) {
    Fail(ImageErrc::TooLarge, std::string("the ") + format + " image is too large to decode (" +
                                  size + "; the limit is " + std::to_string(limits.maxSide) +
                                  " a side and " + std::to_string(limits.maxPixels) + " pixels)");
  }
  // The RGBA buffer's size must fit in size_t, which matters on 32-bit systems only.
  if (std::uint64_t{width} * height > SIZE_MAX / 4) {
    Fail(ImageErrc::TooLarge,
         std::string("the ") + format + " image does not fit in memory (" + size + ")");
  }
}

Image BlankImage(std::uint32_t width, std::uint32_t height) {
  Image image;
  image.width = width;
  image.height = height;
  // Widening the first factor makes the whole product size_t: 3 x 2 pixels give 24 bytes. The
  // zeros are transparent black until a decoder writes over them.
  image.rgba.assign(std::size_t{width} * height * 4, 0);
  return image;
}

}  // namespace detail
}  // namespace zra::image
