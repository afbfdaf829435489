#include "zra/error.h"

#include <zlib.h>

namespace zra {
namespace {

class FileErrorCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "zra.file"; }

  std::string message(int value) const override {
    switch (static_cast<FileErrc>(value)) {
      case FileErrc::EndOfFile:
        return "Read beyond end of file";
      case FileErrc::DiskFull:
        return "Disk full";
      case FileErrc::NoSuchFile:
        return "File not found";
      case FileErrc::Refused:
        return "File access denied";
      case FileErrc::NegativePosition:
        return "Payload position before the start of the file";
      case FileErrc::NegativeLength:
        return "Negative payload length";
      case FileErrc::Changed:
        return "File changed as it was read";
    }
    return "Unknown file error " + std::to_string(value);
  }

  // So that a caller may test a failure against std::errc, as for the system's codes.
  std::error_condition default_error_condition(int value) const noexcept override {
    switch (static_cast<FileErrc>(value)) {
      case FileErrc::DiskFull:
        return std::errc::no_space_on_device;
      case FileErrc::NoSuchFile:
        return std::errc::no_such_file_or_directory;
      case FileErrc::Refused:
        return std::errc::permission_denied;
      case FileErrc::NegativePosition:
      case FileErrc::NegativeLength:
        return std::errc::invalid_argument;
      default:
        return std::errc::io_error;
    }
  }
};

// The system's text without the full stop and line break that Windows' texts end in.
std::string Trimmed(std::string text) {
  while (!text.empty() &&
         (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '.')) {
    text.pop_back();
  }
  return text;
}

}  // namespace

const std::error_category& FileCategory() noexcept {
  static const FileErrorCategory category;
  return category;
}

std::error_code make_error_code(FileErrc e) noexcept {
  return {static_cast<int>(e), FileCategory()};
}

std::string ZlibText(int zlibCode) {
  // zError gives no text for Z_NEED_DICT, which is a failure here all the same.
  if (zlibCode == Z_NEED_DICT) return "need dictionary";
  return zError(zlibCode);
}

Error Error::FromFile(std::error_code error, const std::string& path) {
  std::string text = Trimmed(error.message());
  if (text.empty()) text = "file error " + std::to_string(error.value());
  return FromFile(error, path, text);
}

Error Error::FromFile(std::error_code error, const std::string& path, const std::string& message) {
  Error e(Errc::File, message);
  e.fileError_ = error;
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
