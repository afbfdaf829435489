/*
 * Sends results to context.out and messages to context.err, and turns a failed result write into a
 * Failure. Results go through WriteOut, which PrintJson builds on; stdio may hold them back, so
 * FlushOut is what shows that they were delivered. An enabled Progress puts its own address in
 * context.progress, and Message clears the bar through that pointer before it writes. OpenArchive
 * turns the library's Error into a Failure that names the path.
 */
#include "output.h"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cmath>
#include <cstring>
#include <memory>
#include <utility>

#include "zra/error.h"
#include "zra/format.h"
#include "zra/text.h"

namespace zra::cli {

std::string Reason(const std::exception& failure) {
  // A file failure's text is its code's message already, in the system's words.
  return failure.what();
}

void Message(Context& context, std::string_view text) {
  // The pointer is null unless a bar has registered itself. The bar's line has no newline, so
  // without the clearing the message would start in the middle of it; a later Advance draws the
  // bar again.
  if (context.progress != nullptr) context.progress->Clear();
  std::string line = "zra: ";
  line.append(text);
  line.push_back('\n');
  std::fwrite(line.data(), 1, line.size(), context.err);
  std::fflush(context.err);
}

std::string DisplayName(std::string_view storedName) {
  return Cp1252ToUtf8(storedName);
}

std::string QuotedName(std::string_view storedName) {
  // The qualification matters: a bare QuotedName would find this function first and call itself
  // without end.
  return zra::QuotedName(storedName);
}

std::string ShownName(const Context& context, std::string_view storedName) {
  return context.stdoutTerminal ? QuotedName(storedName) : DisplayName(storedName);
}

void WriteOut(Context& context, const void* data, std::size_t length) {
  // An empty write returns before the check for a closed output, so it raises nothing.
  if (length == 0) return;
  // The descriptor is then the null device, which takes everything without a word.
  if (context.stdoutClosed) {
    throw Failure(Exit::Failed, std::string("standard output: ") + std::strerror(EBADF));
  }
  if (std::fwrite(data, 1, length, context.out) != length) {
    // errno is saved first, since building the message may allocate and change it.
    const int code = errno;
    throw Failure(Exit::Failed, std::string("standard output: ") + std::strerror(code));
  }
}

void WriteOut(Context& context, std::string_view text) {
  WriteOut(context, text.data(), text.size());
}

void FlushOut(Context& context) {
  if (std::fflush(context.out) != 0 || std::ferror(context.out)) {
    const int code = errno;
    throw Failure(Exit::Failed, std::string("standard output: ") + std::strerror(code));
  }
}

// The dump keeps non-ASCII letters as UTF-8 rather than escaping them. The JSON library's default
// handler would throw on invalid UTF-8.
void PrintJson(Context& context, const nlohmann::ordered_json& value) {
  // Every name is UTF-8 by now; replace guards a stray byte all the same.
  std::string text = value.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  text.push_back('\n');
  WriteOut(context, text);
}

// Below 1024 the count is exact; from there it is divided by 1024 until it is under 1024 or the
// units run out. 1536 gives "1.5 KiB", and 2048 TiB stays "2048.0 TiB".
std::string HumanSize(std::uint64_t bytes) {
  static constexpr const char* kUnits[] = {"B", "KiB", "MiB", "GiB", "TiB"};
  char text[32];
  if (bytes < 1024) {
    std::snprintf(text, sizeof text, "%" PRIu64 " B", bytes);
    return text;
  }
  double value = static_cast<double>(bytes);
  std::size_t unit = 0;
  while (value >= 1024.0 && unit + 1 < std::size(kUnits)) {
    value /= 1024.0;
    ++unit;
  }
  std::snprintf(text, sizeof text, "%.1f %s", value, kUnits[unit]);
  return text;
}

namespace {

// Rounds to whole seconds and takes a negative time as 0. 3725 gives "1:02:05" and 125 gives
// "2:05": hours appear only from 3600 seconds up.
std::string Duration(double seconds) {
  const auto total = static_cast<std::uint64_t>(std::llround(std::max(seconds, 0.0)));
  char text[32];
  if (total >= 3600) {
    std::snprintf(text, sizeof text, "%" PRIu64 ":%02" PRIu64 ":%02" PRIu64, total / 3600,
                  total / 60 % 60, total % 60);
  } else {
    std::snprintf(text, sizeof text, "%" PRIu64 ":%02" PRIu64, total / 60, total % 60);
  }
  return text;
}

constexpr std::chrono::milliseconds kRedrawInterval{100};

}  // namespace

// lastDraw_ copies start_, which must stay declared before it to be set first. As both start
// equal, the first draw waits a full interval, and a run that ends sooner shows no bar.
Progress::Progress(Context& context, std::string label, std::uint64_t totalEntries,
                   std::uint64_t totalBytes)
    : context_(context),
      label_(std::move(label)),
      enabled_(context.stderrTerminal && !context.quiet),
      totalEntries_(totalEntries),
      totalBytes_(totalBytes),
      start_(std::chrono::steady_clock::now()),
      lastDraw_(start_) {
  if (enabled_) context_.progress = this;
}

Progress::~Progress() {
  Clear();
  // Another bar may have registered since, and its pointer must stay.
  if (context_.progress == this) context_.progress = nullptr;
}

void Progress::Advance(std::uint64_t entries, std::uint64_t bytes) {
  // The counts grow even when nothing is drawn, so the next draw includes the work of the skipped
  // calls.
  entries_ += entries;
  bytes_ += bytes;
  if (!enabled_) return;
  const auto now = std::chrono::steady_clock::now();
  if (now - lastDraw_ < kRedrawInterval) return;
  Draw(now);
}

std::string ProgressLine(const std::string& label, std::uint64_t entries,
                         std::uint64_t totalEntries, std::uint64_t bytes, std::uint64_t totalBytes,
                         double elapsedSeconds) {
  std::string line = label + " " + std::to_string(entries) + "/" + std::to_string(totalEntries) +
                     " entries, " + HumanSize(bytes) + " of " + HumanSize(totalBytes);
  // The first entries tell little of the rest (a start-up, one slow file): the rate and
  // the time left wait for a second's reading over a share of the work.
  const bool sound = elapsedSeconds >= 1.0 && bytes > 0 && bytes * 100 >= totalBytes;
  if (!sound) return line;
  // bytes is above 0 here, so the rate is too and can be divided by. 50 MiB of 200 MiB in 10
  // seconds give 5.0 MiB/s, and the other 150 MiB give "0:30 left".
  const double rate = static_cast<double>(bytes) / elapsedSeconds;
  line += ", " + HumanSize(static_cast<std::uint64_t>(rate)) + "/s";
  // With more bytes done than the total, the unsigned difference would wrap, so no time left is
  // given.
  if (totalBytes >= bytes) {
    line += ", " + Duration(static_cast<double>(totalBytes - bytes) / rate) + " left";
  }
  return line;
}

void Progress::Draw(std::chrono::steady_clock::time_point now) {
  lastDraw_ = now;
  const double elapsed = std::chrono::duration<double>(now - start_).count();
  // The carriage return goes back to the line's start, and the closing escape erases what a longer
  // earlier line left behind.
  std::string line =
      "\r" + ProgressLine(label_, entries_, totalEntries_, bytes_, totalBytes_, elapsed) + "\x1b[K";
  std::fwrite(line.data(), 1, line.size(), context_.err);
  std::fflush(context_.err);
  drawn_ = true;
}

void Progress::Clear() {
  // A disabled bar never draws, so this return also keeps escapes out of a redirected standard
  // error.
  if (!drawn_) return;
  std::fputs("\r\x1b[K", context_.err);
  std::fflush(context_.err);
  drawn_ = false;
}

unsigned Threads(const Context& context) {
  return context.threads > 0 ? context.threads : context.env->ProcessorCount();
}

// Compares only as many bytes as kMagicText has; MagicIntact also checks those after it.
bool HasMagic(const ArchiveHeader& header) {
  return std::equal(kMagicText.begin(), kMagicText.end(), header.Magic.begin());
}

Reader OpenArchive(Context& context, const std::string& path, Magic magic) {
  const std::string failed = "cannot read archive " + path + ": ";
  // Starts true so that a file that can't be opened, or is too short for a header, isn't reported
  // as lacking the magic.
  bool magicFound = true;
  try {
    std::unique_ptr<RandomAccessFile> file = context.env->OpenForRead(path);
    // Told for what it is before its bytes are read as an entry count; one too short
    // for a header is told so by the reader.
    if (file->Size() >= static_cast<std::int64_t>(kHeaderSize)) {
      HeaderBytes header;
      file->ReadAt(0, header.data(), header.size());
      magicFound = HasMagic(DecodeHeader(header.data()));
    }
    if (!magicFound && magic == Magic::Required) {
      // Failure doesn't derive from Error, so the catch below lets this one through unchanged.
      throw Failure(Exit::Unreadable, failed + "not an archive (no TAVRINMAS10 magic)");
    }
    return Reader::Open(std::move(file), Validation::DirectoryOnly);
  } catch (const Error& e) {
    throw Failure(Exit::Unreadable,
                  failed + (magicFound ? "" : "no TAVRINMAS10 magic, and ") + Reason(e));
  }
}

std::string EntryLabel(const Entry& entry, std::size_t index) {
  // A nameless entry is known by its place alone.
  if (entry.storedName.empty()) return "entry " + std::to_string(index);
  return QuotedName(entry.storedName) + " (entry " + std::to_string(index) + ")";
}

}  // namespace zra::cli
