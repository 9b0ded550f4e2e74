// Text conversions and folder-path routines shared by every subsystem.
//
// Texts are byte strings in the system ANSI code page: GBK (code page 936) on
// the café servers this installer runs on. UTF-16 travels as char16_t so the
// same code builds for Windows and for the native (Linux) tools and fuzzers.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace zir {

constexpr unsigned kGbkCodePage = 936;
// Paths go to the ANSI file calls, which read them in the system's ANSI code
// page (CP_ACP); page texts are GBK whatever the system's code page is.
constexpr unsigned kPathCodePage = 0;

// UTF-8 bytes to the system ANSI code page (via UTF-16). Empty gives empty.
std::string Utf8ToLocal(std::string_view utf8);
// UTF-16 text to a byte string in `codePage` (936 unless another is given).
std::string WideToLocal(std::u16string_view wide, unsigned codePage = kGbkCodePage);
// Byte string in `codePage` to UTF-16; empty on failure.
std::u16string LocalToWide(std::string_view local, unsigned codePage = kGbkCodePage);
// The same, but false when `local` is not valid text in `codePage` (a lone
// lead byte, a sequence the code page does not have) instead of a guess.
bool LocalToWideStrict(std::string_view local, unsigned codePage, std::u16string& wide);
// UTF-16 to UTF-8 and back (used by tools and tests; lone surrogates become U+FFFD).
std::string WideToUtf8(std::u16string_view wide);
std::u16string Utf8ToWide(std::string_view utf8);
// The local code page to UTF-8 (tools print UTF-8).
std::string LocalToUtf8(std::string_view local, unsigned codePage = kGbkCodePage);

// Folder texts end in a backslash.
std::string StripTrailingBackslash(std::string_view path);
std::string EnsureTrailingBackslash(std::string_view path);
std::string ParentFolder(std::string_view path);

// True for a relative path that stays below the folder it is joined to and
// names exactly what it says: valid text in `codePage` (the check runs on
// its UTF-16 form, so a lead byte can never swallow a separator), not
// empty, no leading backslash or slash, and every component a name Windows
// writes as given (base/name_rules.h: no "." or "..", no device such as
// "com1.txt", no trailing dot or space, no ':' drive or stream, no '/').
// One trailing backslash is allowed with `allowTrailingBackslash`. Paths
// from the download server pass through this (and, on Windows,
// CheckContainedPath) before anything is written.
bool IsContainedRelativePath(std::string_view path, bool allowTrailingBackslash = false,
                             unsigned codePage = kPathCodePage);

// ASCII-only lower-casing that leaves the trail bytes of GBK pairs alone.
std::string LowerAscii(std::string_view text);

#ifdef _WIN32
// Folder of the executable of process `processId` (0: the running program),
// from the process's image name (a module snapshot when that cannot be
// asked); empty when neither answers.
std::string ProcessFolder(uint32_t processId = 0);

// Windows' wchar_t is UTF-16 as well: view one as the other without copying.
inline const wchar_t* AsWide(const std::u16string& s) { return reinterpret_cast<const wchar_t*>(s.c_str()); }
inline std::u16string_view AsU16(const wchar_t* s) {
  return s ? std::u16string_view(reinterpret_cast<const char16_t*>(s)) : std::u16string_view();
}
#endif

}  // namespace zir
