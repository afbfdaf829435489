// Fuzz target: the name conversions and the name order, on arbitrary bytes.
//
// Input: one byte that picks the C or the C.UTF-8 collation, then three strings.

#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "platform/text.h"
#include "zra/env.h"
#include "zra/folder.h"
#include "zra/format.h"

namespace {

[[noreturn]] void Finding(const std::string& what, const std::string& name) {
  std::string hex;
  for (unsigned char c : name) {
    char b[4];
    std::snprintf(b, sizeof b, "%02X ", c);
    hex += b;
  }
  std::fprintf(stderr, "names_fuzz finding: %s, for the bytes %s\n", what.c_str(), hex.c_str());
  std::abort();
}

// Well-formed UTF-8 as RFC 3629 has it: shortest forms, no surrogates, nothing past
// U+10FFFF.
bool IsValidUtf8(const std::string& s) {
  for (std::size_t i = 0; i < s.size();) {
    const auto lead = static_cast<unsigned char>(s[i]);
    std::size_t n = lead < 0x80                    ? 1
                    : lead >= 0xC2 && lead <= 0xDF ? 2
                    : lead >= 0xE0 && lead <= 0xEF ? 3
                    : lead >= 0xF0 && lead <= 0xF4 ? 4
                                                   : 0;
    if (n == 0 || i + n > s.size()) return false;
    char32_t c = n == 1 ? lead : lead & (0x7F >> n);
    for (std::size_t k = 1; k < n; ++k) {
      const auto b = static_cast<unsigned char>(s[i + k]);
      if ((b & 0xC0) != 0x80) return false;
      c = (c << 6) | (b & 0x3F);
    }
    const char32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
    if (c < least[n] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return false;
    i += n;
  }
  return true;
}

// The system Env's collation in `locale`, which it reads from LC_ALL once.
zra::Env& CollationIn(const char* locale) {
  setenv("LC_ALL", locale, 1);
  return *zra::NewSystemEnv({}).release();
}

int Sign(int v) {
  return (v > 0) - (v < 0);
}

void CheckConversions(const std::string& x) {
  const std::string utf8 = platform::Cp1252ToUtf8(x);
  if (!IsValidUtf8(utf8)) Finding("Cp1252ToUtf8 gave malformed UTF-8", x);
  if (platform::Utf8Length(utf8) != x.size()) Finding("one character per byte was not kept", x);
  if (x.find('\0') == std::string::npos && platform::Utf8ToCp1252(utf8) != x) {
    Finding("Utf8ToCp1252(Cp1252ToUtf8(x)) differs from x", x);
  }
  // A character never takes more bytes in Windows-1252 than in UTF-8.
  if (platform::Utf8ToCp1252(x).size() > x.size()) Finding("Utf8ToCp1252 grew its input", x);
  const std::size_t length = platform::Utf8Length(x);
  if (length > x.size() || length < (x.size() + 3) / 4) Finding("Utf8Length out of range", x);
}

void CheckNameField(const std::string& x) {
  const auto field = zra::MakeNameField(x);
  for (std::size_t i = 0; i < field.size(); ++i) {
    unsigned char expected = 0;
    if (i < zra::kMaxNameLength && i < x.size()) {
      expected = static_cast<unsigned char>(x[i]);
      if (expected >= 'a' && expected <= 'z') expected = static_cast<unsigned char>(expected - 32);
    }
    if (field[i] != expected) Finding("name field byte " + std::to_string(i) + " is wrong", x);
  }
}

void CheckOrder(zra::Env& env, const std::string& a, const std::string& b) {
  const int ab = Sign(env.CompareNames(a, b));
  const int ba = Sign(env.CompareNames(b, a));
  if (ab != -ba) Finding("CompareNames is not antisymmetric", a + "|" + b);
  if ((ab == 0) != (a == b)) Finding("CompareNames equal for different names", a + "|" + b);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  const bool utf8Locale = input.ConsumeBool();
  const std::string a = input.ConsumeRandomLengthString(300);
  const std::string b = input.ConsumeRandomLengthString(300);
  const std::string c = input.ConsumeRemainingBytesAsString();
  // Both collations the tools meet: bytes in the C locale, wide characters in C.UTF-8.
  static zra::Env& bytes = CollationIn("C");
  static zra::Env& wide = CollationIn("C.UTF-8");
  zra::Env& env = utf8Locale ? wide : bytes;

  for (const std::string* x : {&a, &b, &c}) {
    CheckConversions(*x);
    CheckNameField(*x);
    CheckOrder(env, *x, *x);
    // Names that differ only in the case of a-z fold alike, so their bytes decide.
    const std::string upper = zra::UpperCaseAscii(*x);
    if (Sign(env.CompareNames(*x, upper)) != Sign(x->compare(upper))) {
      Finding("ASCII case did not fold, or the bytes did not decide", *x);
    }
  }
  CheckOrder(env, a, b);
  CheckOrder(env, b, c);
  CheckOrder(env, a, c);
  // A sort needs a consistent order.
  const int ab = Sign(env.CompareNames(a, b));
  const int bc = Sign(env.CompareNames(b, c));
  if (ab != 0 && ab == bc && Sign(env.CompareNames(a, c)) != ab) {
    Finding("CompareNames is not transitive", a + "|" + b + "|" + c);
  }
  // Sorting weighs each name once: it must give the comparison's order.
  std::vector<std::string> sorted = {a, b, c};
  zra::SortNames(env, sorted);
  if (!std::is_sorted(
          sorted.begin(), sorted.end(),
          [&](const std::string& x, const std::string& y) { return env.CompareNames(x, y) < 0; })) {
    Finding("SortNames differs from CompareNames", a + "|" + b + "|" + c);
  }
  return 0;
}
