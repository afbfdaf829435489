/*
 * Writes to descriptors 1 and 2 and reads input a byte at a time, with no buffer of its own. Both
 * outputs share one loop that finishes short writes; its failures leave WriteOutput as FileFailure
 * but end inside WriteErrorText.
 */
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/console.h"
#include "platform/console_device.h"
#include "platform/failure.h"
#include "platform/posix/errors.h"
#include "platform/text.h"

namespace platform {
namespace {

void WriteAllTo(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = write(fd, text.data(), text.size());
    if (n < 0) {
      // A signal came before any byte was written, so the same text is tried again.
      if (errno == EINTR) continue;
      throw FileFailure(CodeFromErrno(errno));
    }
    // Without this, a write that takes nothing would repeat forever.
    if (n == 0) throw FileFailure(101);
    text.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

namespace console_device {

bool OutputIsTerminal() {
  return isatty(STDOUT_FILENO) == 1;
}

void WriteOutput(std::string_view text) {
  WriteAllTo(STDOUT_FILENO, text);
}

bool ReadInputByte(char& c) {
  for (;;) {
    ssize_t n = read(STDIN_FILENO, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    // End of input and a read error both give false.
    return n == 1;
  }
}

}  // namespace console_device

// A terminal and a file alike take UTF-8 here.
std::string StoredTextForOutput(std::string_view stored, std::size_t width) {
  return PadToCharacters(Cp1252ToUtf8(stored), width);
}

void WriteErrorText(std::string_view text) noexcept {
  try {
    WriteAllTo(STDERR_FILENO, text);
  } catch (...) {
    // Nowhere left to report to.
  }
}

}  // namespace platform
