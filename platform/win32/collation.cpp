#include "platform/collation.h"

#include <algorithm>

#include "platform/win32/win32.h"

namespace platform {

void InitCollation() {
  // The user locale is the system's setting; there is nothing to read at start.
}

int CompareNames(const std::string& a, const std::string& b) {
  std::wstring wa = win32::Wide(a), wb = win32::Wide(b);
  int c = CompareStringEx(LOCALE_NAME_USER_DEFAULT, NORM_IGNORECASE, wa.c_str(),
                          static_cast<int>(wa.size()), wb.c_str(), static_cast<int>(wb.size()),
                          nullptr, nullptr, 0);
  // CSTR_LESS_THAN, CSTR_EQUAL and CSTR_GREATER_THAN are 1, 2 and 3; 0 is a failure,
  // which leaves the order to the bytes.
  if (c != 0 && c != CSTR_EQUAL) return c - CSTR_EQUAL;
  return a.compare(b);
}

void SortNames(std::vector<std::string>& names) {
  std::sort(names.begin(), names.end(),
            [](const std::string& a, const std::string& b) { return CompareNames(a, b) < 0; });
}

}  // namespace platform
