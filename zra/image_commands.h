// What the read commands take from the image side of zra: one entry's facts for info,
// and an image entry as PNG for extract --png.
#pragma once

#include <cstddef>
#include <string>

#include <nlohmann/json.hpp>

#include "commands.h"
#include "work_budget.h"
#include "zra/codec.h"
#include "zra/reader.h"
#ifdef ZRA_WITH_IMAGES
#include "zra/image.h"
#endif

namespace zra::cli {

// `info ARCHIVE NAME`: the entry's directory facts and, for an image, its format,
// width, height, mip count and alpha, as text or JSON. NoMatch when no entry has the
// name (case ignored); Failed, with a message, when its content or its image can't
// be read.
void EntryInfo(Context& context, const Reader& reader, const std::string& archive,
               const std::string& name, bool json);

#ifdef ZRA_WITH_IMAGES
// The facts of entry `index`'s image, from the first MiB of its content when its header
// lies there, else from the whole content within `budget` (none past the decoders' file
// limit is read). Throws image::ImageError, Error.
image::Facts EntryImageFacts(const Reader& reader, std::size_t index, WorkBudget& budget);

// An entry's whole content, with its share of a budget held for decoding it.
struct LoadedImage {
  WorkBudget::Hold hold;
  Bytes content;
};
// Entry `index`'s content for decoding, with the content, the payload it is inflated
// from and 16 bytes per pixel of the header's size held in `budget`; an image past the
// decoders' limits is refused from its header before the rest is read. Throws
// image::ImageError, Error.
LoadedImage LoadForDecoding(const Reader& reader, std::size_t index, WorkBudget& budget);
#endif

// The image facts of entry `index` as JSON, the object info and list --json print:
// format, width, height, depth, mip_count, alpha, cube_map, volume. Null for an entry
// that is not an image, or when they can't be read: `failure` then says why (empty for
// a build that can't decode images). Never throws.
nlohmann::ordered_json ImageFactsJson(const Reader& reader, std::size_t index, WorkBudget& budget,
                                      std::string& failure);

// An entry as --png writes it.
struct PngVersion {
  bool image = false;     // the entry is an image by its kind or its name's extension
  Bytes png;              // its PNG file; empty when not an image or not decoded
  std::string failure;    // an image not decoded: why
  WorkBudget::Hold hold;  // the PNG's share of the budget, until it is written
};
// Decodes within `budget`, shared by every job of the extraction. REQUIRES: index <
// entries. Never throws; a payload that can't be read gives an empty result, so that
// writing the entry as it is reports the read's own failure.
PngVersion EntryAsPng(const Reader& reader, std::size_t index, WorkBudget& budget);

}  // namespace zra::cli
