// The console: standard output with Windows line ends, standard input for one answer.
#pragma once

#include <optional>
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

// Reads one line of standard input and returns its first character; nothing when the
// line is empty or the input is at its end. Pending output is flushed first.
std::optional<char> ReadAnswer();

// Writes `text` to standard error, unbuffered, ignoring failures.
void WriteErrorText(std::string_view text) noexcept;

}  // namespace platform
