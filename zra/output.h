// How zra talks: "zra: " messages on standard error, results on standard output, JSON,
// names shown as UTF-8, and the progress bar.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "commands.h"
#include "zra/reader.h"

namespace zra::cli {

// Ends the command with `status` after the message "zra: " + what().
class Failure : public std::runtime_error {
 public:
  Failure(Exit status, const std::string& message) : std::runtime_error(message), status_(status) {}
  Exit status() const noexcept { return status_; }

 private:
  Exit status_;
};

// Why `failure` happened, as a person reads it: a file failure in the system's own
// words ("No space left on device", "Is a directory"), anything else as it says itself.
std::string Reason(const std::exception& failure);

// Writes "zra: " + text + newline on context.err.
void Message(Context& context, std::string_view text);

// A stored (Windows-1252) name as UTF-8, for output that scripts read.
std::string DisplayName(std::string_view storedName);
// The same for a message: control characters shown as \xNN, so a hostile name can't
// move the cursor or fake a line.
std::string QuotedName(std::string_view storedName);

// How results on standard output show a name: quoted as in messages when a person
// reads them on a terminal, as UTF-8 for scripts otherwise.
std::string ShownName(const Context& context, std::string_view storedName);

// The processors a command may use: -j's count, or every one the Env reports.
unsigned Threads(const Context& context);

// What OpenArchive does with a file whose header lacks the archive's magic.
enum class Magic {
  Required,  // refused: the file is not an archive
  Reported,  // read all the same, for the commands that tell what is wrong with it
};

// The archive at `path`, its directory read; any entry is read as it stands, so that
// what is damaged shows where it is used. Raises Failure (Unreadable) when it can't be.
Reader OpenArchive(Context& context, const std::string& path, Magic magic = Magic::Required);

// True when the header starts with the archive's magic text, as every reader requires.
bool HasMagic(const ArchiveHeader& header);

// How a message names entry `index`: its quoted name and place, or its place alone.
std::string EntryLabel(const Entry& entry, std::size_t index);

// Writes bytes to context.out. Raises Failure when standard output fails, or was closed
// when the program started.
void WriteOut(Context& context, const void* data, std::size_t length);
void WriteOut(Context& context, std::string_view text);
// Flushes context.out. Raises Failure when it fails.
void FlushOut(Context& context);

// Prints `value` as indented JSON and a newline.
void PrintJson(Context& context, const nlohmann::ordered_json& value);

// Sizes for people: "12 B", "3.4 KiB", "56.7 MiB", ...
std::string HumanSize(std::uint64_t bytes);

// The progress bar's text: entries and bytes done of all, and the rate and time left
// once `elapsedSeconds` give a sound reading (a second, over 1% of the bytes).
std::string ProgressLine(const std::string& label, std::uint64_t entries,
                         std::uint64_t totalEntries, std::uint64_t bytes, std::uint64_t totalBytes,
                         double elapsedSeconds);

// A one-line progress bar on standard error: entries and bytes done, rate, time left.
// Drawn only when standard error is a terminal and the run is not quiet, redrawn at
// most ten times a second, and erased when done. Call from one thread.
class Progress {
 public:
  Progress(Context& context, std::string label, std::uint64_t totalEntries,
           std::uint64_t totalBytes);
  ~Progress();
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

  void Advance(std::uint64_t entries, std::uint64_t bytes);
  // Erases the bar, so that a message can take the line.
  void Clear();

 private:
  void Draw(std::chrono::steady_clock::time_point now);

  Context& context_;
  std::string label_;
  bool enabled_ = false;
  bool drawn_ = false;
  std::uint64_t totalEntries_ = 0;
  std::uint64_t totalBytes_ = 0;
  std::uint64_t entries_ = 0;
  std::uint64_t bytes_ = 0;
  std::chrono::steady_clock::time_point start_;
  std::chrono::steady_clock::time_point lastDraw_;
};

}  // namespace zra::cli
