// Test support: which build of the programs the end-to-end tests run, and the few
// things a test must know that differ between the Linux and the Windows programs.
//
// By default the tests run the Linux programs they were built with. When ZRA_TEST_PACK,
// ZRA_TEST_UNPACK and ZRA_TEST_ZRA name the Windows executables, Run() starts those
// instead, through the program ZRA_TEST_RUNNER names (wine64, looked up on PATH), for
// every program named ZraPack, ZraUnpack or zra.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace testing_support {

// True when the programs under test are the Windows ones.
bool IsWindowsTarget();

// How the program under test names itself in the failure report: `program` ("ZraPack")
// on Linux, with ".exe" on Windows.
std::string ModuleName(const std::string& program);

// The path delimiter the programs under test use: "/" or "\".
std::string Delimiter();

// An absolute Linux path as the programs under test see it: as it is on Linux, and on
// drive Z:, with backslashes, under Wine ("/tmp/x" is "Z:\tmp\x").
std::string NativePath(const std::string& linuxPath);

// Whether the wildcard search also matches a long name through its 8.3 alias, so that
// "*.bmp" finds x.bmpx (alias X~1.BMP): true on Windows, where Wine makes an alias for
// every long name, as a volume with short names enabled does.
bool ShortNamesMatchPatterns();

// Whether the programs see the entries that only POSIX has as they are: FIFOs, and names
// that are not UTF-8. Wine shows a FIFO as a plain file and replaces a stray byte in a
// name before a Windows program sees it, so the Windows programs never meet either.
bool SeesPosixOnlyEntries();

// The message of the failure to enter a file as if it were a folder: ENOTDIR's code 3,
// "Invalid filename", on Linux; ERROR_DIRECTORY (267) from SetCurrentDirectory on Windows.
std::string NotAFolderMessage();

// Text the program under test wrote, with the Linux line ends: zra.exe ends its lines
// as Windows does, "\r\n", where the Linux zra writes "\n".
std::string LinuxLineEnds(std::string text);

// The command that runs `program`: itself, or the runner and the Windows executable that
// stand for it. Also the environment entries the Windows programs need, added last.
struct Command {
  std::vector<std::string> argv;  // the program, or the runner and the executable
  std::vector<std::string> env;   // entries to add to the environment
  bool dropLocale = false;        // leave out inherited and given LC_* and LANG entries
};
Command CommandFor(const std::string& program);

}  // namespace testing_support
