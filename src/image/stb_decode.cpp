// stb_image, compiled here once with BMP and Targa alone, no file access and no
// failure strings (stb keeps those in a per-thread global; our callers' headers checks
// give the messages). Its functions are static to this file.

#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include "decoders.h"

#define STB_IMAGE_IMPLEMENTATION
#define STB_IMAGE_STATIC
#define STBI_ONLY_BMP
#define STBI_ONLY_TGA
#define STBI_NO_STDIO
#define STBI_NO_LINEAR
#define STBI_NO_HDR
#define STBI_NO_FAILURE_STRINGS
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-function"
#endif
#include <stb_image.h>
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

namespace zra::image::detail {

Image DecodeWithStb(Bytes bytes, std::uint32_t width, std::uint32_t height, const char* format) {
  if (bytes.size() > static_cast<std::size_t>(INT_MAX)) {
    Fail(ImageErrc::TooLarge, std::string("the ") + format + " file is too large to decode");
  }
  int x = 0;
  int y = 0;
  int channels = 0;
  stbi_uc* pixels =
      stbi_load_from_memory(bytes.data(), static_cast<int>(bytes.size()), &x, &y, &channels, 4);
  if (pixels == nullptr) {
    Fail(ImageErrc::Malformed, std::string("the ") + format + " data is invalid");
  }
  struct Release {
    stbi_uc* p;
    ~Release() { stbi_image_free(p); }
  } release{pixels};
  if (static_cast<std::uint32_t>(x) != width || static_cast<std::uint32_t>(y) != height) {
    Fail(ImageErrc::Malformed, std::string("the ") + format + " data does not match its header");
  }
  Image image;
  image.width = width;
  image.height = height;
  image.rgba.assign(pixels, pixels + std::size_t{width} * height * 4);
  return image;
}

}  // namespace zra::image::detail
