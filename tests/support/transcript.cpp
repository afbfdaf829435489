/*
 * Builds the text a test expects from a program run and compares real output with it, either as
 * whole strings or against a stored file. Output passes from MatchesTranscript, which takes the
 * banner off, to MatchesGoldenFile, which compares the rest byte for byte or stores it when
 * ZRA_UPDATE_GOLDEN is 1. FailureReport and MaskAddress meet in the same eight X's, so a masked
 * report can be compared whole.
 */
#include "transcript.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "target.h"

namespace testing_support {

std::string Banner(const std::string& program) {
  return "\r\n" + program + " for Tavrin 1.0\r\n\r\n";
}

std::string FailureReport(const std::string& program, const std::string& kind,
                          const std::string& message) {
  return "Exception " + kind + " in module " + ModuleName(program) + " at XXXXXXXX.\r\n" + message +
         "\r\n\r\n";
}

std::string MaskAddress(std::string err) {
  static const std::string marker = " at ";
  for (std::size_t at = err.find(marker); at != std::string::npos; at = err.find(marker, at + 1)) {
    // The eight digits end at digits + 7 and the full stop sits at digits + 8, so at least digits
    // + 9 characters must be there before either is read.
    const std::size_t digits = at + marker.size();
    if (err.compare(0, 10, "Exception ") != 0 || digits + 9 > err.size() ||
        err[digits + 8] != '.') {
      // An " at " inside a path or message is passed over and the search goes on one character
      // further.
      continue;
    }
    bool hex = true;
    for (std::size_t i = digits; i < digits + 8; ++i)
      hex = hex && ((err[i] >= '0' && err[i] <= '9') || (err[i] >= 'A' && err[i] <= 'F'));
    if (hex) return err.replace(digits, 8, "XXXXXXXX");
  }
  return err;
}

::testing::AssertionResult MatchesGoldenFile(const std::string& actual, const std::string& path) {
  const char* update = std::getenv("ZRA_UPDATE_GOLDEN");
  if (update != nullptr && std::string(update) == "1") {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    // Binary mode here and in the read below keeps each \r\n as it is.
    std::ofstream(path, std::ios::binary) << actual;
    return ::testing::AssertionSuccess();
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) return ::testing::AssertionFailure() << "no transcript " << path;
  const std::string want(std::istreambuf_iterator<char>(in), {});
  if (actual == want) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "differs from " << path << "\nwant:\n"
                                       << ::testing::PrintToString(want) << "\ngot:\n"
                                       << ::testing::PrintToString(actual);
}

::testing::AssertionResult MatchesTranscript(const std::string& out, const std::string& program,
                                             const std::string& name) {
  const std::string banner = Banner(program);
  // Checked before the golden file is touched, so output without its banner is not stored even in
  // an updating run.
  if (!out.starts_with(banner)) {
    return ::testing::AssertionFailure() << "output does not start with the banner:\n"
                                         << ::testing::PrintToString(out);
  }
  const std::filesystem::path file = std::filesystem::path(ZRA_GOLDEN_DIR) / program / name;
  return MatchesGoldenFile(out.substr(banner.size()), file.string());
}

}  // namespace testing_support
