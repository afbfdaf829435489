#include "platform/console.h"
#include "platform/paths.h"
#include "unpacker.h"
#include "zra/format.h"

namespace unpacker {
namespace {

void PrintUsage() {
  platform::WriteLine("Not enough or wrong parameters");
  platform::WriteLine();
  platform::WriteLine("Usage : ZraUnpack <zrafile.zra> <directory> </f>");
  platform::WriteLine("        /f : Overwrite directory if needed");
}

// The folder /E extracts into: beside the archive, named after it up to ".ZRA".
std::string FolderNamedAfter(const std::string& archivePath) {
  std::string name = platform::ExtractFileName(archivePath);
  std::size_t cut = zra::UpperCaseAscii(name).find(".ZRA");
  return platform::ExtractFilePath(archivePath) +
         (cut == std::string::npos ? std::string{} : name.substr(0, cut));
}

}  // namespace

void RunZraUnpack(const std::vector<std::string>& args, zra::Env& env) {
  platform::WriteLine();
  platform::WriteLine("ZraUnpack for Tavrin 1.0");
  platform::WriteLine();
  if (args.size() < 2 || args[0].empty() || args[1].empty() || env.FileLength(args[0]) < 0) {
    PrintUsage();
    return;
  }
  UnpackRun run;
  run.env = &env;
  run.archivePath = platform::ExpandFullPath(args[0]);
  const std::string job = zra::UpperCaseAscii(args[1]);
  if (job == "/L") {
    ListArchive(run);
  } else if (job == "/E") {
    run.OverwriteFlag = true;
    run.outputFolder = FolderNamedAfter(run.archivePath);
    ExtractArchive(run);
  } else {
    run.OverwriteFlag = args.size() >= 3 && zra::UpperCaseAscii(args[2]) == "/F";
    run.outputFolder = args[1];
    ExtractArchive(run);
  }
}

}  // namespace unpacker
