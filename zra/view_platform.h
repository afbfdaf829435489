// The system's part of zra view: its listening socket, the sockets it keeps to cut
// connections, and the stop request from the keyboard (Ctrl-C, a signal, or the console
// window closed on Windows). POSIX sockets and signals, or Winsock and the console's
// control handler.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

#ifdef _WIN32
#include <winsock2.h>
#endif

namespace zra::cli::view_platform {

#ifdef _WIN32
using Socket = SOCKET;
inline const Socket kNoSocket = INVALID_SOCKET;
#else
using Socket = int;
inline const Socket kNoSocket = -1;
#endif

// A socket listening on 127.0.0.1:`port` (0: any free port), not inherited by programs
// started later, and the port it got. Throws std::runtime_error saying why not.
Socket ListenOnLoopback(int port, int& boundPort);

// A second socket for the same connection, or kNoSocket when none is to be had: cutting
// a connection through it never meets a number the server library closed and reused.
Socket Duplicate(Socket socket);
// Ends both directions of the connection; the server's thread sees it closed.
void ShutBoth(Socket socket);
void Close(Socket socket);

// `bytes` bytes from the system's cryptographic random source (getrandom, or
// BCryptGenRandom on Windows), as 2 × `bytes` lower-case hex digits. Throws
// std::runtime_error when the system gives none.
std::string RandomHex(std::size_t bytes);

// Asks the desktop to show `address` in the default web browser, without waiting for
// it (ShellExecuteW on Windows, xdg-open elsewhere). False when that could not start.
bool OpenInBrowser(const std::string& address);

// While one lives, Ctrl-C and SIGTERM (on Windows: Ctrl-C, Ctrl-Break and the console
// window closed) are a request to stop, taken by Wait in ordinary code instead of
// ending the process. Make it before any thread of the server starts.
class StopRequests {
 public:
  StopRequests();
  ~StopRequests();
  StopRequests(const StopRequests&) = delete;
  StopRequests& operator=(const StopRequests&) = delete;

  // True when a stop was asked within `wait` (or before).
  bool Wait(std::chrono::milliseconds wait) const;

 private:
  struct Saved;
  Saved* saved_;
};

}  // namespace zra::cli::view_platform
