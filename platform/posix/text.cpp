#include "platform/text.h"

#include "zra/text.h"

namespace platform {

// On these systems the programs' names are Windows-1252 itself, as the library holds it.
std::string Utf8ToCp1252(std::string_view utf8) {
  return zra::Utf8ToCp1252(utf8);
}

std::string Cp1252ToUtf8(std::string_view cp1252) {
  return zra::Cp1252ToUtf8(cp1252);
}

}  // namespace platform
