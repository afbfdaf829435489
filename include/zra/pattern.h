// Shell patterns for selecting entries: * any run of characters, ? one character,
// [...] one of a set ([a-z] ranges, [!...] or [^...] negated), \ quotes the next
// character. Letters match without regard to case.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "zra/reader.h"

namespace zra {

// True when the Windows-1252 `name` matches `pattern` (UTF-8, as typed), case ignored.
// A '[' without its ']' stands for itself.
bool MatchPattern(std::string_view pattern, std::string_view name);

// Include and exclude patterns together: a name is selected when it matches one of the
// include patterns (or there are none) and none of the exclude patterns.
class Selection {
 public:
  Selection(const std::vector<std::string>& include, const std::vector<std::string>& exclude);
  bool Selects(std::string_view name) const;
  bool empty() const { return include_.empty() && exclude_.empty(); }

 private:
  std::vector<std::string> include_;  // as Windows-1252
  std::vector<std::string> exclude_;
};

// The entries of `entries` that `names` name, less those `excludes` name, in their order.
// An argument that is an entry's own name (the same stored name, case folded) stands for
// that name alone, even where it reads as a pattern; any other is a shell pattern.
// `unmatched` gets the arguments of `names` that named no entry.
std::vector<std::size_t> SelectByNames(const std::vector<Entry>& entries,
                                       const std::vector<std::string>& names,
                                       const std::vector<std::string>& excludes,
                                       std::vector<std::string>& unmatched);

}  // namespace zra
