#include "process.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "target.h"

extern char** environ;

namespace testing_support {
namespace {

void Check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string(what) + ": " + std::strerror(errno));
}

}  // namespace

RunResult Run(const std::string& program, const std::vector<std::string>& args,
              const std::string& cwd, const std::optional<std::string>& input,
              const std::vector<std::string>& extraEnv, int processors) {
  int outPipe[2], errPipe[2], inPipe[2];
  Check(pipe2(outPipe, O_CLOEXEC) == 0, "pipe");
  Check(pipe2(errPipe, O_CLOEXEC) == 0, "pipe");
  Check(pipe2(inPipe, O_CLOEXEC) == 0, "pipe");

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

  // A program that does not read all its input must not make the test die of SIGPIPE.
  signal(SIGPIPE, SIG_IGN);
  std::string pending = input.value_or("");
  size_t written = 0;
  if (pending.empty()) {
    close(inPipe[1]);
    inPipe[1] = -1;
  }

  RunResult result;
  bool outOpen = true, errOpen = true;
  while (outOpen || errOpen) {
    pollfd fds[3];
    int n = 0;
    if (outOpen) fds[n++] = {outPipe[0], POLLIN, 0};
    if (errOpen) fds[n++] = {errPipe[0], POLLIN, 0};
    if (inPipe[1] >= 0) fds[n++] = {inPipe[1], POLLOUT, 0};
    if (poll(fds, static_cast<nfds_t>(n), -1) < 0) {
      if (errno == EINTR) continue;
      Check(false, "poll");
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
  close(outPipe[0]);
  close(errPipe[0]);

  int status = 0;
  rusage usage{};
  while (wait4(pid, &status, 0, &usage) < 0) {
    Check(errno == EINTR, "wait4");
  }
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  result.peakRssKib = usage.ru_maxrss;
  return result;
}

int AvailableProcessors() {
  cpu_set_t mine;
  return sched_getaffinity(0, sizeof mine, &mine) == 0 ? CPU_COUNT(&mine) : 1;
}

}  // namespace testing_support
