// Text-level pieces of the HTTP client: cutting a text between two markers,
// normalising a URL and taking its host and directory, and the cookie texts
// the web request routine carries across redirects.
//
// Texts are GBK byte strings. Positions count bytes from 1. Case-insensitive
// searches fold ASCII letters only, and no search, trim or split ever starts
// or ends inside a GBK double-byte character (its trail byte may look like
// '|', '\\', '=' or a letter). Pure functions; no Windows dependency, so they
// also build natively for fuzzing.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace zir {

// What TextBetween gives when a marker is missing.
constexpr int kBetweenEmpty = 0;   // empty text
constexpr int kBetweenToEnd = 1;   // a missing right marker means "to the end"
constexpr int kBetweenWhole = 2;   // the whole text

// The text between `left` and `right`. An empty left starts at the
// beginning (then `start` only moves the search for right); an empty right
// runs to the end. fromEnd takes the last `right` (which must lie after the
// left marker's position).
std::string TextBetween(std::string_view text, std::string_view left = {}, std::string_view right = {},
                        int start = 1, bool caseSensitive = false, bool fromEnd = false,
                        int mode = kBetweenEmpty);

// "https://" in front unless it starts with "http" (case-sensitive); a "/"
// at the end when none occurs from the 9th character on.
std::string NormaliseUrl(std::string_view url);
// Between "//" and the next "/"; the whole URL when either is missing.
std::string UrlHost(std::string_view url, bool stripPort = false);
// Between the first "/" after the host and the last "/"; "/" when empty.
std::string UrlDirectory(std::string_view url);

// The Set-Cookie lines of a header block, each completed with domain= and
// path= from `url` when it lacks them; "\r\n" between lines.
std::string CollectSetCookies(std::string_view headers, std::string_view url);
// name=value pairs of Set-Cookie lines as a Cookie header value ("; "
// separated), optionally only those whose domain/path match filterUrl; with
// `name`, only that cookie's value.
std::string ParseSetCookies(std::string_view lines, std::string_view filterUrl = {},
                            std::string_view name = {});
// `newer` with every cookie of `older` that it does not name appended.
std::string MergeCookies(std::string_view older, std::string_view newer);

// The trimmed value of the first `name` header line of a header block:
// only a line that starts with the name and a colon counts (letter case
// ignored), so "Location" is never found inside "Content-Location:". Empty
// when there is none.
std::string HeaderField(std::string_view headers, std::string_view name);
// The first byte position of a Content-Range value ("bytes 100-199/200");
// -1 when the value is not of that form.
long long ContentRangeStart(std::string_view value);

// ASCII spaces and the full-width space (A1 A1) off both ends.
std::string TrimText(std::string_view text);
// Pieces between separators; empty inner pieces count, an empty last piece
// is dropped, an empty text gives none.
std::vector<std::string> SplitText(std::string_view text, std::string_view separator);
// 0-based offset of the first `needle` at or after `from` that starts on a
// character boundary; npos when none. Empty needle: npos.
size_t FindText(std::string_view text, std::string_view needle, size_t from = 0, bool caseSensitive = false);
// The same, last occurrence.
size_t FindLastText(std::string_view text, std::string_view needle, bool caseSensitive = false);

}  // namespace zir
