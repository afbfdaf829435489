#include <algorithm>
#include <clocale>
#include <cstring>
#include <cwchar>
#include <cwctype>

#include "platform/collation.h"

namespace platform {
namespace {

// Decodes in the locale's character set; a byte it can't decode stands for itself, so
// that in the C locale the order is that of the bytes.
std::wstring FoldedWide(const std::string& s) {
  std::wstring out;
  out.reserve(s.size());
  std::mbstate_t state{};
  const char* p = s.data();
  std::size_t left = s.size();
  while (left > 0) {
    wchar_t wc;
    std::size_t n = std::mbrtowc(&wc, p, left, &state);
    if (n == static_cast<std::size_t>(-1) || n == static_cast<std::size_t>(-2) || n == 0) {
      wc = static_cast<wchar_t>(static_cast<unsigned char>(*p));
      n = 1;
      state = {};
    }
    out += static_cast<wchar_t>(std::towlower(static_cast<wint_t>(wc)));
    p += n;
    left -= n;
  }
  return out;
}

}  // namespace

void InitCollation() {
  std::setlocale(LC_COLLATE, "");
  std::setlocale(LC_CTYPE, "");
}

int CompareNames(const std::string& a, const std::string& b) {
  int c = std::wcscoll(FoldedWide(a).c_str(), FoldedWide(b).c_str());
  if (c != 0) return c;
  return a.compare(b);
}

void SortNames(std::vector<std::string>& names) {
  // The locale's transformed form compares with wcscmp as the folded names do with
  // wcscoll, so each name is decoded, folded and weighed once, not at every comparison.
  struct Keyed {
    std::wstring key;
    std::string name;
  };
  std::vector<Keyed> keyed;
  keyed.reserve(names.size());
  for (std::string& name : names) {
    std::wstring folded = FoldedWide(name);
    std::wstring key(std::wcsxfrm(nullptr, folded.c_str(), 0) + 1, L'\0');
    key.resize(std::wcsxfrm(key.data(), folded.c_str(), key.size()));
    keyed.push_back({std::move(key), std::move(name)});
  }
  std::sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) {
    int c = a.key.compare(b.key);
    return c != 0 ? c < 0 : a.name < b.name;
  });
  for (std::size_t i = 0; i < names.size(); ++i)
    names[i] = std::move(keyed[i].name);
}

}  // namespace platform
