// zra view: the command. The server is in view_server.cpp and the files beside it; the
// page itself (view_page.html, .css, .js) is compiled in.
#include "view.h"

#include <CLI/CLI.hpp>

#include "output.h"

#ifdef ZRA_HAVE_VIEW

#include <atomic>
#include <cstdlib>
#include <stdexcept>
#include <thread>

#include "view_platform.h"
#include "zra/env.h"
#include "zra/reader.h"

namespace zra::cli {
namespace {

struct ViewOptions {
  std::string archive;
  int port = 0;
  bool open = false;  // in the default browser
  bool edit = false;  // pictures dropped on the page replace entries
};

void View(Context& context, const ViewOptions& options) {
  const auto reader = std::make_shared<const Reader>(OpenArchive(context, options.archive));
  const view_platform::StopRequests stops;  // before the server starts its threads
  GalleryOptions gallery;
  if (options.edit) {
    gallery.editPath = options.archive;
    gallery.encodeThreads = context.threads;
    gallery.note = [&context](const std::string& note) {
      if (!context.quiet) Message(context, note);
    };
  }
  // The page is titled with the archive's file name: a.zra of C:\mods\a.zra or C:a.zra too.
  GalleryServer server(reader, context.env->NameInPath(options.archive), std::move(gallery));
  const int port = server.Bind(options.port);

  std::atomic<bool> served{false};
  std::thread waiter([&] {
    while (!served.load()) {
      if (stops.Wait(std::chrono::milliseconds(100))) server.Stop();
    }
  });
  const auto endWaiter = [&] {
    served.store(true);
    waiter.join();
  };
  try {
    // With --edit the address carries the token that every write must show: printed
    // here once, and known only to whoever reads it.
    const std::string address = "http://127.0.0.1:" + std::to_string(port) + "/" +
                                (options.edit ? "?token=" + server.Token() : "");
    WriteOut(context, address + "\n");
    FlushOut(context);
    // ZRA_NO_BROWSER: the address alone, for scripts and tests that ask for --open.
    const char* noBrowser = std::getenv("ZRA_NO_BROWSER");
    if (options.open && (noBrowser == nullptr || *noBrowser == '\0') &&
        !view_platform::OpenInBrowser(address)) {
      Message(context, "cannot open a web browser: open " + address + " in one");
    }
    if (context.stderrTerminal && !context.quiet) {
      Message(context, "serving " + std::to_string(reader->entries().size()) + " entries of " +
                           options.archive + " on this computer only" +
                           (options.edit ? ", pictures dropped on an entry replace it" : "") +
                           "; Ctrl-C stops");
    }
    server.Serve();
  } catch (...) {
    endWaiter();
    throw;
  }
  endWaiter();
}

}  // namespace

void AddViewCommand(CLI::App& app, Context& context) {
  auto options = std::make_shared<ViewOptions>();
  CLI::App* sub =
      app.add_subcommand("view", "Browse the entries as a web gallery on 127.0.0.1, until Ctrl-C");
  sub->add_option("ARCHIVE", options->archive, "The archive")->required();
  sub->add_option("--port", options->port, "Serve on port N of 127.0.0.1 (default 0: any free)")
      ->type_name("N")
      ->check(CLI::Range(0, 65535));
  sub->add_flag("--open", options->open, "Open the gallery in the default web browser too");
  sub->add_flag("--edit", options->edit,
                "Let a picture dropped on an image entry's detail view replace it, encoded in "
                "the entry's format as zra add does");
  sub->callback([&context, options] { View(context, *options); });
}

}  // namespace zra::cli

#else  // !ZRA_HAVE_VIEW

namespace zra::cli {

// A build without the web server library or the image library still knows the command,
// to say so.
void AddViewCommand(CLI::App& app, Context& context) {
  CLI::App* sub = app.add_subcommand("view", "Browse the entries as a web gallery (not built)");
  sub->allow_extras();
  sub->callback([&context] {
    (void)context;
    throw Failure(Exit::Usage, "view is not part of this build of zra");
  });
}

}  // namespace zra::cli

#endif
