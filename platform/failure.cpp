#include "platform/failure.h"

#include <cstdio>
#include <new>
#include <system_error>

#include "platform/console.h"
#include "zra/error.h"

namespace platform {

std::string MessageForCode(int code) {
  return zra::FileCodeText(code);
}

FileFailure::FileFailure(int code) : Failure("EInOutError", MessageForCode(code)), code_(code) {}

void ReportKindAndMessage(const zra::Error& failure, std::string& kind, std::string& message) {
  switch (failure.code()) {
    case zra::Errc::File:
      // The library's code: where it tells an error apart from the system's table (a
      // link met where a file was to be made is access denied), it does so as the
      // programs always did.
      kind = "EInOutError";
      message = MessageForCode(failure.fileCode());
      return;
    case zra::Errc::Directory:
      // A file shorter than the header and directory it announces: its read fails.
      kind = "EInOutError";
      message = MessageForCode(100);
      return;
    case zra::Errc::Range:
      kind = "ERangeError";
      message = "Range check error";
      return;
    case zra::Errc::OutOfMemory:
      kind = "EOutOfMemory";
      message = "Out of memory";
      return;
    default:
      kind = "Exception";
      message = failure.what();
      return;
  }
}

std::string FailureReportText(const std::string& kind, const std::string& moduleName,
                              const std::string& message) {
  // The address only has to look like one; nothing depends on its value.
  constexpr unsigned kReportAddress = 0x00401000;
  char address[16];
  std::snprintf(address, sizeof address, "%08X", kReportAddress);
  const char* period = !message.empty() && message.back() != '.' ? "." : "";
  return "Exception " + kind + " in module " + moduleName + " at " + address + ".\r\n" + message +
         period + "\r\n\r\n";
}

int RunReported(const std::string& moduleName, const std::function<void()>& body) {
  std::string kind, message;
  try {
    body();
    FlushConsole();
    return 0;
  } catch (const FailedRun&) {
    // Already reported on standard output; only pending output is left to write.
    try {
      FlushConsole();
    } catch (const std::exception&) {
      // Nothing else can be done without standard output.
    }
    return 1;
  } catch (const Failure& f) {
    kind = f.kind();
    message = f.what();
  } catch (const zra::Error& e) {
    ReportKindAndMessage(e, kind, message);
  } catch (const std::bad_alloc&) {
    kind = "EOutOfMemory";
    message = "Out of memory";
  } catch (const std::exception& e) {
    kind = "Exception";
    message = e.what();
  }
  try {
    FlushConsole();
  } catch (const std::exception&) {
    // Standard output is gone; the report on standard error still matters.
  }
  WriteErrorText(FailureReportText(kind, moduleName, message));
  return 1;
}

}  // namespace platform
