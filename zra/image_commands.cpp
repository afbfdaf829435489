// The commands that show images: thumbs, and the image parts of info and extract --png.
// Builds without the image library (a cross build lacking stb or libsquish) keep the
// commands and say that they cannot decode.
#include "image_commands.h"

#include <algorithm>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "output.h"
#include "system_names.h"
#include "zra/error.h"
#include "zra/format.h"
#include "zra/in_order.h"
#include "zra/pattern.h"
#include "zra/text.h"
#ifdef ZRA_WITH_IMAGES
#include "zra/image.h"
#endif

namespace zra::cli {
namespace {

using Json = nlohmann::ordered_json;

#ifndef ZRA_WITH_IMAGES
constexpr const char* kNoImages = "this build of zra cannot decode images";
#endif

#ifdef ZRA_WITH_IMAGES
using image::Container;

// Which image format an entry holds, by the kind the packer gave it, else by its name;
// Unknown for the other kinds. The bytes' own signature still decides in the decoder.
Container ContainerOf(const Entry& entry) {
  const Container byKind = image::ContainerFromKind(entry.kind);
  return byKind != Container::Unknown ? byKind : image::ContainerFromName(entry.storedName);
}
bool IsImage(const Entry& entry) {
  return ContainerOf(entry) != Container::Unknown;
}
#else
// The kinds the packer gives BMP, TGA, JPEG and DDS files.
bool IsImage(const Entry& entry) {
  for (FileKind kind : {FileKind::Bmp, FileKind::Tga, FileKind::Jpg, FileKind::Dds}) {
    if (entry.kind == static_cast<std::int32_t>(kind)) return true;
  }
  return false;
}
#endif

std::string KindWithCode(std::int32_t kind) {
  const std::string_view label = KindLabel(kind);
  return label.empty() ? std::to_string(kind)
                       : std::string(label) + " (" + std::to_string(kind) + ")";
}

// --- thumbs -----------------------------------------------------------------------

struct ThumbsOptions {
  std::string archive;
  std::vector<std::string> patterns;
  std::vector<std::string> excludes;
  std::string output;
  std::uint32_t size = 128;
  std::uint32_t columns = 0;
  std::string labels = "full";
};

#ifdef ZRA_WITH_IMAGES
// Image headers are looked for in this much of the content at most: a hostile entry
// may inflate to gigabytes, and every header decoded lies well within it.
constexpr std::size_t kProbeBytes = std::size_t{1} << 20;

// What decoding holds per pixel besides the content: the decoder's buffer and the RGBA
// image (stb_image's copy and ours, or libjpeg's coefficients of a progressive file and
// the image), then a PNG's filtered rows and its stream.
constexpr std::uint64_t kBytesPerPixel = 16;

// Thrown by the sink that gathers a prefix, to stop inflating once it has enough.
struct PrefixFull {};

// An entry's image as far as the first bytes of its content tell it.
struct Probed {
  Bytes prefix;
  bool whole = false;                 // the content ended within the prefix, checked whole
  std::optional<image::Facts> facts;  // unset: the prefix can't tell
  std::exception_ptr unsure;          // then what probing the prefix raised
};

// Probes the first kProbeBytes of the content, inflating no more. The facts stay unset
// when the header reaches past those bytes, or when only the file's end could tell its
// format (a Targa footer). Throws ImageError for an image those bytes show to be bad,
// Error when they can't be read.
Probed ProbePrefix(const Reader& reader, std::size_t index) {
  Probed probed;
  const Entry& entry = reader.entry(index);
  // A long stored payload is its content unless it starts as a zlib stream would (then
  // readers may inflate it): its first bytes are read from the file, not all of it.
  if (entry.stored() && entry.inside && entry.size > static_cast<std::int64_t>(kProbeBytes)) {
    Bytes head(kProbeBytes);
    reader.file().ReadAt(entry.position, head.data(), head.size());
    const bool mayBeStream =
        (head[0] & 0x0F) == 8 && (head[0] >> 4) <= 7 && ((head[0] << 8) | head[1]) % 31 == 0;
    if (!mayBeStream) probed.prefix = std::move(head);
  }
  if (probed.prefix.empty()) {
    try {
      reader.ReadContent(index, [&](const std::uint8_t* data, std::size_t length) {
        const std::size_t room = kProbeBytes - probed.prefix.size();
        probed.prefix.insert(probed.prefix.end(), data, data + std::min(length, room));
        if (length > room) throw PrefixFull{};
      });
      probed.whole = true;
    } catch (const PrefixFull&) {
    }
  }
  try {
    probed.facts = image::Probe(probed.prefix, ContainerOf(reader.entry(index)));
  } catch (const image::ImageError& e) {
    if (probed.whole ||
        (e.code() != image::ImageErrc::Truncated && e.code() != image::ImageErrc::Unrecognised)) {
      throw;
    }
    probed.unsure = std::current_exception();
  }
  return probed;
}

// TooLarge, before any of it is read, for content longer than the decoders take.
void CheckContentSize(const Entry& entry) {
  const image::Limits limits;
  if (entry.size > 0 && static_cast<std::uint64_t>(entry.size) > limits.maxFileBytes) {
    throw image::ImageError(image::ImageErrc::TooLarge,
                            "the file is too large to decode (" + std::to_string(entry.size) +
                                " bytes; the limit is " + std::to_string(limits.maxFileBytes) +
                                ")");
  }
}

// The entry's whole content, with its share of `budget` held for decoding it: the
// content, the payload it is inflated from, and the pixels the header gives (the most
// the limits allow when the prefix could not tell). An image past the limits is refused
// from its header alone. Throws ImageError, Error.
LoadedImage LoadWhole(const Reader& reader, std::size_t index, Probed&& probed,
                      WorkBudget& budget) {
  const Entry& entry = reader.entry(index);
  CheckContentSize(entry);
  const image::Limits limits;
  std::uint64_t pixels = limits.maxPixels;
  if (probed.facts) {
    image::CheckLimits(*probed.facts, limits);
    pixels = std::uint64_t{probed.facts->width} * probed.facts->height;
  }
  LoadedImage loaded;
  loaded.hold = budget.Acquire(static_cast<std::uint64_t>(std::max(entry.size, 0)) +
                               static_cast<std::uint64_t>(std::max(entry.packedSize, 0)) +
                               pixels * kBytesPerPixel);
  loaded.content = probed.whole ? std::move(probed.prefix) : reader.ReadContent(index);
  return loaded;
}

}  // namespace

LoadedImage LoadForDecoding(const Reader& reader, std::size_t index, WorkBudget& budget) {
  return LoadWhole(reader, index, ProbePrefix(reader, index), budget);
}

namespace {

struct Thumb {
  image::Image picture;  // empty when not decoded
  std::string failure;
};

Thumb MakeThumb(const Reader& reader, std::size_t index, std::uint32_t size, WorkBudget& budget) {
  Thumb thumb;
  try {
    LoadedImage loaded = LoadForDecoding(reader, index, budget);
    const image::Image decoded = image::Decode(loaded.content, ContainerOf(reader.entry(index)));
    Bytes().swap(loaded.content);
    thumb.picture = image::Thumbnail(decoded, size);
  } catch (const image::ImageError& e) {
    thumb.failure = e.what();
  } catch (const Error& e) {
    thumb.failure = Reason(e);
  } catch (const std::bad_alloc&) {
    thumb.failure = "out of memory";
  }
  return thumb;
}

// The file at `path`, complete under a temporary name beside it and then renamed into
// place, synced as an archive is, so that a failed run or a power cut leaves no part of
// a sheet; "-" is standard output. A link there is followed and kept; a FIFO or a
// device there is written into, since a PNG is written in order. Never `archive`,
// whatever the names.
void WriteWhole(Context& context, const std::string& path, const FileIdentity& archive,
                const Bytes& bytes) {
  if (path == "-") {
    WriteOut(context, bytes.data(), bytes.size());
    return;
  }
  Env& env = *context.env;
  std::string tempPath;
  try {
    const WriteTarget target = env.ResolveWriteTarget(path);
    // Looked at again now the sheet is made: the name may have come to reach the
    // archive, through a link or a hard link, while it was drawn.
    if (NamesFile(env, target.path, archive)) {
      throw Failure(Exit::Usage, path + ": would replace the archive itself");
    }
    if (target.special) {
      std::unique_ptr<WritableFile> file = env.OpenSpecial(target.path);
      file->Append(bytes.data(), bytes.size());
      file->Close();
      return;
    }
    std::unique_ptr<WritableFile> file = env.CreateTemporary(target.path, tempPath);
    try {
      file->Append(bytes.data(), bytes.size());
      file->Sync();
      file->Close();
      file.reset();
      env.Rename(tempPath, target.path);
    } catch (...) {
      file.reset();
      env.Remove(tempPath);
      throw;
    }
  } catch (const Error& e) {
    throw Failure(Exit::Failed, "cannot write " + path + ": " + Reason(e));
  }
}
#endif

void Thumbs(Context& context, const ThumbsOptions& options) {
#ifndef ZRA_WITH_IMAGES
  (void)context;
  (void)options;
  throw Failure(Exit::Usage, kNoImages);
#else
  Reader reader = OpenArchive(context, options.archive);
  // By the file, not its path: a link, a hard link or a linked folder reaches it too.
  if (options.output != "-" && NamesFile(*context.env, options.output, reader.file().Identity())) {
    throw Failure(Exit::Usage, options.output + ": would replace the archive itself");
  }
  const std::vector<Entry>& entries = reader.entries();
  const Selection selection(options.patterns, options.excludes);
  std::vector<std::size_t> chosen;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (IsImage(entries[i]) && selection.Selects(entries[i].storedName)) chosen.push_back(i);
  }
  if (chosen.empty()) {
    throw Failure(Exit::NoMatch,
                  options.archive + (selection.empty() ? ": holds no images"
                                                       : ": no image entry matches the patterns"));
  }

  const image::SheetLabels labels = options.labels == "none"    ? image::SheetLabels::None
                                    : options.labels == "short" ? image::SheetLabels::Short
                                                                : image::SheetLabels::Full;
  std::vector<std::string> names;
  names.reserve(chosen.size());
  for (std::size_t i : chosen)
    names.push_back(entries[i].name());

  // Before any decoding: a sheet past the limits would be refused only at the end.
  const std::string tooLarge = "; choose fewer entries or a smaller --size";
  try {
    image::ContactSheetSize(names, options.size, options.columns, {}, labels);
  } catch (const image::ImageError& e) {
    throw Failure(Exit::Usage, e.what() + tooLarge);
  }

  std::uint64_t totalBytes = 0;
  for (std::size_t i : chosen)
    totalBytes += static_cast<std::uint64_t>(std::max(entries[i].size, 0));
  std::vector<image::SheetEntry> sheet;
  sheet.reserve(chosen.size());
  WorkBudget budget(context.decodeBudget);
  {
    Progress progress(context, "thumbs", chosen.size(), totalBytes);
    RunInOrder<Thumb>(
        chosen.size(), Threads(context),
        [&](std::size_t k) { return MakeThumb(reader, chosen[k], options.size, budget); },
        [&](std::size_t k, Thumb&& thumb) {
          const std::size_t index = chosen[k];
          const Entry& entry = entries[index];
          progress.Advance(1, static_cast<std::uint64_t>(std::max(entry.size, 0)));
          if (!thumb.failure.empty()) {
            // Its cell stays, named and empty, so the sheet still shows what is there.
            Message(context, EntryLabel(entry, index) + ": no thumbnail: " + thumb.failure);
            context.Report(Exit::Failed);
          }
          sheet.push_back({entry.name(), std::move(thumb.picture)});
        });
  }
  Bytes png;
  try {
    png = image::EncodePng(image::ContactSheet(sheet, options.size, options.columns, {}, labels),
                           Threads(context));
  } catch (const image::ImageError& e) {
    throw Failure(Exit::Usage, e.what() + tooLarge);
  }
  WriteWhole(context, options.output, reader.file().Identity(), png);
#endif
}

}  // namespace

// --- info ARCHIVE NAME ------------------------------------------------------------

#ifdef ZRA_WITH_IMAGES
image::Facts EntryImageFacts(const Reader& reader, std::size_t index, WorkBudget& budget) {
  Probed probed = ProbePrefix(reader, index);
  if (probed.facts) return *probed.facts;
  // Only the whole file tells; one that long is not read.
  const Entry& entry = reader.entry(index);
  if (entry.size > 0 && static_cast<std::uint64_t>(entry.size) > image::Limits{}.maxFileBytes) {
    std::rethrow_exception(probed.unsure);
  }
  const LoadedImage loaded = LoadWhole(reader, index, std::move(probed), budget);
  return image::Probe(loaded.content, ContainerOf(entry));
}
#endif

Json ImageFactsJson(const Reader& reader, std::size_t index, WorkBudget& budget,
                    std::string& failure) {
#ifdef ZRA_WITH_IMAGES
  if (ContainerOf(reader.entry(index)) == Container::Unknown) return nullptr;
  try {
    const image::Facts f = EntryImageFacts(reader, index, budget);
    return Json{{"format", f.format},    {"width", f.width},        {"height", f.height},
                {"depth", f.depth},      {"mip_count", f.mipCount}, {"alpha", f.hasAlpha},
                {"cube_map", f.cubeMap}, {"volume", f.volume}};
  } catch (const image::ImageError& e) {
    failure = e.what();
  } catch (const Error& e) {
    failure = Reason(e);
  } catch (const std::bad_alloc&) {
    failure = "out of memory";
  }
#else
  (void)reader;
  (void)index;
  (void)budget;
  (void)failure;
#endif
  return nullptr;
}

void EntryInfo(Context& context, const Reader& reader, const std::string& archive,
               const std::string& name, bool json) {
  const std::string wanted = Utf8ToCp1252(name);
  const std::optional<std::size_t> found = reader.Find(wanted);
  if (!found) throw Failure(Exit::NoMatch, archive + ": no entry named " + QuotedName(wanted));
  const std::size_t index = *found;
  const Entry& entry = reader.entry(index);

  std::string failure;
  Json facts;
  {
    WorkBudget budget(context.decodeBudget);
    facts = ImageFactsJson(reader, index, budget, failure);
  }

  if (json) {
    Json out{{"index", index},
             {"name", entry.name()},
             {"kind", entry.kind},
             {"label", KindLabel(entry.kind)},
             {"offset", entry.offset},
             {"size", entry.size},
             {"packed_size", entry.packedSize},
             {"stored", entry.stored()},
             {"image", facts}};
    if (!failure.empty()) out["image_error"] = failure;
    PrintJson(context, out);
  } else {
    std::string text;
    auto line = [&text](const char* label, const std::string& value) {
      char head[32];
      std::snprintf(head, sizeof head, "%-13s", label);
      text += head;
      text += value;
      text += '\n';
    };
    line("name:", ShownName(context, entry.storedName));
    line("entry:", std::to_string(index));
    line("kind:", KindWithCode(entry.kind));
    line("size:", std::to_string(entry.size));
    line("packed size:", std::to_string(entry.packedSize) + (entry.stored() ? ", stored" : ""));
    line("offset:", std::to_string(entry.offset));
    if (facts.is_object()) {
      line("format:", facts["format"].get<std::string>());
      line("width:", std::to_string(facts["width"].get<std::uint32_t>()));
      line("height:", std::to_string(facts["height"].get<std::uint32_t>()));
      if (facts["volume"].get<bool>()) {
        line("depth:", std::to_string(facts["depth"].get<std::uint32_t>()));
      }
      line("mip levels:", std::to_string(facts["mip_count"].get<std::uint32_t>()));
      line("alpha:", facts["alpha"].get<bool>() ? "yes" : "no");
      if (facts["cube_map"].get<bool>()) line("layout:", "cube map");
      if (facts["volume"].get<bool>()) line("layout:", "volume");
    }
    WriteOut(context, text);
  }
  if (!failure.empty()) {
    Message(context, EntryLabel(entry, index) + ": " + failure);
    context.Report(Exit::Failed);
  }
}

// --- extract --png ----------------------------------------------------------------

PngVersion EntryAsPng(const Reader& reader, std::size_t index, WorkBudget& budget) {
  PngVersion version;
  const Entry& entry = reader.entry(index);
  version.image = IsImage(entry);
  if (!version.image) return version;
#ifndef ZRA_WITH_IMAGES
  (void)budget;
  version.failure = kNoImages;
#else
  try {
    LoadedImage loaded;
    try {
      loaded = LoadForDecoding(reader, index, budget);
    } catch (const Error&) {
      return version;
    }
    image::Image decoded = image::Decode(loaded.content, ContainerOf(entry));
    // A format that stores alpha keeps its channel in the PNG even when all of it is
    // opaque, so that adding the picture back encodes the entry's own format.
    const bool alpha = image::StoresAlpha(loaded.content, ContainerOf(entry));
    Bytes().swap(loaded.content);
    version.png = image::EncodePng(decoded, 1, alpha);
    version.hold = std::move(loaded.hold);
  } catch (const image::ImageError& e) {
    version.failure = e.what();
  } catch (const std::bad_alloc&) {
    version.failure = "out of memory";
  }
#endif
  return version;
}

void AddImageCommands(CLI::App& app, Context& context) {
  auto options = std::make_shared<ThumbsOptions>();
  CLI::App* sub = app.add_subcommand(
      "thumbs", "Write a contact sheet: every image entry, or those matching, named under it");
  sub->add_option("ARCHIVE", options->archive, "The archive")->required();
  AddSelectionOptions(*sub, options->patterns, options->excludes);
  sub->add_option("-o,--output", options->output, "The sheet's PNG file; - for standard output")
      ->type_name("SHEET.png")
      ->required();
  sub->add_option("--size", options->size, "Thumbnails fit in N x N pixels (default 128)")
      ->type_name("N")
      ->check(CLI::Range(16, 1024));
  sub->add_option("--columns", options->columns, "N thumbnails a row (default: about square)")
      ->type_name("N")
      ->check(CLI::Range(1, 1000));
  sub->add_option("--labels", options->labels,
                  "Names under the cells: full (wrapped, default), short (one line), none")
      ->type_name("full|short|none")
      ->check(CLI::IsMember({"full", "short", "none"}));
  sub->callback([&context, options] { Thumbs(context, *options); });
}

}  // namespace zra::cli
