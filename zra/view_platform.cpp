#include "view_platform.h"

#include <cstdint>
#include <cstring>
#include <stdexcept>

#ifdef _WIN32
#include <windows.h>
// After <windows.h>, whose types they use.
#include <bcrypt.h>
#include <shellapi.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#else
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include <cerrno>
#endif

namespace zra::cli::view_platform {

namespace {

std::string Hex(const unsigned char* data, std::size_t length) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  text.reserve(length * 2);
  for (std::size_t i = 0; i < length; ++i) {
    text += kHex[data[i] >> 4];
    text += kHex[data[i] & 15];
  }
  return text;
}

}  // namespace

#ifdef _WIN32

std::string RandomHex(std::size_t bytes) {
  std::string raw(bytes, '\0');
  auto* data = reinterpret_cast<unsigned char*>(raw.data());
  if (BCryptGenRandom(nullptr, data, static_cast<ULONG>(bytes), BCRYPT_USE_SYSTEM_PREFERRED_RNG) !=
      0) {
    throw std::runtime_error("the system's random source gave nothing");
  }
  return Hex(data, bytes);
}

namespace {

std::string ErrorText(int code) {
  wchar_t* text = nullptr;
  const DWORD length = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, static_cast<DWORD>(code), 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::string out;
  if (length > 0 && text != nullptr) {
    const int n = WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(length), nullptr, 0,
                                      nullptr, nullptr);
    out.resize(static_cast<std::size_t>(n));
    WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(length), out.data(), n, nullptr,
                        nullptr);
    while (!out.empty() &&
           (out.back() == '\n' || out.back() == '\r' || out.back() == ' ' || out.back() == '.')) {
      out.pop_back();
    }
  }
  if (text != nullptr) LocalFree(text);
  return out.empty() ? "socket error " + std::to_string(code) : out;
}

// Winsock started once, for the life of the process.
void StartWinsock() {
  static const int started = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data);
  }();
  if (started != 0) throw std::runtime_error(ErrorText(started));
}

// A stream socket not inherited by programs started later, with exclusive use of its
// port, or kNoSocket with the error in SocketError().
Socket OpenListener() {
  StartWinsock();
  const Socket s =
      WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == kNoSocket) return s;
  // Not SO_REUSEADDR: on Windows it lets another program bind the same port and take
  // the connections. Exclusive use is the safe form.
  const BOOL yes = TRUE;
  setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&yes), sizeof yes);
  return s;
}

int SocketError() {
  return WSAGetLastError();
}

using AddressLength = int;

}  // namespace

Socket Duplicate(Socket socket) {
  WSAPROTOCOL_INFOW info;
  if (WSADuplicateSocketW(socket, GetCurrentProcessId(), &info) != 0) return kNoSocket;
  return WSASocketW(FROM_PROTOCOL_INFO, FROM_PROTOCOL_INFO, FROM_PROTOCOL_INFO, &info, 0,
                    WSA_FLAG_NO_HANDLE_INHERIT);
}

void ShutBoth(Socket socket) {
  shutdown(socket, SD_BOTH);
}

void Close(Socket socket) {
  closesocket(socket);
}

bool OpenInBrowser(const std::string& address) {
  const int n = MultiByteToWideChar(CP_UTF8, 0, address.c_str(), -1, nullptr, 0);
  if (n <= 0) return false;
  std::wstring wide(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, address.c_str(), -1, wide.data(), n);
  const auto result = reinterpret_cast<INT_PTR>(
      ShellExecuteW(nullptr, L"open", wide.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
  return result > 32;  // its way of saying success
}

// The console's control handler runs on a thread of its own that the system starts;
// it only records the request. A closed console window ends the process once the
// handler returns, so the handler gives the server a moment to stop first.
namespace {

std::mutex stopMutex;
std::condition_variable stopAsked;
bool stopRequested = false;

BOOL WINAPI OnConsoleControl(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT: {
      {
        const std::lock_guard lock(stopMutex);
        stopRequested = true;
      }
      stopAsked.notify_all();
      if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) Sleep(1000);
      return TRUE;
    }
    default:
      return FALSE;
  }
}

}  // namespace

struct StopRequests::Saved {};

StopRequests::StopRequests() : saved_(nullptr) {
  {
    const std::lock_guard lock(stopMutex);
    stopRequested = false;
  }
  SetConsoleCtrlHandler(&OnConsoleControl, TRUE);
}

StopRequests::~StopRequests() {
  SetConsoleCtrlHandler(&OnConsoleControl, FALSE);
}

// Taken once, as a signal is.
bool StopRequests::Wait(std::chrono::milliseconds wait) const {
  std::unique_lock lock(stopMutex);
  const bool asked = stopAsked.wait_for(lock, wait, [] { return stopRequested; });
  stopRequested = false;
  return asked;
}

#else  // POSIX

std::string RandomHex(std::size_t bytes) {
  std::string raw(bytes, '\0');
  auto* data = reinterpret_cast<unsigned char*>(raw.data());
  for (std::size_t got = 0; got < bytes;) {
    const ssize_t n = getrandom(data + got, bytes - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw std::runtime_error(std::string("getrandom: ") + std::strerror(errno));
    got += static_cast<std::size_t>(n);
  }
  return Hex(data, bytes);
}

namespace {

// A stream socket closed on exec, which may bind a port again at once that a gallery
// just left, or kNoSocket with the error in SocketError().
Socket OpenListener() {
  const Socket s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s == kNoSocket) return s;
  // Not SO_REUSEPORT: with it a second gallery on the same port would bind too, and the
  // kernel would share the connections between two archives.
  const int yes = 1;
  setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  return s;
}

int SocketError() {
  return errno;
}

std::string ErrorText(int code) {
  return std::strerror(code);
}

using AddressLength = socklen_t;

}  // namespace

Socket Duplicate(Socket socket) {
  return fcntl(socket, F_DUPFD_CLOEXEC, 0);
}

void ShutBoth(Socket socket) {
  shutdown(socket, SHUT_RDWR);
}

void Close(Socket socket) {
  close(socket);
}

extern "C" char** environ;

bool OpenInBrowser(const std::string& address) {
  // The child starts with no signal blocked, whatever StopRequests holds here.
  posix_spawnattr_t attributes;
  if (posix_spawnattr_init(&attributes) != 0) return false;
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);
  std::string program = "xdg-open";
  std::string argument = address;
  char* argv[] = {program.data(), argument.data(), nullptr};
  pid_t child = -1;
  const int started = posix_spawnp(&child, "xdg-open", nullptr, &attributes, argv, environ);
  posix_spawnattr_destroy(&attributes);
  if (started != 0) return false;
  // Reaped when it ends, so that it leaves no zombie behind.
  std::thread([child] { waitpid(child, nullptr, 0); }).detach();
  return true;
}

// SIGINT and SIGTERM blocked in this thread and in every thread it starts while this
// lives, so that one thread can wait for them and stop the server from ordinary code,
// not from a signal handler.
struct StopRequests::Saved {
  sigset_t set;
  sigset_t previous;
};

StopRequests::StopRequests() : saved_(new Saved) {
  sigemptyset(&saved_->set);
  sigaddset(&saved_->set, SIGINT);
  sigaddset(&saved_->set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &saved_->set, &saved_->previous);
}

StopRequests::~StopRequests() {
  pthread_sigmask(SIG_SETMASK, &saved_->previous, nullptr);
  delete saved_;
}

bool StopRequests::Wait(std::chrono::milliseconds wait) const {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(wait);
  const timespec span{static_cast<time_t>(seconds.count()),
                      static_cast<long>((wait - seconds).count() * 1'000'000)};
  const int signal = sigtimedwait(&saved_->set, nullptr, &span);
  return signal == SIGINT || signal == SIGTERM;
}

#endif

Socket ListenOnLoopback(int port, int& boundPort) {
  const Socket s = OpenListener();
  const auto fail = [&s] {
    const int error = SocketError();
    if (s != kNoSocket) Close(s);
    throw std::runtime_error(ErrorText(error));
  };
  if (s == kNoSocket) fail();
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  AddressLength length = sizeof address;
  if (bind(s, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      listen(s, 128) != 0 || getsockname(s, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    fail();
  }
  boundPort = ntohs(address.sin_port);
  return s;
}

}  // namespace zra::cli::view_platform
