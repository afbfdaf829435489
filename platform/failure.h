// Failures that travel up through the programs, and the report printed for those that
// reach the top.
#pragma once

#include <functional>
#include <stdexcept>
#include <string>
#include <system_error>

#include "zra/error.h"

namespace platform {

// Base of every failure the programs raise on purpose. `kind` names the failure in the
// report ("EInOutError", ...); the message is the report's last line.
class Failure : public std::runtime_error {
 public:
  Failure(const char* kind, const std::string& message)
      : std::runtime_error(message), kind_(kind) {}
  const char* kind() const noexcept { return kind_; }

 private:
  const char* kind_;
};

// A file operation that failed, carrying the Windows error code its message comes from.
class FileFailure : public Failure {
 public:
  explicit FileFailure(int code);
  int code() const noexcept { return code_; }

 private:
  int code_;
};

// A count whose storage would pass the signed 32-bit range.
class RangeFailure : public Failure {
 public:
  RangeFailure() : Failure("ERangeError", "Range check error") {}
};

// Raised at the end of a run whose failure has already been printed: RunReported ends
// the run with status 1 and prints no report.
struct FailedRun {};

// The fixed message of a Windows error code ("File not found", "I/O error 32", ...).
std::string MessageForCode(int code);

// The Windows error code a file failure is told by: the system's own code as the
// system's table gives it, or the one that fits a failure the library tells by
// zra::FileErrc; 0 for an empty code. `path` is the file the failure is about, which
// the POSIX table looks at to tell "path not found" from "file not found".
int LegacyFileCode(const std::error_code& error, const std::string& path = {});
// The system's part of LegacyFileCode, for a code of the system's or the generic
// category: on POSIX both are errno, told by one table; on Windows the system's code
// is the number itself, and a std::errc has none of Windows' numbers.
int SystemFileCode(const std::error_code& error, const std::string& path);

// The report's kind and message for a failure the library raised, in the programs'
// own terms: a file failure by the text of its LegacyFileCode; a directory the file
// can't hold as the read past its end it is; memory, a count past the 32-bit range,
// anything else with the library's text.
void ReportKindAndMessage(const zra::Error& failure, std::string& kind, std::string& message);

// Runs one whole program. Returns 0 when `body` returns; when a failure escapes it,
// writes out pending console output, prints the failure report for `moduleName` on
// standard error (none for FailedRun; a zra::Error as RaiseAsProgramFailure raises it)
// and returns 1.
int RunReported(const std::string& moduleName, const std::function<void()>& body);

// The report's text for a failure of `kind` with `message`, exactly as printed.
std::string FailureReportText(const std::string& kind, const std::string& moduleName,
                              const std::string& message);

}  // namespace platform
