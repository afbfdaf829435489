// A folder's files as a map, and the edits the writing commands' tests make to it.
#pragma once

#include <map>
#include <string>
#include <vector>

// A folder's files: name -> content.
using Folder = std::map<std::string, std::string>;

// `f` with the files of `changes` added or replaced.
inline Folder With(Folder f, const Folder& changes) {
  for (const auto& [name, content] : changes)
    f[name] = content;
  return f;
}

// `f` without the files `names`.
inline Folder Without(Folder f, const std::vector<std::string>& names) {
  for (const std::string& n : names)
    f.erase(n);
  return f;
}
