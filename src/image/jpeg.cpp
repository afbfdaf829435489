// JPEG (JFIF, Exif and plain): the marker segments are walked here to find the frame's
// size and to make sure the file runs to its end-of-image marker, since decoders fill a
// cut stream with grey and report success; libjpeg-turbo then decodes.
//
// libjpeg-turbo rather than stb_image: stb_image 2.27's entropy decoder shifts by
// out-of-range amounts on damaged data (undefined behaviour the fuzz target finds in
// seconds), while libjpeg-turbo is fuzzed continuously upstream.

#include <csetjmp>
#include <cstdio>  // jpeglib.h needs FILE and size_t first
#include <string>

#include <jpeglib.h>

#include "decoders.h"

namespace zra::image::detail {
namespace {

constexpr std::uint8_t kSoi = 0xD8;
constexpr std::uint8_t kEoi = 0xD9;
constexpr std::uint8_t kSos = 0xDA;
constexpr std::uint8_t kDht = 0xC4;

bool IsStandalone(std::uint8_t marker) {
  return marker == 0x01 || (marker >= 0xD0 && marker <= 0xD9);  // TEM, RSTn, SOI, EOI
}

// SOF0..SOF15 but DHT (C4), JPG (C8) and DAC (CC).
bool IsFrame(std::uint8_t marker) {
  return marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
}

struct Frame {
  std::uint8_t marker = 0;
  std::uint8_t precision = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t components = 0;
};

class MarkerWalk {
 public:
  explicit MarkerWalk(Bytes bytes) : bytes_(bytes) {}

  // Reads segments up to and including the frame header. Truncated when the file ends
  // first.
  Frame ReadFrame() {
    RequireBytes(bytes_, 2, "the JPEG file");
    at_ = 2;  // past SOI, which the signature check saw
    for (;;) {
      const std::uint8_t marker = NextMarker();
      if (IsFrame(marker)) return ReadFrameHeader(marker);
      if (marker == kSos) Fail(ImageErrc::Malformed, "the JPEG scan comes before its frame header");
      if (marker == kEoi) Fail(ImageErrc::Malformed, "the JPEG file ends before its frame header");
      SkipSegment(marker);
    }
  }

  // Walks the rest of the file to its end-of-image marker, over the entropy-coded data
  // of every scan. Truncated when the file ends first.
  void ReadToEnd() {
    for (;;) {
      const std::uint8_t marker = NextMarker();
      if (marker == kEoi) return;
      if (IsFrame(marker)) Fail(ImageErrc::Malformed, "the JPEG file has a second frame");
      SkipSegment(marker);
      if (marker == kSos) SkipEntropyData();
    }
  }

 private:
  // The next marker's code; fill bytes (FF) before it are allowed.
  std::uint8_t NextMarker() {
    if (at_ >= bytes_.size()) Cut();
    if (bytes_[at_] != 0xFF)
      Fail(ImageErrc::Malformed, "the JPEG data has no marker where one is due");
    while (at_ < bytes_.size() && bytes_[at_] == 0xFF)
      ++at_;
    if (at_ >= bytes_.size()) Cut();
    const std::uint8_t marker = bytes_[at_++];
    if (marker == 0x00 || marker == kSoi) {
      Fail(ImageErrc::Malformed, "the JPEG data has a misplaced marker");
    }
    return marker;
  }

  void SkipSegment(std::uint8_t marker) {
    if (IsStandalone(marker)) return;
    if (bytes_.size() - at_ < 2) Cut();
    const std::uint16_t length = Be16(bytes_, at_);
    if (length < 2) Fail(ImageErrc::Malformed, "a JPEG segment has an invalid length");
    if (bytes_.size() - at_ < length) Cut();
    if (marker == kDht) CheckHuffmanTables(bytes_.subspan(at_ + 2, length - 2u));
    at_ += length;
  }

  // Malformed unless the segment is whole tables of at most 256 codes each. Checked in
  // the walk over the markers, so that probing an image (info, the gallery) refuses such
  // a table too, not only decoding it.
  static void CheckHuffmanTables(Bytes segment) {
    std::size_t at = 0;
    while (at < segment.size()) {
      if (segment.size() - at < 17) {
        Fail(ImageErrc::Malformed, "a JPEG Huffman table is cut short inside its segment");
      }
      std::size_t codes = 0;
      for (std::size_t i = 1; i <= 16; ++i)
        codes += segment[at + i];
      if (codes > 256) {
        Fail(ImageErrc::Malformed,
             "a JPEG Huffman table has " + std::to_string(codes) + " codes; 256 is the most");
      }
      at += 17;
      if (segment.size() - at < codes) {
        Fail(ImageErrc::Malformed, "a JPEG Huffman table is cut short inside its segment");
      }
      at += codes;
    }
  }

  // Past a scan's coded data: up to the next marker that is not a stuffed zero, a
  // restart or a fill byte.
  void SkipEntropyData() {
    for (;;) {
      while (at_ < bytes_.size() && bytes_[at_] != 0xFF)
        ++at_;
      if (bytes_.size() - at_ < 2) Cut();
      const std::uint8_t next = bytes_[at_ + 1];
      if (next == 0x00 || (next >= 0xD0 && next <= 0xD7)) {
        at_ += 2;
      } else if (next == 0xFF) {
        ++at_;
      } else {
        return;
      }
    }
  }

  Frame ReadFrameHeader(std::uint8_t marker) {
    if (bytes_.size() - at_ < 8) Cut();
    const std::uint16_t length = Be16(bytes_, at_);
    Frame f;
    f.marker = marker;
    f.precision = bytes_[at_ + 2];
    f.height = Be16(bytes_, at_ + 3);
    f.width = Be16(bytes_, at_ + 5);
    f.components = bytes_[at_ + 7];
    if (length < 8 || length != 8 + 3 * f.components) {
      Fail(ImageErrc::Malformed, "the JPEG frame header has an invalid length");
    }
    SkipSegment(marker);
    return f;
  }

  [[noreturn]] void Cut() const {
    Fail(ImageErrc::Truncated,
         "the JPEG file is cut short after " + std::to_string(bytes_.size()) + " bytes");
  }

  Bytes bytes_;
  std::size_t at_ = 0;
};

// The most scans a file may have, and the most work they may do: a progressive file's
// scans may each revisit every block, so a small hostile file could cost minutes.
// libjpeg's own progressive script passes over each block about five times; a scan per
// coefficient position, 64 times.
constexpr int kMaxScans = 500;
constexpr std::uint64_t kMaxBlockPasses = 64;

// One decoding by libjpeg-turbo, its failures turned into a message. libjpeg reports
// them by calling error_exit, which must not return; it jumps back to Run, so nothing
// between the setjmp and the jump may need a destructor.
struct Decoder {
  jpeg_error_mgr errors{};
  std::jmp_buf jump{};
  char message[JMSG_LENGTH_MAX] = {};

  static void OnError(j_common_ptr info) {
    auto* self = static_cast<Decoder*>(info->client_data);
    (*info->err->format_message)(info, self->message);
    std::longjmp(self->jump, 1);
  }
  // A warning (level -1) is corrupt data that libjpeg would paper over, often by going
  // on with every block of a scan: it fails the decoding. Trace messages are ignored;
  // the library prints nothing.
  static void OnMessage(j_common_ptr info, int level) {
    if (level < 0) OnError(info);
  }
  // `why` with %lld for `number`; no string is built, as nothing here may be destroyed.
  [[noreturn]] void Refuse(const char* why, long long number = 0) {
    std::snprintf(message, sizeof message, why, number);
    std::longjmp(jump, 1);
  }

  // The blocks of every component, and those one row of the current scan's MCUs covers.
  static std::uint64_t ImageBlocks(const jpeg_decompress_struct& info) {
    std::uint64_t blocks = 0;
    for (int c = 0; c < info.num_components; ++c) {
      blocks +=
          std::uint64_t{info.comp_info[c].width_in_blocks} * info.comp_info[c].height_in_blocks;
    }
    return blocks;
  }
  static std::uint64_t RowBlocks(const jpeg_decompress_struct& info) {
    std::uint64_t blocks = 0;
    for (int c = 0; c < info.comps_in_scan; ++c) {
      const jpeg_component_info& component = *info.cur_comp_info[c];
      blocks += std::uint64_t{component.width_in_blocks} * component.v_samp_factor;
    }
    return blocks;
  }

  // Reads every scan of a multi-scan file into libjpeg's coefficients, counting the
  // blocks each row of each scan goes over; refuses the file past kMaxScans scans or
  // kMaxBlockPasses passes over its blocks.
  void ConsumeScans(jpeg_decompress_struct& info) {
    const std::uint64_t allowed = ImageBlocks(info) * kMaxBlockPasses;
    std::uint64_t blocks = 0;
    for (;;) {
      const int status = jpeg_consume_input(&info);
      if (status == JPEG_REACHED_EOI) return;
      if (status == JPEG_SUSPENDED) Refuse("its data ends early");
      if (info.input_scan_number > kMaxScans) {
        Refuse("more than %lld scans", kMaxScans);
      }
      if (status == JPEG_ROW_COMPLETED) {
        blocks += RowBlocks(info);
        if (blocks > allowed) {
          Refuse("its scans pass over its blocks more than %lld times", kMaxBlockPasses);
        }
      }
    }
  }

  // Decodes `bytes` into `image`, reserved at the frame's size; four components are
  // Adobe's inverted CMYK (or YCCK, which libjpeg turns into it). False with `message`.
  bool Run(Bytes bytes, Image& image, bool cmyk) {
    jpeg_decompress_struct info{};
    info.err = jpeg_std_error(&errors);
    errors.error_exit = OnError;
    errors.emit_message = OnMessage;
    info.client_data = this;
    if (setjmp(jump) != 0) {
      jpeg_destroy_decompress(&info);
      return false;
    }
    jpeg_create_decompress(&info);
    // Past what the pixel limits need, libjpeg fails rather than allocating.
    info.mem->max_memory_to_use = 1L << 30;
    jpeg_mem_src(&info, bytes.data(), static_cast<unsigned long>(bytes.size()));
    jpeg_read_header(&info, TRUE);
    info.out_color_space = cmyk ? JCS_CMYK : JCS_EXT_RGBA;
    // A file of several scans is read whole first, in buffered-image mode, so that the
    // work of its scans can be counted before any is output.
    const bool scans = jpeg_has_multiple_scans(&info) != FALSE;
    info.buffered_image = scans ? TRUE : FALSE;
    jpeg_start_decompress(&info);
    if (info.output_width != image.width || info.output_height != image.height ||
        info.output_components != 4) {
      std::snprintf(message, sizeof message, "its frame does not match its header");
      jpeg_destroy_decompress(&info);
      return false;
    }
    if (scans) {
      ConsumeScans(info);
      jpeg_start_output(&info, info.input_scan_number);
    }
    while (info.output_scanline < info.output_height) {
      JSAMPROW row = image.rgba.data() + std::size_t{info.output_scanline} * image.width * 4;
      jpeg_read_scanlines(&info, &row, 1);
    }
    if (scans) jpeg_finish_output(&info);
    jpeg_finish_decompress(&info);
    jpeg_destroy_decompress(&info);
    if (cmyk) {
      for (std::size_t i = 0; i < image.rgba.size(); i += 4) {
        std::uint8_t* p = &image.rgba[i];
        const unsigned k = p[3];
        for (int c = 0; c < 3; ++c)
          p[c] = static_cast<std::uint8_t>((p[c] * k + 127) / 255);
        p[3] = 255;
      }
    }
    return true;
  }
};

Facts FactsOf(const Frame& f) {
  Facts facts;
  facts.format = "JPEG";
  facts.width = f.width;
  facts.height = f.height;
  return facts;
}

}  // namespace

Facts ProbeJpeg(Bytes bytes) {
  return FactsOf(MarkerWalk(bytes).ReadFrame());
}

Image DecodeJpeg(Bytes bytes, const Limits& limits) {
  MarkerWalk walk(bytes);
  const Frame f = walk.ReadFrame();
  // Baseline, extended and progressive Huffman-coded frames are decoded.
  if (f.marker > 0xC2) {
    Fail(ImageErrc::Unsupported, "JPEG frame type " + std::to_string(f.marker - 0xC0) +
                                     " (lossless, hierarchical or arithmetic) is not decoded");
  }
  if (f.precision != 8) {
    Fail(ImageErrc::Unsupported,
         "JPEG samples of " + std::to_string(f.precision) + " bits are not decoded");
  }
  if (f.components != 1 && f.components != 3 && f.components != 4) {
    Fail(ImageErrc::Unsupported,
         "JPEG with " + std::to_string(f.components) + " components is not decoded");
  }
  if (f.height == 0) {
    Fail(ImageErrc::Unsupported, "JPEG with its height in a DNL segment is not decoded");
  }
  // Every 8×8 block of the largest component costs a Huffman code of at least one bit,
  // so a file shorter than this cannot hold the frame it describes.
  const std::uint64_t blocks = ((std::uint64_t{f.width} + 7) / 8) * ((f.height + 7) / 8);
  RequireBytes(bytes, blocks / 8, "the JPEG file");
  walk.ReadToEnd();
  CheckDimensions(f.width, f.height, limits, "JPEG");
  Image image = BlankImage(f.width, f.height);
  Decoder decoder;
  if (!decoder.Run(bytes, image, f.components == 4)) {
    Fail(ImageErrc::Malformed, std::string("the JPEG data is invalid: ") + decoder.message);
  }
  return image;
}

}  // namespace zra::image::detail
