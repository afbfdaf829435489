// The image library's side of adding pictures to archives: a PNG, or an image file,
// encoded in the format of the entry it replaces.
#include "zra/edit_pictures.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "zra/error.h"
#include "zra/format.h"
#include "zra/image.h"
#include "zra/text.h"

namespace zra {
namespace {

// A file's whole content, refused past `limit` before it is read.
Bytes ReadWholeFile(Env& env, const std::string& path, std::uint64_t limit) {
  auto file = env.OpenForRead(path);
  const std::int64_t length = file->Size();
  if (length < 0 || static_cast<std::uint64_t>(length) > limit) {
    throw Error(Errc::Image, path + ": too large to decode (" + std::to_string(length) +
                                 " bytes; the limit is " + std::to_string(limit) + ")");
  }
  Bytes bytes(static_cast<std::size_t>(length));
  if (!bytes.empty()) file->ReadAt(0, bytes.data(), bytes.size());
  return bytes;
}

image::Container ContainerOfEntry(const Entry& entry) {
  const image::Container byKind = image::ContainerFromKind(entry.kind);
  return byKind != image::Container::Unknown ? byKind : image::ContainerFromName(entry.storedName);
}

// A file that is to be encoded in the format of entry `index`: its picture is decoded
// (a PNG, or with `hint` an image file of the seven patterns) and encoded like the
// entry. A dry run reads only the headers. Gives the encoded content, empty for a dry
// run, and notes what was done.
Bytes EncodeForEntry(Env& env, const Reader& archive, std::size_t index, const std::string& path,
                     image::Container hint, bool dryRun, unsigned threads,
                     std::vector<std::string>& notes) {
  const Entry& entry = archive.entry(index);
  const std::string label = Cp1252ToUtf8(entry.storedName);
  const image::Limits limits;
  try {
    if (entry.size < 0 || static_cast<std::uint64_t>(entry.size) > limits.maxFileBytes) {
      throw image::ImageError(image::ImageErrc::TooLarge, "the entry is too large to decode");
    }
    const Bytes original = archive.ReadContent(index);
    const image::Container container = ContainerOfEntry(entry);
    const Bytes file = ReadWholeFile(env, path, limits.maxFileBytes);
    if (dryRun) {
      const image::Facts facts = image::Probe(original, container);
      if (facts.cubeMap || facts.volume) {
        throw image::ImageError(
            image::ImageErrc::Unsupported,
            facts.cubeMap ? "a cube map is not encoded" : "a volume texture is not encoded");
      }
      std::uint32_t width = 0;
      std::uint32_t height = 0;
      if (hint == image::Container::Unknown) {
        // The PNG's size from its header: width and height at bytes 16 and 20.
        if (file.size() < 24)
          throw image::ImageError(image::ImageErrc::Truncated, "not a PNG file");
        auto be32 = [&](std::size_t at) {
          return std::uint32_t{file[at]} << 24 | std::uint32_t{file[at + 1]} << 16 |
                 std::uint32_t{file[at + 2]} << 8 | std::uint32_t{file[at + 3]};
        };
        width = be32(16);
        height = be32(20);
      } else {
        const image::Facts own = image::Probe(file, hint);
        width = own.width;
        height = own.height;
      }
      std::string size = std::to_string(width) + "x" + std::to_string(height);
      if (width != facts.width || height != facts.height) {
        size += " (size changed from " + std::to_string(facts.width) + "x" +
                std::to_string(facts.height) + ")";
      }
      notes.push_back(label + ": would be encoded as " + facts.format + ", " + size + ", from " +
                      path);
      return {};
    }
    const image::Image picture = hint == image::Container::Unknown
                                     ? image::DecodePng(file, limits)
                                     : image::Decode(file, hint, limits);
    image::EncodeOptions encodeOptions;
    encodeOptions.threads = threads;
    image::Encoded encoded = image::EncodeLike(picture, original, container, encodeOptions, limits);
    notes.push_back(label + ": " + encoded.Summary() + ", from " + path);
    return std::move(encoded.bytes);
  } catch (const image::ImageError& error) {
    throw Error(Errc::Image,
                path + ": cannot encode it as " + label + ": " + error.what() + "; nothing added");
  } catch (const Error& error) {
    if (error.code() == Errc::Image) throw;
    throw Error(Errc::Image, path + ": " + error.what() + "; nothing added");
  }
}

// Notes a plain image file whose format differs from the image entry it replaces.
void NoteFormatChange(Env& env, const Reader& archive, std::size_t index, const std::string& path,
                      image::Container hint, std::vector<std::string>& notes) {
  const Entry& entry = archive.entry(index);
  const image::Container container = ContainerOfEntry(entry);
  if (container == image::Container::Unknown) return;
  try {
    // The headers lie in the first bytes; a MiB holds them for every format.
    constexpr std::uint64_t kHead = std::uint64_t{1} << 20;
    const image::Limits limits;
    if (entry.size < 0 || static_cast<std::uint64_t>(entry.size) > limits.maxFileBytes) return;
    const Bytes original = archive.ReadContent(index);
    auto file = env.OpenForRead(path);
    Bytes head(static_cast<std::size_t>(std::min<std::uint64_t>(
        static_cast<std::uint64_t>(std::max<std::int64_t>(file->Size(), 0)), kHead)));
    if (!head.empty()) file->ReadAt(0, head.data(), head.size());
    // What encoding keeps of each (a DXT1's 1-bit alpha told from the blocks in the
    // head, for a file longer than that).
    const std::string was = image::StoredLayout(original, container);
    const std::string now = image::StoredLayout(head, hint);
    if (was == now) return;
    notes.push_back(Cp1252ToUtf8(entry.storedName) + ": " + path + " is " + now +
                    ", the entry was " + was + " (--keep-format encodes it in the entry's format)");
  } catch (const image::ImageError&) {
    // Either is no image to compare: the file replaces the entry as any file does.
  } catch (const Error& error) {
    // A file that can't be read fails the run; a damaged entry is simply replaced.
    if (error.code() == Errc::File || error.code() == Errc::OutOfMemory) throw;
  }
}

class ImagePicturesImpl final : public Pictures {
 public:
  bool IsImageEntry(const Entry& entry) const override {
    return ContainerOfEntry(entry) != image::Container::Unknown;
  }
  bool IsImageName(const std::string& storedName) const override {
    return image::ContainerFromName(storedName) != image::Container::Unknown;
  }
  Bytes EncodeLike(Env& env, const Reader& archive, std::size_t index, const std::string& path,
                   bool png, bool dryRun, unsigned threads,
                   std::vector<std::string>& notes) const override {
    const image::Container hint =
        png ? image::Container::Unknown
            : image::ContainerFromName(UpperCaseAscii(archive.entry(index).storedName));
    return EncodeForEntry(env, archive, index, path, hint, dryRun, threads, notes);
  }
  void NoteFormatChange(Env& env, const Reader& archive, std::size_t index, const std::string& path,
                        std::vector<std::string>& notes) const override {
    const image::Container hint =
        image::ContainerFromName(UpperCaseAscii(archive.entry(index).storedName));
    zra::NoteFormatChange(env, archive, index, path, hint, notes);
  }
};

}  // namespace

std::shared_ptr<const Pictures> ImagePictures() {
  static const auto pictures = std::make_shared<const ImagePicturesImpl>();
  return pictures;
}

}  // namespace zra
