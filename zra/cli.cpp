#include "cli.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <exception>
#include <new>
#include <string_view>

#include <CLI/CLI.hpp>

#include "output.h"
#include "platform/process.h"
#include "view.h"
#include "zra/error.h"
#include "zra/text.h"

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

#ifdef _WIN32
// Ctrl-C, Ctrl-Break or the console closed: the temporary files being written go, then the
// next handler, in the end the system's, ends the run.
BOOL WINAPI StopOnConsoleControl(DWORD) {
  RemoveTemporariesInFlight();
  return FALSE;
}

void RemoveTemporariesOnSignals() {
  SetConsoleCtrlHandler(&StopOnConsoleControl, TRUE);
}
#else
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

// Letters to change, insert, delete or swap to make `a` into `b`.
std::size_t EditDistance(const std::string& a, const std::string& b) {
  std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
  for (std::size_t i = 0; i <= a.size(); ++i)
    d[i][0] = i;
  for (std::size_t j = 0; j <= b.size(); ++j)
    d[0][j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    for (std::size_t j = 1; j <= b.size(); ++j) {
      d[i][j] = std::min(
          {d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1)});
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
      }
    }
  }
  return d[a.size()][b.size()];
}

// The command the arguments name, or "" when none is named: the first argument after
// the program's own options, which take no value.
std::string CommandWord(const std::vector<std::string>& arguments, std::string& unknownOption) {
  static constexpr std::string_view kOwn[] = {"-q", "--quiet", "-h", "--help", "--version"};
  for (std::size_t i = 1; i < arguments.size(); ++i) {
    const std::string& a = arguments[i];
    if (a.empty() || a[0] != '-') return a;
    if (a == "--") return i + 1 < arguments.size() ? arguments[i + 1] : "";
    if (std::find(std::begin(kOwn), std::end(kOwn), a) == std::end(kOwn)) {
      unknownOption = a;
      return "";
    }
  }
  return "";
}

// Why the command line names no command zra has, or "" when it names one. CLI11 says
// "A subcommand is required" of both a misspelt command and a missing one.
std::string CommandProblem(const CLI::App& app, const std::vector<std::string>& arguments) {
  std::string unknownOption;
  const std::string word = CommandWord(arguments, unknownOption);
  if (!unknownOption.empty()) {
    return "unknown option '" + MaskControls(unknownOption) + "' before the command";
  }
  // --help and --version need no command; a missing one is for CLI11 to refuse.
  if (word.empty()) return "";
  std::vector<std::string> names;
  for (const CLI::App* sub : app.get_subcommands([](const CLI::App*) { return true; }))
    names.push_back(sub->get_name());
  if (std::find(names.begin(), names.end(), word) != names.end()) return "";
  // The start of a name, else the closest one, if close enough to be a slip of the
  // fingers: two letters, or one of a short word.
  std::string nearest;
  std::size_t best = std::min<std::size_t>(2, (word.size() + 1) / 2) + 1;
  for (const std::string& name : names) {
    if (name.compare(0, word.size(), word) == 0) {
      nearest = name;
      break;
    }
    const std::size_t distance = EditDistance(word, name);
    if (distance < best) {
      nearest = name;
      best = distance;
    }
  }
  if (nearest.empty()) return "unknown command '" + MaskControls(word) + "'";
  return "unknown command '" + MaskControls(word) + "'; did you mean '" + nearest + "'?";
}

// The -q of each command it applies to, as its --help shows it; the commands that show
// nothing but their results take none.
void AddQuietOptions(CLI::App& app, Context& context) {
  struct Quiet {
    const char* command;
    const char* help;
  };
  static constexpr Quiet kQuiet[] = {
      {"extract", "Show no progress bar"},
      {"test", "Show no progress bar; print nothing when all is well"},
      {"diff", "Show no progress bar"},
      {"thumbs", "Show no progress bar"},
      {"pack", "Show no progress bar"},
      {"add", "Show no progress bar"},
      {"remove", "Show no progress bar"},
      {"update", "Show no progress bar"},
      {"merge", "Show no progress bar"},
      {"view", "Print the address and nothing else"},
  };
  for (const Quiet& q : kQuiet) {
    CLI::App* sub = nullptr;
    for (CLI::App* candidate : app.get_subcommands([](const CLI::App*) { return true; })) {
      if (candidate->get_name() == q.command) sub = candidate;
    }
    // A command may register its own, with a help of its own.
    if (sub == nullptr || sub->get_option_no_throw("-q") != nullptr) continue;
    sub->add_flag("-q,--quiet", context.quiet, q.help);
  }
}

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
  // CLI11 takes "/x" for an option on Windows; there it is a path from the drive's root
  // ("/mods/game.zra"), and zra's options are the same everywhere.
  app.allow_windows_style_options(false);
  app.add_flag("-q,--quiet", context.quiet, "Show no progress bar");

  AddReadCommands(app, context);
  AddWriteCommands(app, context);
  AddImageCommands(app, context);
  AddViewCommand(app, context);
  AddQuietOptions(app, context);

  std::vector<const char*> argv;
  argv.reserve(arguments.size());
  for (const std::string& argument : arguments)
    argv.push_back(argument.c_str());

  const std::string problem = CommandProblem(app, arguments);
  if (!problem.empty()) {
    Message(context, problem);
    Message(context, "'zra --help' lists the commands");
    return Finish(context, Exit::Usage);
  }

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
    } catch (const CLI::RequiredError& error) {
      // Of the program itself: no command named.
      Message(context, app.get_subcommands().empty() ? "no command given" : error.what());
      Message(context, "try 'zra --help'");
      return Finish(context, Exit::Usage);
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
    Message(context, error.path().empty() ? Reason(error) : error.path() + ": " + Reason(error));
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
  if (!PrepareProcess()) return static_cast<int>(Exit::Failed);
  RemoveTemporariesOnSignals();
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
