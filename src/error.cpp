#include "zra/error.h"

#include <zlib.h>

namespace zra {

std::string FileCodeText(int fileCode) {
  switch (fileCode) {
    case 2:
      return "File not found";
    case 3:
      return "Invalid filename";
    case 4:
      return "Too many open files";
    case 5:
      return "File access denied";
    case 100:
      return "Read beyond end of file";
    case 101:
      return "Disk full";
    case 106:
      return "Invalid numeric input";
    default:
      return "I/O error " + std::to_string(fileCode);
  }
}

std::string ZlibText(int zlibCode) {
  // zError gives no text for Z_NEED_DICT, which is a failure here all the same.
  if (zlibCode == Z_NEED_DICT) return "need dictionary";
  return zError(zlibCode);
}

Error Error::FromFile(int fileCode, const std::string& path, std::error_code system) {
  Error e(Errc::File, FileCodeText(fileCode));
  e.fileCode_ = fileCode;
  e.systemError_ = system;
  e.path_ = path;
  return e;
}

Error Error::FromZlib(int zlibCode) {
  // Told by its code, whatever zlib's text for it.
  Error e(zlibCode == Z_MEM_ERROR ? Errc::OutOfMemory : Errc::Stream, ZlibText(zlibCode));
  e.zlibCode_ = zlibCode;
  return e;
}

Error Error::OutOfMemory() {
  return Error(Errc::OutOfMemory, "Out of memory");
}

}  // namespace zra
