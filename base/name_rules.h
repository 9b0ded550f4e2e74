// Which names from outside (a package's entries, a list's files) may become a
// file or folder name on Windows exactly as given. Windows opens a device for
// some names in any folder ("aux.txt" is the AUX device) and silently drops
// trailing dots and spaces ("a." is "a"); a writer that took such a name would
// open a port and wait forever, or write another file than it was asked to.
// Plain functions of the name, so both the archiver and the engine use them.
#pragma once

#include <string_view>

namespace zir {
namespace name_rules {

template <typename Char>
bool IsAsciiWord(std::basic_string_view<Char> text, const char* word) {
  for (size_t i = 0; i < text.size(); ++i) {
    Char c = text[i];
    if (c >= Char('a') && c <= Char('z')) c = static_cast<Char>(c - Char('a') + Char('A'));
    if (word[i] == 0 || c != static_cast<Char>(word[i])) return false;
  }
  return word[text.size()] == 0;
}

template <typename Char>
bool IsDeviceName(std::basic_string_view<Char> component) {
  // Windows looks only at the part before the first dot, without the spaces
  // that end it: "nul", "NUL.txt", "com1 .tar.gz" are all devices.
  std::basic_string_view<Char> stem = component.substr(0, component.find(Char('.')));
  while (!stem.empty() && stem.back() == Char(' ')) stem.remove_suffix(1);
  if (stem.size() == 3) {
    return IsAsciiWord(stem, "CON") || IsAsciiWord(stem, "PRN") || IsAsciiWord(stem, "AUX") ||
           IsAsciiWord(stem, "NUL");
  }
  if (stem.size() != 4) return false;
  std::basic_string_view<Char> port = stem.substr(0, 3);
  if (!IsAsciiWord(port, "COM") && !IsAsciiWord(port, "LPT")) return false;
  const Char digit = stem[3];
  // The superscript digits one to three count as their digits.
  return (digit >= Char('1') && digit <= Char('9')) || digit == Char(0xB9) || digit == Char(0xB2) ||
         digit == Char(0xB3);
}

// One component of a path (no separators): why Windows would not write it
// as exactly this one name in the folder it is given, or nullptr when it
// would. Refused: nothing, "." and "..", a device name, a trailing dot or
// space, a control character, and the characters Windows never takes in a
// name (":" above all: a drive or a stream).
template <typename Char>
const char* WindowsNameProblem(std::basic_string_view<Char> component) {
  if (component.empty()) return "an empty name";
  if (IsDeviceName(component)) return "a device name (CON, PRN, AUX, NUL, COM1-9, LPT1-9, with or without extension)";
  if (component.back() == Char('.') || component.back() == Char(' '))  // also "." and ".."
    return "ends in a dot or a space (Windows drops it)";
  for (Char c : component) {
    if (c < Char(0x20)) return "holds a control character";
    switch (c) {
      case Char('<'): case Char('>'): case Char(':'): case Char('"'): case Char('/'): case Char('\\'):
      case Char('|'): case Char('?'): case Char('*'):
        return "holds a character Windows refuses in a name (< > : \" / \\ | ? *)";
      default:
        break;
    }
  }
  return nullptr;
}

template <typename Char>
bool IsWritableName(std::basic_string_view<Char> component) {
  return WindowsNameProblem(component) == nullptr;
}

}  // namespace name_rules

inline bool IsDeviceName(std::wstring_view component) { return name_rules::IsDeviceName(component); }
inline bool IsDeviceName(std::u16string_view component) { return name_rules::IsDeviceName(component); }
inline bool IsWritableName(std::wstring_view component) { return name_rules::IsWritableName(component); }
inline bool IsWritableName(std::u16string_view component) { return name_rules::IsWritableName(component); }

}  // namespace zir
