/*
 * Gathers output in one pending string shared by the whole process, which goes to the device after
 * each write on a terminal and in blocks otherwise.
 */
#include "platform/console.h"

#include <string>

#include "platform/console_device.h"

namespace platform {
namespace {

struct ConsoleState {
  std::string pending;
  bool isTerminal = console_device::OutputIsTerminal();
};

ConsoleState& State() {
  static ConsoleState state;
  return state;
}

// Redirected output is written in blocks of about this size.
constexpr size_t kFlushThreshold = size_t{64} * 1024;

}  // namespace

void FlushConsole() {
  ConsoleState& s = State();
  std::string out;
  // Emptied before the write, so a flush repeated after WriteOutput raises doesn't send the same
  // text twice.
  out.swap(s.pending);
  console_device::WriteOutput(out);
}

bool OutputIsTerminal() {
  return State().isTerminal;
}

void Write(std::string_view text) {
  ConsoleState& s = State();
  s.pending.append(text);
  if (s.isTerminal || s.pending.size() >= kFlushThreshold) FlushConsole();
}

void WriteLine(std::string_view text) {
  std::string line(text);
  line.append(kLineEnd);
  Write(line);
}

std::optional<char> ReadAnswer() {
  FlushConsole();
  std::optional<char> first;
  bool atLineStart = true;
  char c;
  while (console_device::ReadInputByte(c) && c != '\n') {
    // Only the line's first byte counts: "yes" gives 'y', a bare CR LF nothing. The rest is still
    // consumed, so the next call starts on a new line.
    if (atLineStart && c != '\r') first = c;
    atLineStart = false;
  }
  return first;
}

}  // namespace platform
