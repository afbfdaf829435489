// The user locale's case-insensitive order of names.
#pragma once

#include <string>
#include <vector>

namespace platform {

// Takes the user's collation from the environment. Call once, at start.
void InitCollation();
// Negative, zero or positive as `a` sorts before, with or after `b`: by the locale's
// collation with case ignored, and names equal that way by their bytes, so that only
// identical names compare equal.
int CompareNames(const std::string& a, const std::string& b);
// Sorts `names` into the order of CompareNames.
void SortNames(std::vector<std::string>& names);

}  // namespace platform
