// What each system gives the console: its standard streams, unbuffered. The buffering
// and the line rules that every platform shares are in console.cpp.
#pragma once

#include <string_view>

namespace platform::console_device {

// True when standard output is a terminal (a console window), which sees every write
// at once.
bool OutputIsTerminal();
// Writes all of `text` to standard output; raises FileFailure when it can't.
void WriteOutput(std::string_view text);
// Reads one byte of standard input; false at its end or when it can't be read.
bool ReadInputByte(char& c);

}  // namespace platform::console_device
