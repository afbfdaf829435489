#include "platform/failure.h"

#include <cstdio>
#include <new>
#include <system_error>

#include "platform/console.h"
#include "zra/error.h"
#ifndef _WIN32
#include "platform/posix/errors.h"
#endif

namespace platform {

std::string MessageForCode(int code) {
  return zra::FileCodeText(code);
}

FileFailure::FileFailure(int code) : Failure("EInOutError", MessageForCode(code)), code_(code) {}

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

void RaiseAsProgramFailure(const zra::Error& error) {
  switch (error.code()) {
    case zra::Errc::File: {
      int code = error.fileCode();
#ifndef _WIN32
      // The library keeps a table of its own; the programs' texts come from theirs.
      const std::error_code& system = error.systemError();
      if (system && system.category() == std::system_category()) {
        code = CodeFromErrno(system.value(), error.path());
      }
#endif
      throw FileFailure(code);
    }
    case zra::Errc::OutOfMemory:
      throw std::bad_alloc();
    case zra::Errc::Range:
      throw RangeFailure();
    default:
      throw Failure("Exception", error.what());
  }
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
    try {
      RaiseAsProgramFailure(e);
    } catch (const Failure& f) {
      kind = f.kind();
      message = f.what();
    } catch (const std::bad_alloc&) {
      kind = "EOutOfMemory";
      message = "Out of memory";
    }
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
