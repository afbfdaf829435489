#include "zra/pattern.h"

#include <cstdint>
#include <functional>
#include <unordered_set>
#include <utility>

#include "zra/names.h"
#include "zra/text.h"

namespace zra {
namespace {

// Letters match as the library's name rule folds them.
std::uint8_t Fold(char c) {
  return static_cast<std::uint8_t>(FoldCase(c));
}

// Matches one pattern element at p[at] (not '*') against `c`; sets `next` past it.
// `lastClose` is the pattern's last ']' (npos for none): a '[' past it has no ']' to
// look for, so that a run of them costs no more than other characters.
bool MatchOne(std::string_view p, std::size_t at, char c, std::size_t& next,
              std::size_t lastClose) {
  const char head = p[at];
  if (head == '?') {
    next = at + 1;
    return true;
  }
  if (head == '\\' && at + 1 < p.size()) {
    next = at + 2;
    return Fold(p[at + 1]) == Fold(c);
  }
  if (head == '[') {
    std::size_t i = at + 1;
    bool negate = false;
    if (i < p.size() && (p[i] == '!' || p[i] == '^')) {
      negate = true;
      ++i;
    }
    const std::size_t first = i;
    // A ']' right after the opening (or its negation) is a member.
    std::size_t close = first < p.size() && p[first] == ']' ? first + 1 : first;
    if (lastClose == std::string_view::npos || close > lastClose) close = p.size();
    while (close < p.size() && p[close] != ']')
      ++close;
    if (close < p.size()) {
      const std::uint8_t folded = Fold(c);
      const auto raw = static_cast<std::uint8_t>(c);
      bool member = false;
      for (std::size_t k = first; k < close; ++k) {
        if (k + 2 < close && p[k + 1] == '-') {
          const auto low = static_cast<std::uint8_t>(p[k]);
          const auto high = static_cast<std::uint8_t>(p[k + 2]);
          // A range holds a letter in either case: [a-z] takes 'Q'.
          if ((raw >= low && raw <= high) || (folded >= Fold(p[k]) && folded <= Fold(p[k + 2])))
            member = true;
          k += 2;
        } else if (Fold(p[k]) == folded) {
          member = true;
        }
      }
      next = close + 1;
      return member != negate;
    }
    // No closing bracket: the '[' is an ordinary character.
  }
  next = at + 1;
  return Fold(head) == Fold(c);
}

bool MatchCp1252(std::string_view p, std::string_view name) {
  constexpr std::size_t kNone = std::string_view::npos;
  std::size_t pi = 0;
  std::size_t ni = 0;
  std::size_t starPattern = kNone;  // just after the last '*' seen
  std::size_t starName = 0;         // where that '*' began to match
  const std::size_t lastClose = p.rfind(']');
  while (ni < name.size()) {
    if (pi < p.size()) {
      if (p[pi] == '*') {
        starPattern = ++pi;
        starName = ni;
        continue;
      }
      std::size_t next = 0;
      if (MatchOne(p, pi, name[ni], next, lastClose)) {
        pi = next;
        ++ni;
        continue;
      }
    }
    // Let the last '*' take one more character and try again from there.
    if (starPattern == kNone) return false;
    pi = starPattern;
    ni = ++starName;
  }
  while (pi < p.size() && p[pi] == '*')
    ++pi;
  return pi == p.size();
}

}  // namespace

bool MatchPattern(std::string_view pattern, std::string_view name) {
  return MatchCp1252(Utf8ToCp1252(pattern), name);
}

Selection::Selection(const std::vector<std::string>& include,
                     const std::vector<std::string>& exclude) {
  for (const std::string& p : include)
    include_.push_back(Utf8ToCp1252(p));
  for (const std::string& p : exclude)
    exclude_.push_back(Utf8ToCp1252(p));
}

bool Selection::Selects(std::string_view name) const {
  bool selected = include_.empty();
  for (const std::string& p : include_) {
    if (MatchCp1252(p, name)) {
      selected = true;
      break;
    }
  }
  if (!selected) return false;
  for (const std::string& p : exclude_) {
    if (MatchCp1252(p, name)) return false;
  }
  return true;
}

std::vector<std::size_t> SelectByNames(const std::vector<Entry>& entries,
                                       const std::vector<std::string>& names,
                                       const std::vector<std::string>& excludes,
                                       std::vector<std::string>& unmatched) {
  std::unordered_set<std::string> stored;  // folded
  for (const Entry& e : entries)
    stored.insert(FoldedName(e.storedName));
  auto matcher = [&](const std::string& argument) {
    std::string cp1252 = Utf8ToCp1252(argument);
    const bool literal = stored.count(FoldedName(cp1252)) != 0;
    return [literal, cp1252 = std::move(cp1252)](const std::string& storedName) {
      return literal ? SameStoredName(cp1252, storedName) : MatchPattern(cp1252, storedName);
    };
  };
  using Matcher = std::function<bool(const std::string&)>;
  std::vector<Matcher> include, exclude;
  for (const std::string& n : names)
    include.emplace_back(matcher(n));
  for (const std::string& n : excludes)
    exclude.emplace_back(matcher(n));

  std::vector<bool> matched(include.size(), false);
  std::vector<std::size_t> chosen;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    bool selected = false;
    for (std::size_t p = 0; p < include.size(); ++p) {
      if (include[p](entries[i].storedName)) selected = matched[p] = true;
    }
    for (const Matcher& x : exclude) {
      if (selected && x(entries[i].storedName)) selected = false;
    }
    if (selected) chosen.push_back(i);
  }
  for (std::size_t p = 0; p < include.size(); ++p) {
    if (!matched[p]) unmatched.push_back(names[p]);
  }
  return chosen;
}

}  // namespace zra
