// The console: standard output with Windows line ends, standard input for one answer.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

inline constexpr std::string_view kLineEnd = "\r\n";

// Writes `text` to standard output. When standard output is a terminal it reaches it
// at once; when redirected it may wait in a buffer until FlushConsole or the end of
// the run. Raises FileFailure when standard output can't be written.
void Write(std::string_view text);
// Writes `text` followed by CR LF.
void WriteLine(std::string_view text = {});
// Writes out everything pending for standard output.
void FlushConsole();

// True when standard output is a terminal (a console window), read by a person rather
// than by a script.
bool OutputIsTerminal();

// Stored 8-bit text (an archive's names, Windows-1252) as standard output takes it,
// left-aligned and padded with spaces to `width` characters; longer text stays whole.
// POSIX writes UTF-8 everywhere. Windows shows the characters on a console and gives
// redirected output the stored bytes, the ANSI code page's, padded byte for byte.
std::string StoredTextForOutput(std::string_view stored, std::size_t width);

// The progress mark of the entry at `index`, one per entry handled: "#" for every tenth
// counted from 1 across the whole run, "*" for the others.
constexpr std::string_view ProgressMark(std::size_t index) {
  return (index + 1) % 10 == 0 ? "#" : "*";
}

// Reads one line of standard input and returns its first character; nothing when the
// line is empty or the input is at its end. Pending output is flushed first.
std::optional<char> ReadAnswer();

// Writes `text` to standard error, unbuffered, ignoring failures.
void WriteErrorText(std::string_view text) noexcept;

}  // namespace platform
