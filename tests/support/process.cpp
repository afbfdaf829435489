#include "process.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string_view>
#include <thread>

#include "target.h"

extern char** environ;

namespace testing_support {
namespace {

void Check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string(what) + ": " + std::strerror(errno));
}

// A pseudo-terminal as standard output: `fds[0]` the side read here, `fds[1]` the
// program's. It is wide enough that no line wraps, and it translates nothing.
void OpenTerminal(int fds[2]) {
  winsize size{};
  size.ws_row = 50;
  size.ws_col = 400;
  Check(openpty(&fds[0], &fds[1], nullptr, nullptr, &size) == 0, "openpty");
  termios mode{};
  Check(tcgetattr(fds[1], &mode) == 0, "tcgetattr");
  mode.c_oflag &= ~static_cast<tcflag_t>(OPOST);
  Check(tcsetattr(fds[1], TCSANOW, &mode) == 0, "tcsetattr");
  for (int i = 0; i < 2; ++i)
    Check(fcntl(fds[i], F_SETFD, FD_CLOEXEC) == 0, "fcntl");
}

// Wine's console wraps every write to a terminal in the codes that hide and show the
// cursor. They are Wine's, not the program's, and are taken out.
std::string WithoutWineCursorCodes(std::string out) {
  constexpr std::string_view kCodes[] = {"\x1b[?25l", "\x1b[?25h"};
  for (std::string_view code : kCodes) {
    for (std::size_t at; (at = out.find(code)) != std::string::npos;)
      out.erase(at, code.size());
  }
  return out;
}

}  // namespace

RunResult Run(const std::string& program, const std::vector<std::string>& args,
              const std::string& cwd, const std::optional<std::string>& input,
              const std::vector<std::string>& extraEnv, int processors) {
  RunOptions options;
  options.input = input;
  options.extraEnv = extraEnv;
  options.processors = processors;
  return Run(program, args, cwd, options);
}

namespace {

RunResult RunOnce(const std::string& program, const std::vector<std::string>& args,
                  const std::string& cwd, const RunOptions& options) {
  const std::optional<std::string>& input = options.input;
  const std::vector<std::string>& extraEnv = options.extraEnv;
  const int processors = options.processors;
  auto closed = [&](int fd) {
    return std::find(options.closedStreams.begin(), options.closedStreams.end(), fd) !=
           options.closedStreams.end();
  };
  int outPipe[2], errPipe[2], inPipe[2];
  if (options.outputIsTerminal) {
    OpenTerminal(outPipe);
  } else {
    Check(pipe2(outPipe, O_CLOEXEC) == 0, "pipe");
  }
  Check(pipe2(errPipe, O_CLOEXEC) == 0, "pipe");
  Check(pipe2(inPipe, O_CLOEXEC) == 0, "pipe");
  // Closed before the program exists, so its very first write meets no reader.
  if (options.outputReaderGone) close(outPipe[0]);

  const Command command = CommandFor(program);
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e)
    env.emplace_back(*e);
  env.insert(env.end(), extraEnv.begin(), extraEnv.end());
  std::erase_if(env, [&](const std::string& e) {
    const std::string name = e.substr(0, e.find('='));
    if (command.dropLocale && (name == "LANG" || name.starts_with("LC_"))) return true;
    for (const std::string& added : command.env) {
      if (added.substr(0, added.find('=')) == name) return true;
    }
    return false;
  });
  env.insert(env.end(), command.env.begin(), command.env.end());
  std::vector<char*> envp;
  for (auto& e : env)
    envp.push_back(e.data());
  envp.push_back(nullptr);

  std::vector<std::string> argStore = command.argv;
  argStore.insert(argStore.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argStore)
    argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid = fork();
  Check(pid >= 0, "fork");
  if (pid == 0) {
    dup2(inPipe[0], 0);
    dup2(outPipe[1], 1);
    dup2(errPipe[1], 2);
    for (int fd : options.closedStreams)
      close(fd);
    // This process ignores SIGPIPE (below); the program must not inherit that.
    signal(SIGPIPE, SIG_DFL);
    if (chdir(cwd.c_str()) != 0) _exit(126);
    if (processors > 0) {
      cpu_set_t mine, pinned;
      CPU_ZERO(&pinned);
      if (sched_getaffinity(0, sizeof mine, &mine) != 0) _exit(125);
      for (int cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < processors; ++cpu) {
        if (CPU_ISSET(cpu, &mine)) {
          CPU_SET(cpu, &pinned);
          ++taken;
        }
      }
      if (sched_setaffinity(0, sizeof pinned, &pinned) != 0) _exit(125);
    }
    execve(argStore[0].c_str(), argv.data(), envp.data());
    _exit(127);
  }
  close(inPipe[0]);
  close(outPipe[1]);
  close(errPipe[1]);
  // Read ends of the parent's that are still open; one for a closed stream gets nothing.
  bool outOpen = !options.outputReaderGone;
  bool errOpen = true;
  if (outOpen && closed(1)) {
    close(outPipe[0]);
    outOpen = false;
  }
  if (closed(2)) {
    close(errPipe[0]);
    errOpen = false;
  }

  // A program that does not read all its input must not make the test die of SIGPIPE.
  signal(SIGPIPE, SIG_IGN);
  std::string pending = input.value_or("");
  size_t written = 0;
  if (pending.empty() || closed(0)) {
    close(inPipe[1]);
    inPipe[1] = -1;
  }

  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline = Clock::now() + std::chrono::seconds(options.timeoutSeconds);
  bool killed = false;
  // Milliseconds left before the program is killed, -1 for no limit.
  auto left = [&]() -> int {
    if (options.timeoutSeconds <= 0 || killed) return -1;
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return static_cast<int>(std::max<long long>(ms.count(), 0));
  };

  RunResult result;
  while (outOpen || errOpen) {
    pollfd fds[3];
    int n = 0;
    if (outOpen) fds[n++] = {outPipe[0], POLLIN, 0};
    if (errOpen) fds[n++] = {errPipe[0], POLLIN, 0};
    if (inPipe[1] >= 0) fds[n++] = {inPipe[1], POLLOUT, 0};
    const int ready = poll(fds, static_cast<nfds_t>(n), left());
    if (ready < 0) {
      if (errno == EINTR) continue;
      Check(false, "poll");
    }
    if (ready == 0) {
      kill(pid, SIGKILL);
      killed = true;
      continue;
    }
    for (int i = 0; i < n; ++i) {
      if (fds[i].revents == 0) continue;
      if (fds[i].fd == inPipe[1]) {
        ssize_t w = write(inPipe[1], pending.data() + written, pending.size() - written);
        if (w > 0) written += static_cast<size_t>(w);
        if (w < 0 || written == pending.size()) {
          close(inPipe[1]);
          inPipe[1] = -1;
        }
        continue;
      }
      char buf[65536];
      ssize_t r = read(fds[i].fd, buf, sizeof buf);
      if (r > 0) {
        (fds[i].fd == outPipe[0] ? result.out : result.err).append(buf, static_cast<size_t>(r));
      } else if (r == 0 || errno != EINTR) {
        if (fds[i].fd == outPipe[0])
          outOpen = false;
        else
          errOpen = false;
      }
    }
  }
  if (inPipe[1] >= 0) close(inPipe[1]);
  if (!options.outputReaderGone && !closed(1)) close(outPipe[0]);
  if (!closed(2)) close(errPipe[0]);

  int status = 0;
  rusage usage{};
  // A program whose streams are all closed can still hang: it is waited for as long as
  // the limit allows.
  for (;;) {
    const pid_t done = wait4(pid, &status, left() < 0 ? 0 : WNOHANG, &usage);
    if (done == pid) break;
    if (done < 0) {
      Check(errno == EINTR, "wait4");
      continue;
    }
    if (left() == 0) {
      kill(pid, SIGKILL);
      killed = true;
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  if (options.outputIsTerminal && IsWindowsTarget())
    result.out = WithoutWineCursorCodes(result.out);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  result.peakRssKib = usage.ru_maxrss;
  return result;
}

}  // namespace

RunResult Run(const std::string& program, const std::vector<std::string>& args,
              const std::string& cwd, const RunOptions& options) {
  RunResult result = RunOnce(program, args, cwd, options);
  // Every run of ZraPack or ZraUnpack ends by writing what it printed, at the least its
  // banner, so a Windows program that left standard output empty never came to run:
  // Wine failed to start it, as it now and then does under load. Such a start is tried
  // again, and said so in the test's output; the Linux programs are never retried.
  const bool outputSeen = !options.outputReaderGone &&
                          std::find(options.closedStreams.begin(), options.closedStreams.end(),
                                    1) == options.closedStreams.end();
  // zra may rightly print nothing (extract -q): its runs are taken as they come.
  const std::size_t slash = program.rfind('/');
  const std::string name = slash == std::string::npos ? program : program.substr(slash + 1);
  const bool underRunner =
      CommandFor(program).argv.size() > 1 && (name == "ZraPack" || name == "ZraUnpack");
  for (int retry = 1; retry <= 2 && underRunner && outputSeen && result.out.empty(); ++retry) {
    std::string err = result.err;
    while (!err.empty() && (err.back() == '\n' || err.back() == '\r'))
      err.pop_back();
    std::printf(
        "%s did not start under the runner (status %d, standard error \"%s\"): "
        "starting it again\n",
        program.c_str(), result.status, err.c_str());
    result = RunOnce(program, args, cwd, options);
  }
  return result;
}

int AvailableProcessors() {
  cpu_set_t mine;
  return sched_getaffinity(0, sizeof mine, &mine) == 0 ? CPU_COUNT(&mine) : 1;
}

}  // namespace testing_support
