// What a program sets up about its own process before it does anything else.
#pragma once

namespace platform {

// Makes the standard streams safe to use for the rest of the run, and returns false
// when that can't be done (the program must then end at once, with status 1):
// - each of descriptors 0, 1 and 2 that is closed is opened on the null device, so that
//   no file the program opens later takes its place and receives console text;
// - a write to a pipe whose reader has gone fails like any other write, and the run
//   ends with its failure report, instead of the process being killed unannounced.
// Call it first in main, before any file is opened.
bool PrepareStandardStreams() noexcept;

}  // namespace platform
