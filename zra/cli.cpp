#include "cli.h"

#include <cerrno>
#include <cstdio>
#include <exception>
#include <new>

#include <CLI/CLI.hpp>

#include "output.h"
#include "platform/process.h"
#include "view.h"
#include "zra/error.h"

#ifdef _WIN32
#include <windows.h>
// After <windows.h>, whose types it uses.
#include <conio.h>
#include <io.h>
#include <shellapi.h>
#else
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>
#endif

namespace zra::cli {
namespace {

constexpr const char* kExitStatuses =
    "'zra COMMAND --help' tells more of each command. Messages go to standard error.\n"
    "\n"
    "Exit status, the same for every command:\n"
    "  0  success (diff: no difference)\n"
    "  1  differences found, or some entries damaged or not extracted\n"
    "  2  usage error\n"
    "  3  the archive can't be opened or its directory is unreadable\n"
    "  4  no entry matched the patterns or the name\n";

// A program started with standard input, output or error closed would otherwise
// write its results into the first file it opens. Writing to a closed pipe is a
// failed write, reported like any other, not a silent death. False when the streams
// can't be made safe.
bool PrepareProcess() {
#ifdef _WIN32
  // The console shows the UTF-8 this program writes.
  SetConsoleOutputCP(CP_UTF8);
#endif
  return platform::PrepareStandardStreams();
}

// Whether standard output was closed when the program started (a shell's >&-), before
// PrepareProcess puts the null device there. Windows leaves a closed handle closed, and
// a write to it fails by itself.
bool OutputClosed() {
#ifdef _WIN32
  return false;
#else
  return fcntl(STDOUT_FILENO, F_GETFD) == -1 && errno == EBADF;
#endif
}

#ifndef _WIN32
// Ctrl-C, kill or a closed terminal: the temporary files being written go, then the
// signal ends the run as it would have, so that the shell sees the signal.
extern "C" void StopOnSignal(int signal) {
  RemoveTemporariesInFlight();
  raise(signal);  // the default action once the handler returns (SA_RESETHAND)
}

void RemoveTemporariesOnSignals() {
  const int signals[] = {SIGINT, SIGTERM, SIGHUP};
  struct sigaction action {};
  action.sa_handler = StopOnSignal;
  action.sa_flags = SA_RESETHAND;
  sigemptyset(&action.sa_mask);
  for (const int s : signals)
    sigaddset(&action.sa_mask, s);
  for (const int s : signals) {
    struct sigaction old {};
    // Ignored by nohup, or by the shell for a background job: left so.
    if (sigaction(s, nullptr, &old) != 0 || old.sa_handler == SIG_IGN) continue;
    sigaction(s, &action, nullptr);
  }
}
#endif

bool IsTerminal(std::FILE* stream) {
#ifdef _WIN32
  return _isatty(_fileno(stream)) != 0;
#else
  return isatty(fileno(stream)) != 0;
#endif
}

#ifdef _WIN32
// The arguments as UTF-8, from the wide command line: the ANSI code page can't hold
// every name a user types.
std::vector<std::string> WideArguments() {
  std::vector<std::string> arguments;
  int count = 0;
  LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &count);
  if (wide == nullptr) return arguments;
  for (int i = 0; i < count; ++i) {
    const int length = WideCharToMultiByte(CP_UTF8, 0, wide[i], -1, nullptr, 0, nullptr, nullptr);
    std::string text(length > 0 ? static_cast<std::size_t>(length) : 1, '\0');
    if (length > 0) {
      WideCharToMultiByte(CP_UTF8, 0, wide[i], -1, text.data(), length, nullptr, nullptr);
    }
    text.resize(text.size() - 1);
    arguments.push_back(std::move(text));
  }
  LocalFree(wide);
  return arguments;
}
#endif

#ifdef _WIN32
// True when no other program shares this console: Explorer started zra.exe (a double
// click, or an archive dropped on it), and the window closes as soon as it ends.
bool OwnConsole() {
  DWORD processes[2];
  return GetConsoleProcessList(processes, 2) == 1;
}

// Keeps the window open until the user has read it.
void WaitForKey() {
  std::fputs("\nPress any key to close this window.\n", stderr);
  std::fflush(stderr);
  FlushConsoleInputBuffer(GetStdHandle(STD_INPUT_HANDLE));
  (void)_getch();
}

// An archive dropped on zra.exe comes as its full path alone: "C:\mods\cars.zra",
// "\\server\share\cars.zra". Only a file that is there is taken for one, so that a
// mistyped command stays a usage error.
bool IsDroppedArchive(Context& context, const std::string& argument) {
  const bool drive =
      argument.size() > 3 && argument[1] == ':' && (argument[2] == '\\' || argument[2] == '/');
  const bool share = argument.starts_with("\\\\");
  if (!drive && !share) return false;
  try {
    context.env->OpenForRead(argument)->Close();
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

// Explorer's two ways of starting zra.exe, turned into commands: with no argument, the
// help; with an archive dropped on it, the gallery in the default browser, served until
// the window is closed. In a console of its own, the help or a failure stays on screen
// until a key is pressed. Any other start runs as it is.
int RunFromExplorer(std::vector<std::string> arguments, Context& context) {
  const bool own = OwnConsole();
  const bool alone = arguments.size() == 1;
  if (alone && own) arguments.emplace_back("--help");
  if (arguments.size() == 2 && IsDroppedArchive(context, arguments[1]))
    arguments = {arguments[0], "view", "--open", arguments[1]};
  const int status = Run(arguments, context);
  if (own && (alone || status != 0)) WaitForKey();
  return status;
}
#endif

int Finish(Context& context, Exit status) {
  context.Report(status);
  return static_cast<int>(context.status);
}

}  // namespace

int Run(const std::vector<std::string>& arguments, Context& context) {
  CLI::App app{
      "Look into .zra archives, take files out, test, compare and change them, see their images.",
      "zra"};
  app.footer(kExitStatuses);
  app.set_version_flag("--version", "zra " ZRA_VERSION, "Print the version and exit");
  app.require_subcommand(1);
  app.fallthrough();
  app.add_flag("-q,--quiet", context.quiet, "Show no progress bar");

  AddReadCommands(app, context);
  AddWriteCommands(app, context);
  AddImageCommands(app, context);
  AddViewCommand(app, context);

  std::vector<const char*> argv;
  argv.reserve(arguments.size());
  for (const std::string& argument : arguments)
    argv.push_back(argument.c_str());

  try {
    try {
      app.parse(static_cast<int>(argv.size()), argv.data());
    } catch (const CLI::CallForHelp&) {
      // The help of the (sub)command asked for, on standard output; help() hands on to
      // the subcommand chosen.
      WriteOut(context, app.help());
    } catch (const CLI::CallForAllHelp&) {
      WriteOut(context, app.help("", CLI::AppFormatMode::All));
    } catch (const CLI::CallForVersion& version) {
      WriteOut(context, std::string(version.what()) + "\n");
    } catch (const CLI::ParseError& error) {
      Message(context, error.what());
      Message(context, "try 'zra --help'");
      return Finish(context, Exit::Usage);
    }
    FlushOut(context);
  } catch (const Failure& failure) {
    Message(context, failure.what());
    return Finish(context, failure.status());
  } catch (const zra::Error& error) {
    Message(context, error.what());
    return Finish(context, Exit::Unreadable);
  } catch (const std::bad_alloc&) {
    Message(context, "out of memory");
    return Finish(context, Exit::Unreadable);
  }
  return static_cast<int>(context.status);
}

int Main(int argc, char** argv) {
  const bool outputClosed = OutputClosed();
  // Nothing can be said safely then, and nothing was done: status 1, as for a run that
  // did not do all it was asked.
  if (!PrepareProcess()) return static_cast<int>(Exit::Differences);
#ifndef _WIN32
  RemoveTemporariesOnSignals();
#endif
  Context context;
  context.stdoutClosed = outputClosed;
  context.env = &Env::Default();
  context.stdoutTerminal = IsTerminal(stdout);
  context.stderrTerminal = IsTerminal(stderr);
#ifdef _WIN32
  (void)argc;
  (void)argv;
  return RunFromExplorer(WideArguments(), context);
#else
  return Run(std::vector<std::string>(argv, argv + argc), context);
#endif
}

}  // namespace zra::cli
