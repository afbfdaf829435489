// zra cat: one entry's content to standard output.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <CLI/CLI.hpp>

#include "output.h"
#include "read_commands.h"
#include "zra/error.h"
#include "zra/reader.h"
#include "zra/text.h"

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#endif

namespace zra::cli {
namespace {

struct CatOptions {
  std::string archive;
  std::string name;
};

void Cat(Context& context, const CatOptions& options) {
  const Reader reader = OpenArchive(context, options.archive);
  // Stored names are matched as Windows-1252 bytes, so the UTF-8 argument is converted first.
  const std::string wanted = Utf8ToCp1252(options.name);
  const std::optional<std::size_t> found = reader.Find(wanted);
  if (!found) {
    throw Failure(Exit::NoMatch, options.archive + ": no entry named " + QuotedName(wanted));
  }
#ifdef _WIN32
  // In text mode Windows would write each 0x0A byte as 0x0D 0x0A, altering the content.
  _setmode(_fileno(context.out), _O_BINARY);
#endif
  try {
    // Pieces go out as they are read, so a failure midway leaves earlier ones already passed to
    // the output.
    reader.ReadContent(*found, [&context](const std::uint8_t* data, std::size_t length) {
      WriteOut(context, data, length);
    });
  } catch (const Error& e) {
    // Left to Run, this Error would end as status 3, an unreadable archive; one bad entry is
    // status 1.
    throw Failure(Exit::Failed, options.archive + ": " + EntryLabel(reader.entry(*found), *found) +
                                    ": " + Reason(e));
  }
}

}  // namespace

void AddCatCommand(CLI::App& app, Context& context) {
  // Shared with the callback, which runs during parsing, after this function has returned.
  auto options = std::make_shared<CatOptions>();
  CLI::App* sub =
      app.add_subcommand("cat", "Write one entry's content to standard output, case ignored");
  sub->add_option("ARCHIVE", options->archive, "The archive")->required();
  sub->add_option("NAME", options->name, "The entry's name")->required();
  sub->callback([&context, options] { Cat(context, *options); });
}

}  // namespace zra::cli
