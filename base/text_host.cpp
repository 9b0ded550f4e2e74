// Code-page conversions for the native tools and fuzzers, over iconv.
// The host has no "system code page": the installer's targets use GBK, so
// that is what the local form means here.
#include "text.h"

#include <iconv.h>

#include <cerrno>

namespace zir {

// Code pages outside this list give nullptr, which the callers turn into an empty result or false
// before iconv is opened.
static const char* IconvName(unsigned codePage) {
  switch (codePage) {
    case 936: return "CP936";
    case 65001: return "UTF-8";
    case 1252: return "CP1252";
    case 932: return "CP932";
    case 0: return "CP936";  // CP_ACP: the targets' ANSI code page
    default: return nullptr;
  }
}

// `strict`: a sequence `from` does not have fails the conversion.
static bool Convert(const char* from, const char* to, const char* in, size_t inLen, std::string& out,
                    bool strict = false) {
  iconv_t cd = iconv_open(to, from);
  if (cd == reinterpret_cast<iconv_t>(-1)) return false;
  // Four output bytes for one input byte are ample for these encodings: three input bytes get 28
  // bytes of room. Should the room still run out, iconv stops with E2BIG, which fails the
  // conversion and does not return a cut-off text.
  out.assign(inLen * 4 + 16, '\0');
  char* src = const_cast<char*>(in);
  size_t srcLeft = inLen;
  char* dst = out.data();
  size_t dstLeft = out.size();
  bool ok = true;
  while (srcLeft > 0) {
    // iconv moves `src` and `dst` past whatever it converted before an error, so after a
    // replacement the next turn resumes right behind the bad sequence.
    if (iconv(cd, &src, &srcLeft, &dst, &dstLeft) != static_cast<size_t>(-1)) break;
    if (!strict && (errno == EILSEQ || errno == EINVAL)) {
      // Like WideCharToMultiByte's default: an unmappable character becomes '?'.
      const bool wideOut = std::string_view(to) == "UTF-16LE";
      const size_t unit = wideOut ? 2 : 1;
      if (dstLeft < unit) { ok = false; break; }
      *dst++ = '?';
      if (wideOut) *dst++ = '\0';
      dstLeft -= unit;
      size_t skip = (std::string_view(from) == "UTF-16LE") ? 2 : 1;
      if (skip > srcLeft) skip = srcLeft;
      src += skip;
      srcLeft -= skip;
      continue;
    }
    ok = false;
    break;
  }
  iconv_close(cd);
  if (!ok) return false;
  out.resize(out.size() - dstLeft);
  return true;
}

std::string Utf8ToLocal(std::string_view utf8) {
  if (utf8.empty()) return std::string();
  return WideToLocal(Utf8ToWide(utf8), kGbkCodePage);
}

std::string WideToLocal(std::u16string_view wide, unsigned codePage) {
  if (wide.empty()) return std::string();
  const char* name = IconvName(codePage);
  if (!name) return std::string();
  std::string out;
  if (!Convert("UTF-16LE", name, reinterpret_cast<const char*>(wide.data()), wide.size() * 2, out))
    return std::string();
  return out;
}

static bool ToWide(std::string_view local, unsigned codePage, bool strict, std::u16string& out) {
  out.clear();
  if (local.empty()) return true;
  const char* name = IconvName(codePage);
  if (!name) return false;
  std::string bytes;
  if (!Convert(name, "UTF-16LE", local.data(), local.size(), bytes, strict)) return false;
  out.reserve(bytes.size() / 2);
  // The low byte comes first whatever the host's own byte order: the bytes 2D 4E become 0x4E2D.
  for (size_t i = 0; i + 1 < bytes.size(); i += 2)
    out.push_back(static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) |
                                        (static_cast<unsigned char>(bytes[i + 1]) << 8)));
  return true;
}

std::u16string LocalToWide(std::string_view local, unsigned codePage) {
  std::u16string out;
  if (!ToWide(local, codePage, false, out)) out.clear();
  return out;
}

// Unlike with LocalToWide, the caller can tell a failure from empty input, which succeeds with an
// empty `wide`.
bool LocalToWideStrict(std::string_view local, unsigned codePage, std::u16string& wide) {
  return ToWide(local, codePage, true, wide);
}

}  // namespace zir
