// PNG output with stb_image_write, compiled here once, its deflate replaced by zlib's,
// which packs tighter and faster. Its functions are static to this file.

#include <zlib.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include "decoders.h"

namespace {

// stb_image_write's compressor hook: a zlib stream of `data` in a buffer from malloc
// (stb frees it with free), or null.
unsigned char* CompressWithZlib(unsigned char* data, int length, int* outLength, int quality) {
  uLongf size = compressBound(static_cast<uLong>(length));
  auto* out = static_cast<unsigned char*>(std::malloc(size));
  if (out == nullptr) return nullptr;
  const int level = quality < 0 ? Z_DEFAULT_COMPRESSION : quality > 9 ? 9 : quality;
  if (compress2(out, &size, data, static_cast<uLong>(length), level) != Z_OK ||
      size > static_cast<uLongf>(INT_MAX)) {
    std::free(out);
    return nullptr;
  }
  *outLength = static_cast<int>(size);
  return out;
}

}  // namespace

#define STB_IMAGE_WRITE_IMPLEMENTATION
#define STB_IMAGE_WRITE_STATIC
#define STBI_WRITE_NO_STDIO
#define STBIW_ZLIB_COMPRESS CompressWithZlib
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-function"
#endif
#include <stb_image_write.h>
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

namespace zra::image {

std::vector<std::uint8_t> EncodePng(const Image& image) {
  if (image.width == 0 || image.height == 0 ||
      image.rgba.size() != std::size_t{image.width} * image.height * 4) {
    detail::Fail(ImageErrc::BadArgument, "the image to write as PNG is empty or inconsistent");
  }
  // stb_image_write keeps the filtered rows, a byte more than the pixels each, in an int.
  if ((std::uint64_t{image.width} * 4 + 1) * image.height > INT_MAX) {
    detail::Fail(ImageErrc::TooLarge, "the image is too large to write as PNG");
  }
  std::vector<std::uint8_t> png;
  const auto append = [](void* context, void* data, int size) {
    auto* out = static_cast<std::vector<std::uint8_t>*>(context);
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    out->insert(out->end(), bytes, bytes + size);
  };
  if (stbi_write_png_to_func(append, &png, static_cast<int>(image.width),
                             static_cast<int>(image.height), 4, image.rgba.data(),
                             static_cast<int>(image.width * 4)) == 0) {
    detail::Fail(ImageErrc::TooLarge, "the PNG could not be written: out of memory");
  }
  return png;
}

}  // namespace zra::image
