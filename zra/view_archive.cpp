// The gallery's archive side: what the page is told of the archive and its entries,
// the previews and their cache, and the downloads, each from one ArchiveView.
#include <algorithm>
#include <charconv>
#include <cstdio>
#include <random>
#include <system_error>
#include <utility>

#include "image_commands.h"
#include "output.h"
#include "view_state.h"
#include "zra/error.h"
#include "zra/format.h"
#include "zra/names.h"
#include "zra/pattern.h"
#include "zra/text.h"

namespace zra::cli {

using view::Headers;
using view::RouteError;

namespace {

// A filter is matched against every name for each of its words: a few words are all a
// person types, and the query as a whole stays short.
constexpr std::size_t kMaxFilterWords = 32;
constexpr std::size_t kMaxPageLimit = 1000;
constexpr std::size_t kDefaultPageLimit = 100;
// Downloads up to this size are read and checked whole before the first byte is sent,
// so a damaged entry gets an error status; larger ones are streamed, and a failure
// part way cuts the connection, which the browser shows as a failed download.
constexpr std::int64_t kMaxWholeDownload = std::int64_t{32} << 20;

// The words of a filter, case folded, sorted, each once. Throws RouteError past
// kMaxFilterWords.
std::vector<std::string> FilterWords(const std::string& filterText) {
  std::vector<std::string> words;
  for (std::size_t start = 0; start < filterText.size();) {
    // With no space left, find gives npos and min turns it into the end of the text. Two spaces in
    // a row give end == start, so no empty word is kept.
    const std::size_t end = std::min(filterText.find(' ', start), filterText.size());
    if (end > start)
      words.push_back(FoldedUtf8(std::string_view(filterText).substr(start, end - start)));
    start = end + 1;
  }
  // Sorting brings equal words together for unique, and makes "b a" and "a b" the same question to
  // Matches, which builds its key from the words in order. The limit is checked after this, so
  // repeated words do not count towards it.
  std::sort(words.begin(), words.end());
  words.erase(std::unique(words.begin(), words.end()), words.end());
  if (words.size() > kMaxFilterWords) {
    throw RouteError{
        400, "filter too long: at most " + std::to_string(kMaxFilterWords) + " different words"};
  }
  return words;
}

}  // namespace

namespace view {

std::string KindText(std::int32_t kind) {
  const std::string_view label = KindLabel(kind);
  return label.empty() ? std::to_string(kind) : std::string(label);
}

}  // namespace view

// The caller gets its own share of the view, so a request keeps its archive, lists and generation
// consistent to its end even when Show puts another in place meanwhile.
std::shared_ptr<const view::ArchiveView> GalleryServer::State::Current() const {
  const std::lock_guard lock(viewMutex);
  return view;
}

// Everything slow is built before viewMutex is taken. The new view is then published whole, and
// only after that are the previews, the work ahead and the kept matches of the view before it
// dropped.
void GalleryServer::State::Show(std::shared_ptr<const Reader> reader) {
  auto shown = std::make_shared<ArchiveView>();
  const std::vector<Entry>& entries = reader->entries();
  shown->containers.reserve(entries.size());
  shown->searchNames.reserve(entries.size());
  for (const Entry& e : entries) {
    image::Container container = image::ContainerFromKind(e.kind);
    // The entry's kind decides first; its name is asked only when the kind gives no known image
    // format.
    if (container == image::Container::Unknown) container = image::ContainerFromName(e.name());
    shown->containers.push_back(container);
    // Both lists run parallel to entries(): position i in each belongs to entry i, and the other
    // methods index them without a check.
    shown->searchNames.push_back(FoldedUtf8(e.name()));
  }
  shown->identity = reader->file().Identity();
  shown->version = reader->file().Version();
  shown->reader = std::move(reader);
  {
    const std::lock_guard lock(viewMutex);
    // Counted under the lock that publishes the view, so two calls can't give out the same number.
    // The first view is 0. ArchiveJson reads the generation and the reader, so both are set before
    // it is called.
    shown->generation = view ? view->generation + 1 : 0;
    shown->summary = ArchiveJson(*shown);
    view = shown;
  }
  // Emptied after the new view is published: from then on Thumb's comparison with Current() fails
  // for the old archive. Emptied earlier, it could be filled again with an old preview.
  thumbs.Clear();
  {
    // Nothing made ahead from the archive before, nor its file kept open for it.
    const std::lock_guard lock(aheadMutex);
    ahead.clear();
    aheadNext = 0;
    aheadView.reset();
  }
  // A Matches call still scanning the old archive may store its list after this. Its key begins
  // with the old generation, so a question about the new view does not take it.
  const std::lock_guard lock(matchMutex);
  matches.reset();
  matchKey.clear();
}

// Show calls this with viewMutex held, so it works from its argument and must not call Current(),
// which locks the same mutex.
view::Json GalleryServer::State::ArchiveJson(const ArchiveView& archive) const {
  const Reader& reader = *archive.reader;
  std::vector<std::pair<std::string, std::uint64_t>> kinds;
  std::uint64_t images = 0;
  for (std::size_t i = 0; i < reader.entries().size(); ++i) {
    const std::string label = view::KindText(reader.entries()[i].kind);
    // A linear search keeps the kinds in the order they first appear: labels A, B, A give A with 2
    // entries, then B with 1.
    auto found = std::find_if(kinds.begin(), kinds.end(),
                              [&](const auto& kind) { return kind.first == label; });
    if (found == kinds.end()) {
      kinds.emplace_back(label, 0);
      // emplace_back may have moved the elements, so the iterator is taken afresh.
      found = kinds.end() - 1;
    }
    ++found->second;
    if (archive.containers[i] != image::Container::Unknown) ++images;
  }
  Json kindList = Json::array();
  for (const auto& [label, count] : kinds)
    kindList.push_back({{"kind", label}, {"entries", count}});
  return Json{{"title", title},
              {"entries", reader.entries().size()},
              {"images", images},
              {"file_length", reader.fileLength()},
              {"thumb_size", options.thumbSize},
              {"kinds", std::move(kindList)},
              {"editable", !options.editPath.empty()},
              {"generation", archive.generation}};
}

// Gives the indices of the entries that have the kind, if one is given, and satisfy every word.
// Only the last answer is kept, which serves a page asking for one stretch after another of the
// same filter; a caller's share stays valid when another answer replaces it.
std::shared_ptr<const std::vector<std::uint32_t>> GalleryServer::State::Matches(
    const ArchiveView& archive, std::vector<std::string> words, const std::string& kind) {
  // Generation 3, no kind and the words a and b give "3\n\na\nb". The key must be built before the
  // words are moved from below.
  std::string key = std::to_string(archive.generation) + '\n' + kind;
  for (const std::string& word : words)
    key += '\n' + word;
  {
    // Held for the look only. The scan runs unlocked, so two requests may do the same work at
    // once, and the later one's list is kept.
    const std::lock_guard lock(matchMutex);
    if (matches && matchKey == key) return matches;
  }
  // A word holding *, ? or [...] is a pattern the whole name must match, as the commands
  // take them; any other must occur in the name.
  std::vector<std::string> patterns, parts;
  for (std::string& word : words) {
    // A bracket makes a pattern only when a closing one follows it: "a[1]" is a pattern, while
    // "a[1" is looked for as it stands.
    const std::size_t open = word.find('[');
    const bool isPattern =
        word.find_first_of("*?") != std::string::npos ||
        (open != std::string::npos && word.find(']', open + 1) != std::string::npos);
    (isPattern ? patterns : parts).push_back(std::move(word));
  }
  auto found = std::make_shared<std::vector<std::uint32_t>>();
  const std::vector<Entry>& entries = archive.reader->entries();
  for (std::size_t i = 0; i < entries.size(); ++i) {
    // Labels are compared, not codes, because the label is what the page was given; kinds without
    // a label compare by their number as text.
    if (!kind.empty() && view::KindText(entries[i].kind) != kind) continue;
    const std::string& name = archive.searchNames[i];
    if (std::all_of(
            parts.begin(), parts.end(),
            [&](const std::string& part) { return name.find(part) != std::string::npos; }) &&
        std::all_of(patterns.begin(), patterns.end(), [&](const std::string& pattern) {
          return MatchPattern(pattern, entries[i].storedName);
        })) {
      // Indices are added in rising order, so an offset into this list points at the same entry
      // for as long as the generation and the question stay the same.
      found->push_back(static_cast<std::uint32_t>(i));
    }
  }
  // The key and its list change together under the lock, and the returned share is copied before
  // the lock is released.
  const std::lock_guard lock(matchMutex);
  matchKey = std::move(key);
  matches = std::move(found);
  return matches;
}

// Answers one stretch of the list and, as a side effect, replaces the previews to be made ahead
// with the images of that stretch. An offset past the end gives an empty list with the total still
// right.
view::Json GalleryServer::State::EntriesJson(const std::shared_ptr<const ArchiveView>& archive,
                                             std::string_view query) {
  const RouteError bad{400, "bad request"};
  std::optional<std::string> offsetText, limitText, filter, kind;
  for (auto& [name, value] : view::ParseQuery(query)) {
    std::optional<std::string>* slot = name == "offset"   ? &offsetText
                                       : name == "limit"  ? &limitText
                                       : name == "filter" ? &filter
                                       : name == "kind"   ? &kind
                                                          : nullptr;
    // A parameter with an unknown name has no slot, and one given twice finds its slot filled;
    // both are refused.
    if (slot == nullptr || slot->has_value()) throw bad;
    *slot = std::move(value);
  }
  // A missing parameter takes the fallback, but one that is present must be a whole number
  // throughout: an empty text, "-1", "5x" and a value too big for size_t are all refused.
  const auto number = [&](const std::optional<std::string>& text, std::size_t fallback) {
    if (!text) return fallback;
    std::size_t value = 0;
    const auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), value);
    if (text->empty() || error != std::errc() || end != text->data() + text->size()) throw bad;
    return value;
  };
  const std::size_t offset = number(offsetText, 0);
  // A limit above the maximum is lowered, not refused: 5000 becomes 1000.
  const std::size_t limit = std::min(number(limitText, kDefaultPageLimit), kMaxPageLimit);
  // Words separated by spaces must all occur in the name, in any order, or match it
  // where they are patterns; a word given twice counts once.
  std::vector<std::string> words = FilterWords(filter ? *filter : std::string());

  const std::vector<Entry>& entries = archive->reader->entries();
  std::shared_ptr<const std::vector<std::uint32_t>> matched;
  std::size_t total = entries.size();
  // Without a filter or a kind no list is made, and a position in the page is the entry's index
  // itself.
  if (!words.empty() || (kind && !kind->empty())) {
    matched = Matches(*archive, std::move(words), kind ? *kind : std::string());
    total = matched->size();
  }
  Json list = Json::array();
  std::vector<std::size_t> images;
  // Written as a difference because offset + limit could wrap for a huge offset. With offset 250,
  // limit 100 and total 300, n runs from 250 to 299.
  for (std::size_t n = offset; n < total && n - offset < limit; ++n) {
    const std::size_t i = matched ? (*matched)[n] : n;
    const Entry& e = entries[i];
    const bool isImage = archive->containers[i] != image::Container::Unknown;
    if (isImage) images.push_back(i);
    list.push_back({{"index", i},
                    {"name", e.name()},
                    {"kind", view::KindText(e.kind)},
                    {"size", e.size},
                    {"packed_size", e.packedSize},
                    {"image", isImage}});
  }
  // The page will ask for these next, a browser six at a time: every processor starts
  // on them now.
  ThumbsAhead(archive, std::move(images));
  return Json{{"total", total},
              {"offset", offset},
              {"generation", archive->generation},
              {"entries", std::move(list)}};
}

view::Json GalleryServer::State::EntryJson(const ArchiveView& archive, std::size_t index) {
  const Reader& reader = *archive.reader;
  const Entry& e = reader.entry(index);
  const image::Container container = archive.containers[index];
  Json value{{"index", index},
             {"name", e.name()},
             {"kind", view::KindText(e.kind)},
             {"kind_code", e.kind},
             {"size", e.size},
             {"packed_size", e.packedSize},
             {"stored", e.stored()},
             {"offset", e.offset},
             {"image", container != image::Container::Unknown},
             {"download_name", view::DownloadName(e, index)},
             {"generation", archive.generation}};
  if (container == image::Container::Unknown) return value;
  try {
    // The header alone, from the content's first MiB where it lies there.
    const image::Facts facts = EntryImageFacts(reader, index, budget);
    value["facts"] = {{"format", facts.format},    {"width", facts.width},
                      {"height", facts.height},    {"depth", facts.depth},
                      {"mips", facts.mipCount},    {"alpha", facts.hasAlpha},
                      {"cube_map", facts.cubeMap}, {"volume", facts.volume}};
  } catch (const image::ImageError& error) {
    // A picture that can't be read is told inside the answer instead of thrown, so the page still
    // gets the entry's name, sizes and kind.
    value["problem"] = error.what();
  } catch (const Error& error) {
    value["problem"] = std::string("damaged entry: ") + error.what();
  }
  return value;
}

// Failures of the entry become a result with a status and a reason, so Thumb can keep and share
// them like a picture. Other exceptions, such as running out of memory, pass to the caller and are
// not kept.
std::shared_ptr<const view::Rendered> GalleryServer::State::Render(const ArchiveView& archive,
                                                                   std::size_t index,
                                                                   bool thumbnail) {
  auto rendered = std::make_shared<Rendered>();
  try {
    // Checked on the size the entry states, before anything is loaded for it.
    if (archive.reader->entry(index).size > static_cast<std::int64_t>(image::Limits{}.maxFileBytes))
      throw RouteError{422, "too large to preview"};
    // The content, the payload and the pixels, held as one share: two requests each
    // holding a part and waiting for the rest would wait for ever.
    LoadedImage loaded = LoadForDecoding(*archive.reader, index, budget);
    image::Image decoded = image::Decode(loaded.content, archive.containers[index]);
    // The encoded content is done with once decoded. Swapping gives its memory back before the
    // thumbnail and the PNG need theirs; clear() could keep it.
    Bytes().swap(loaded.content);
    if (thumbnail) decoded = image::Thumbnail(decoded, options.thumbSize);
    const Bytes png = image::EncodePng(decoded);
    rendered->body.assign(png.begin(), png.end());
    rendered->png = true;
  } catch (const RouteError& error) {
    rendered->status = error.status;
    rendered->body = error.reason;
  } catch (const image::ImageError& error) {
    rendered->status = 422;
    rendered->body = std::string("no preview: ") + error.what();
  } catch (const Error& error) {
    rendered->status = 422;
    rendered->body = std::string("damaged entry: ") + error.what();
  }
  return rendered;
}

// The first caller for a key renders, and others that come meanwhile wait on its shared future, so
// a worker and a request don't make the same preview twice.
std::shared_ptr<const view::Rendered> GalleryServer::State::Thumb(const ArchiveView& archive,
                                                                  std::size_t index) {
  const std::uint64_t key = view::ThumbKey(archive, index);
  if (auto cached = thumbs.Find(key)) return cached;
  std::promise<std::shared_ptr<const Rendered>> promise;
  {
    std::unique_lock lock(aheadMutex);
    if (const auto found = making.find(key); found != making.end()) {
      // The lock is let go before waiting: the maker needs aheadMutex in finish, so waiting with
      // it held would block both for ever.
      const auto future = found->second;
      lock.unlock();
      return future.get();
    }
    // Made between the look in the cache and here.
    if (auto cached = thumbs.Find(key)) return cached;
    making.emplace(key, promise.get_future().share());
  }
  const auto finish = [&] {
    const std::lock_guard lock(aheadMutex);
    making.erase(key);
  };
  try {
    auto rendered = Render(archive, index, true);
    // Not kept once another archive is shown: its cache was emptied for good.
    if (Current().get() == &archive) thumbs.Put(key, rendered);
    // The cache is filled before the key leaves making. The other way round, a request in between
    // would find the preview in neither and render it again.
    finish();
    promise.set_value(rendered);
    return rendered;
  } catch (...) {
    // Waiting callers get the same exception, and with the key gone a later request tries afresh.
    finish();
    promise.set_exception(std::current_exception());
    throw;
  }
}

// The new list replaces the old one, so previews of an earlier stretch not yet begun are dropped,
// while those begun are finished. The view and the indices change under one lock because the
// indices mean nothing in another view.
void GalleryServer::State::ThumbsAhead(std::shared_ptr<const ArchiveView> archive,
                                       std::vector<std::size_t> indices) {
  {
    const std::lock_guard lock(aheadMutex);
    aheadView = std::move(archive);
    ahead = std::move(indices);
    aheadNext = 0;
  }
  aheadReady.notify_all();
}

void GalleryServer::State::WorkAhead() {
  while (true) {
    std::size_t index = 0;
    std::shared_ptr<const ArchiveView> archive;
    {
      std::unique_lock lock(aheadMutex);
      // Each worker takes one index and moves aheadNext on under the lock: with {4, 9} one gets 4,
      // the next gets 9, and then all sleep until a new list comes or quitting is set.
      aheadReady.wait(lock, [&] { return quitting || aheadNext < ahead.size(); });
      if (quitting) return;
      index = ahead[aheadNext++];
      // This share keeps the archive alive while its preview is made, even if Show resets
      // aheadView.
      archive = aheadView;
      // Someone is making this one already; calling Thumb would only leave the worker waiting for
      // it instead of taking the next.
      if (making.count(view::ThumbKey(*archive, index)) != 0) continue;
    }
    try {
      Thumb(*archive, index);
    } catch (const std::bad_alloc&) {
      // The page's own request for it reports it.
    }
  }
}

void GalleryServer::State::StopWorkers() {
  {
    // Set under the mutex, so a worker that has just tested its condition but not yet gone to
    // sleep can't miss the notice. The lock must be released before the joins, since a worker
    // needs it to see quitting.
    const std::lock_guard lock(aheadMutex);
    quitting = true;
  }
  aheadReady.notify_all();
  for (std::thread& worker : workers)
    worker.join();
  // A second call then finds no thread to join.
  workers.clear();
}

void GalleryServer::State::SendRaw(const ArchiveView& archive, std::size_t index,
                                   const Headers& headers, GalleryAnswer& answer) {
  const Entry& e = archive.reader->entry(index);
  // Refused before the cast, which would turn -1 into 18446744073709551615.
  if (e.size < 0) throw RouteError{422, "damaged entry: its size is negative"};
  const auto size = static_cast<std::uint64_t>(e.size);
  const view::RangeAsk range = view::AskedRange(headers, size);
  answer.headers.emplace_back("Cache-Control", "no-store");
  answer.headers.emplace_back("Accept-Ranges", "bytes");
  if (range.what == view::RangeAsk::Unsatisfiable) {
    answer.status = 416;
    answer.headers.emplace_back("Content-Range", "bytes */" + std::to_string(size));
    answer.headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
    answer.body = "range not satisfiable\n";
    return;
  }
  answer.headers.emplace_back("Content-Disposition",
                              view::Disposition(view::DownloadName(e, index)));
  answer.headers.emplace_back("Content-Type", "application/octet-stream");
  const bool part = range.what == view::RangeAsk::Part;
  // For an entry of 1000 bytes, "bytes=200-299" gives first 200 and length 100, sent as 206 with
  // "bytes 200-299/1000". Both ends of a range are inclusive, hence the + 1.
  const std::uint64_t first = part ? range.first : 0;
  const std::uint64_t length = part ? range.last - range.first + 1 : size;
  if (part) {
    answer.status = 206;
    answer.headers.emplace_back("Content-Range", "bytes " + std::to_string(range.first) + "-" +
                                                     std::to_string(range.last) + "/" +
                                                     std::to_string(size));
  }
  // The whole entry's size decides, not the length asked for, because the other way reads the
  // entry in full even for a small part.
  if (e.size > kMaxWholeDownload) {
    answer.stream = GalleryAnswer::Stream{archive.reader, index, first, length, part};
    return;
  }
  Bytes content;
  try {
    // The budget is asked for the full size for the same reason; the part is cut out of the
    // content afterwards.
    const WorkBudget::Hold hold = budget.Acquire(size);
    content = archive.reader->ReadContent(index);
  } catch (const Error& error) {
    throw RouteError{422, std::string("damaged entry: ") + error.what()};
  }
  answer.body.assign(reinterpret_cast<const char*>(content.data()) + first,
                     static_cast<std::size_t>(length));
}

void GalleryServer::State::SendPng(const ArchiveView& archive, std::size_t index,
                                   GalleryAnswer& answer) {
  PngVersion version = EntryAsPng(*archive.reader, index, budget);
  // An empty PNG is how EntryAsPng reports failure, with or without a reason. It is tested before
  // any header is added, so a refusal leaves the answer as it was.
  if (version.png.empty()) {
    throw RouteError{422, version.failure.empty() ? "damaged entry: its content can't be read"
                                                  : "no PNG: " + version.failure};
  }
  const Entry& e = archive.reader->entry(index);
  answer.headers.emplace_back("Cache-Control", "no-store");
  answer.headers.emplace_back("Content-Disposition",
                              view::Disposition(view::DownloadName(e, index) + ".png"));
  answer.headers.emplace_back("Content-Type", "image/png");
  answer.body.assign(version.png.begin(), version.png.end());
}

}  // namespace zra::cli
