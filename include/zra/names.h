// The one rule for entry names: what "the same name" means, the name a file is stored
// under, the file name an entry becomes, and which stored names may become files at all.
// Stored names are Windows-1252 bytes; file names outside the archive are UTF-8.
#pragma once

#include <string>
#include <string_view>

namespace zra {

// A Windows-1252 byte with its letter, if it is one, in lower case: A-Z, the Latin-1
// capitals À-Þ (not the multiplication sign ×), and Š Œ Ž Ÿ. Other bytes are unchanged.
char FoldCase(char c);
// `cp1252Name` with every byte folded as FoldCase does: the key under which two names
// are the same.
std::string FoldedName(std::string_view cp1252Name);
// True when the two Windows-1252 names are the same name, their letters' case ignored:
// BRüCKE.DDS and BRÜCKE.DDS are, since one system would write both as the same file.
bool SameStoredName(std::string_view a, std::string_view b);
// UTF-8 `text` with each character that is a Windows-1252 letter folded as FoldCase
// does; every other character, and a byte that is not valid UTF-8, unchanged. For
// searching names as typed.
std::string FoldedUtf8(std::string_view text);

// The name an entry for a Windows-1252 name is stored under: a-z upper-cased (other
// bytes kept as they are), cut to kMaxNameLength bytes.
std::string StoredName(std::string_view cp1252Name);
// The same for a file's UTF-8 name, converted to Windows-1252 first.
std::string StoredNameOfFile(std::string_view utf8FileName);
// The file name (UTF-8) an entry's stored name is written as: the letters a-z
// upper-cased as a packer stores them, or with `lowercase` the letters A-Z lower-cased.
std::string FileNameOf(std::string_view storedName, bool lowercase = false);

// Which names NameRefusal lets become files.
enum class NameRules {
  // What every archive's names must pass, on every system, since archives travel
  // between systems: not empty, no zero byte, no path separator (/ or \), no drive
  // designator (:), neither "." nor "..". What a reader's strict check, `zra test` and
  // the writer take on a POSIX system.
  Portable,
  // Portable, and what Windows refuses or silently changes: the device names (CON,
  // NUL, COM1, LPT1, ... with or without an extension), a name ending in a dot or a
  // space, and the characters < > " | ? * and the controls below 0x20.
  Windows,
  // ZraUnpack's rule, the same on every system: not empty, neither "." nor "..", no
  // / \ or :. (A zero byte is let through: a name read from an archive ends at one.)
  Legacy,
};

// The rules of the system this library was built for: Windows there, else Portable.
NameRules SystemNameRules();

// Why the stored (Windows-1252) name may not become a file's name under `rules`, or ""
// when it may.
std::string NameRefusal(std::string_view storedName, NameRules rules = NameRules::Portable);

}  // namespace zra
