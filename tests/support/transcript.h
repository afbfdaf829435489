// Test support: what the programs print that many tests compare whole. The banner and
// the masking of the report's code address live here alone; longer expected outputs are
// files under tests/golden, which a person can read and diff.
#pragma once

#include <gtest/gtest.h>

#include <string>

namespace testing_support {

// The lines each run of `program` ("ZraPack", "ZraUnpack") starts with.
std::string Banner(const std::string& program);

// The last lines of a run that went through.
inline const std::string kDone = "\r\nDone.\r\n";

// The failure report as it stands on standard error, with its address masked as
// MaskAddress masks it. `kind` is the exception's ("EInOutError"); `message` carries its
// final full stop.
std::string FailureReport(const std::string& program, const std::string& kind,
                          const std::string& message);

// `err` with the report's code address, the implementation's choice, replaced by
// XXXXXXXX when it is eight upper-case hex digits. Anything else is left as it is, so that
// a malformed address fails the comparison.
std::string MaskAddress(std::string err);

// `actual` against the file at `path`, byte for byte. With ZRA_UPDATE_GOLDEN=1 in the
// environment the file (and its folder) is written from `actual` instead.
::testing::AssertionResult MatchesGoldenFile(const std::string& actual, const std::string& path);

// Standard output `out` against the transcript tests/golden/PROGRAM/NAME: the program's
// banner, then the file's bytes. With ZRA_UPDATE_GOLDEN=1 in the environment the file is
// written from `out` instead, so that an intended change of output is one run and a diff
// to review.
::testing::AssertionResult MatchesTranscript(const std::string& out, const std::string& program,
                                             const std::string& name);

}  // namespace testing_support
