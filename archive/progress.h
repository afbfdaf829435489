// The row of progress marks both programs print, one mark per entry handled.
#pragma once

#include <cstddef>
#include <string_view>

namespace archive {

// "#" for every tenth entry counted from 1 across the whole run, "*" for the others.
constexpr std::string_view ProgressMark(std::size_t index) {
  return (index + 1) % 10 == 0 ? "#" : "*";
}

}  // namespace archive
