// zra view --edit: which requests the server takes at all, and the one that writes: a
// picture POSTed to an image entry, encoded in the entry's own format and written into
// the archive as zra add writes it.
//
// One write at a time: while a picture is received or written, another is answered 409
// (the page sends its drops one after the other). Before writing, the archive is opened
// again and compared with the one shown: a file changed on disk meanwhile (by another
// program, or replaced) is not written; the page is answered 409 and shown the archive
// as it is now, so that the user sees what they would replace.
#include <charconv>
#include <optional>
#include <string_view>
#include <system_error>

#include "output.h"
#include "view_state.h"
#include "write_plan.h"
#include "zra/error.h"

namespace zra::cli {

using view::HeaderCount;
using view::HeaderValue;
using view::RouteError;

namespace {

constexpr std::string_view kApiEntry = "/api/entry/";
constexpr std::string_view kPicture = "/picture";
// The name the picture has while it is planned: what zra add takes for a picture.
constexpr const char* kUploadPath = "dropped.png";

// The entry a write's target names: /api/entry/N/picture.
std::optional<std::size_t> PictureTarget(std::string_view target) {
  if (!target.starts_with(kApiEntry) || !target.ends_with(kPicture)) return {};
  const std::string_view middle =
      target.substr(kApiEntry.size(), target.size() - kApiEntry.size() - kPicture.size());
  return view::ParseIndex(middle);
}

// The archive at `path` as it is now. Throws RouteError.
std::shared_ptr<const Reader> OpenAgain(const std::string& path) {
  try {
    return std::make_shared<const Reader>(Reader::Open(Env::Default(), path, Validation::Strict));
  } catch (const Error& error) {
    throw RouteError{409, "cannot read archive " + path + " now: " + Reason(error)};
  }
}

bool Unchanged(const view::ArchiveView& shown, const Reader& now) {
  return shown.identity.SameFileAs(now.file().Identity()) && now.file().Version() == shown.version;
}

// The write of --edit, made as `zra add ARCHIVE dropped.png --as NAME` makes it for
// entry `index` of `archive` (the file at `path` as it is now): the picture decoded and
// encoded in the entry's own format, the archive rewritten through a temporary file,
// synced and renamed over `path`. `alsoClosed` is closed before the rename with
// `archive`. Gives what was done to the entry. Throws Failure when the picture is
// refused, Error when the archive could not be written (it is then unchanged).
std::string ReplaceByPicture(const std::string& path, const std::shared_ptr<const Reader>& archive,
                             std::size_t index, std::vector<std::uint8_t> png, unsigned threads,
                             const std::shared_ptr<const Reader>& alsoClosed) {
  // The picture is planned from memory, never put on a disk.
  const std::unique_ptr<Env> upload = NewMemoryEnv();
  {
    const std::unique_ptr<WritableFile> file = upload->Create(kUploadPath);
    file->Append(png.data(), png.size());
    file->Close();
    std::vector<std::uint8_t>().swap(png);  // the memory Env holds its own copy
  }
  AddOptions options;
  options.as = archive->entry(index).name();
  options.threads = threads;
  WritePlan plan = PlanAdd(*upload, archive, {kUploadPath}, options);
  if (alsoClosed) plan.archives.push_back(alsoClosed);
  WritePlanned(Env::Default(), path, plan, threads);
  std::string note = plan.notes.empty()
                         ? DisplayName(archive->entry(index).storedName) + ": replaced"
                         : plan.notes.front();
  const std::string from = std::string(", from ") + kUploadPath;
  if (note.ends_with(from)) note.resize(note.size() - from.size());
  return note;
}

// zra add's refusal of a picture, said of the picture dropped: not of the name it had
// while it was planned, and without "nothing added", which the page says its own way.
std::string PictureRefusal(std::string message) {
  const std::string name = std::string(kUploadPath) + ": ";
  if (message.starts_with(name)) message.erase(0, name.size());
  constexpr std::string_view kIt = "cannot encode it as ";
  if (message.starts_with(kIt)) message.replace(0, kIt.size(), "cannot encode the picture as ");
  constexpr std::string_view kNothing = "; nothing added";
  if (message.ends_with(kNothing)) message.resize(message.size() - kNothing.size());
  return message;
}

}  // namespace

view::RouteError GalleryServer::State::TooLong() const {
  return {413,
          "the picture is too large: at most " + std::to_string(options.maxUploadBytes) + " bytes"};
}

std::optional<RouteError> GalleryServer::State::Refusal(const GalleryRequest& request) const {
  const RouteError notFound{404, "not found"};
  const bool editing = !options.editPath.empty();
  const std::string_view method = request.method;
  if ((method != "GET" && method != "HEAD" && method != "POST") || !HostAllowed(request.headers))
    return notFound;
  const bool picture = PictureTarget(request.target).has_value();
  if (method != "POST") {
    if (picture && editing) return RouteError{405, "a picture is sent with POST"};
    return {};
  }
  if (!editing || !picture) return notFound;
  // Only the page this server gave, in a browser, may write: its own origin, said by the
  // browser, and the token that only its address carries.
  const std::string self = "http://" + std::string(HeaderValue(request.headers, "Host"));
  if (HeaderCount(request.headers, "Origin") != 1 || HeaderValue(request.headers, "Origin") != self)
    return RouteError{403, "forbidden: a write must come from the gallery's own page"};
  for (const auto& [name, value] : request.headers) {
    if (view::SameAsciiNoCase(name, "Sec-Fetch-Site") && value != "same-origin")
      return RouteError{403, "forbidden: a write must come from the gallery's own page"};
  }
  if (HeaderCount(request.headers, "X-Zra-Token") != 1 ||
      !view::SameSecret(HeaderValue(request.headers, "X-Zra-Token"), token)) {
    return RouteError{403, "forbidden: the write does not carry this gallery's token"};
  }
  if (HeaderCount(request.headers, "Content-Length") > 1) return RouteError{400, "bad request"};
  if (HeaderCount(request.headers, "Content-Length") == 1) {
    const std::string_view text = HeaderValue(request.headers, "Content-Length");
    std::uint64_t length = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), length);
    if (error == std::errc::result_out_of_range) return TooLong();
    if (error != std::errc() || end != text.data() + text.size())
      return RouteError{400, "bad request"};
    if (length > options.maxUploadBytes) return TooLong();
  }
  if (request.body.size() > options.maxUploadBytes) return TooLong();
  return {};
}

void GalleryServer::State::WritePicture(GalleryRequest& request, GalleryAnswer& answer) {
  if (request.body.empty()) throw RouteError{400, "no picture: the request has no body"};
  const std::lock_guard lock(writeMutex);
  const std::size_t index = *PictureTarget(request.target);
  const std::shared_ptr<const ArchiveView> shown = Current();
  if (index >= shown->reader->entries().size()) throw RouteError{404, "not found"};
  if (shown->containers[index] == image::Container::Unknown)
    throw RouteError{422, "a picture replaces an image entry, and this entry is not one"};
  // Another zra changing the archive finishes first; its edit then shows as a change.
  const std::unique_ptr<EditTurn> turn = Env::Default().TakeEditTurn(options.editPath, {});
  const std::shared_ptr<const Reader> now = OpenAgain(options.editPath);
  if (!Unchanged(*shown, *now)) {
    Show(now);
    throw RouteError{409,
                     "the archive changed on disk since the page showed it; it now shows "
                     "the archive as it is: drop the picture again to replace the entry"};
  }
#ifdef _WIN32
  // A file open here can't be renamed over: the one shown is closed with the one
  // planned from, and requests still reading it fail as for a damaged entry.
  const std::shared_ptr<const Reader> alsoClosed = shown->reader;
#else
  const std::shared_ptr<const Reader> alsoClosed;
#endif
  std::string note;
  try {
    note = ReplaceByPicture(options.editPath, now, index, std::move(request.body),
                            options.encodeThreads, alsoClosed);
  } catch (const Failure& failure) {
    if (alsoClosed) Show(OpenAgain(options.editPath));
    throw RouteError{422, PictureRefusal(failure.what())};
  } catch (const Error& error) {
    if (alsoClosed) Show(OpenAgain(options.editPath));
    throw RouteError{500, options.editPath + " left unchanged: " + Reason(error)};
  }
  Show(OpenAgain(options.editPath));
  if (options.note) options.note(note);
  const std::shared_ptr<const ArchiveView> written = Current();
  answer.headers.emplace_back("Cache-Control", "no-store");
  answer.headers.emplace_back("Content-Type", "application/json; charset=utf-8");
  const Json value{
      {"note", note}, {"generation", written->generation}, {"entry", EntryJson(*written, index)}};
  answer.body = value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace zra::cli
