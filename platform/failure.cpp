#include "platform/failure.h"

#include <cstdio>
#include <new>
#include <system_error>

#include "platform/console.h"
#include "zra/error.h"

namespace platform {

std::string MessageForCode(int code) {
  switch (code) {
    case 2:
      return "File not found";
    case 3:
      return "Invalid filename";
    case 4:
      return "Too many open files";
    case 5:
      return "File access denied";
    case 100:
      return "Read beyond end of file";
    case 101:
      return "Disk full";
    case 106:
      return "Invalid numeric input";
    default:
      return "I/O error " + std::to_string(code);
  }
}

int LegacyFileCode(const std::error_code& error, const std::string& path) {
  if (!error) return 0;
  if (error.category() == zra::FileCategory()) {
    switch (static_cast<zra::FileErrc>(error.value())) {
      case zra::FileErrc::EndOfFile:
        return 100;
      case zra::FileErrc::DiskFull:
        return 101;
      case zra::FileErrc::NoSuchFile:
        return 2;
      case zra::FileErrc::Refused:
        return 5;
      case zra::FileErrc::NegativePosition:
        return 131;  // a seek to a negative position
      case zra::FileErrc::NegativeLength:
        return 87;  // a read of a negative length
      case zra::FileErrc::Changed:
        break;
    }
    return 1117;
  }
  // What an Env can't do at all.
  if (error.category() == std::generic_category() && error == std::errc::not_supported) return 50;
  if (error.category() == std::system_category() || error.category() == std::generic_category())
    return SystemFileCode(error, path);
  return 1117;
}

FileFailure::FileFailure(int code) : Failure("EInOutError", MessageForCode(code)), code_(code) {}

void ReportKindAndMessage(const zra::Error& failure, std::string& kind, std::string& message) {
  switch (failure.code()) {
    case zra::Errc::File:
      kind = "EInOutError";
      message = MessageForCode(LegacyFileCode(failure.fileError(), failure.path()));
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
