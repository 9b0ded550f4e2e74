// Code-page conversions and process folders over the Win32 calls.
#include "text.h"

#include <windows.h>
#include <tlhelp32.h>

#include "handles.h"

namespace zir {

std::string Utf8ToLocal(std::string_view utf8) {
  if (utf8.empty()) return std::string();
  std::u16string wide = Utf8ToWide(utf8);
  return WideToLocal(wide, CP_ACP);
}

std::string WideToLocal(std::u16string_view wide, unsigned codePage) {
  if (wide.empty()) return std::string();
  const wchar_t* w = reinterpret_cast<const wchar_t*>(wide.data());
  int n = WideCharToMultiByte(codePage, 0, w, static_cast<int>(wide.size()), nullptr, 0, nullptr, nullptr);
  if (n <= 0) return std::string();
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(codePage, 0, w, static_cast<int>(wide.size()), out.data(), n, nullptr, nullptr);
  return out;
}

std::u16string LocalToWide(std::string_view local, unsigned codePage) {
  if (local.empty()) return std::u16string();
  int n = MultiByteToWideChar(codePage, 0, local.data(), static_cast<int>(local.size()), nullptr, 0);
  if (n <= 0) return std::u16string();
  std::u16string out(static_cast<size_t>(n), u'\0');
  MultiByteToWideChar(codePage, 0, local.data(), static_cast<int>(local.size()),
                      reinterpret_cast<wchar_t*>(out.data()), n);
  return out;
}

bool LocalToWideStrict(std::string_view local, unsigned codePage, std::u16string& wide) {
  wide.clear();
  if (local.empty()) return true;
  const int n = MultiByteToWideChar(codePage, MB_ERR_INVALID_CHARS, local.data(), static_cast<int>(local.size()),
                                    nullptr, 0);
  if (n <= 0) return false;
  wide.assign(static_cast<size_t>(n), u'\0');
  return MultiByteToWideChar(codePage, MB_ERR_INVALID_CHARS, local.data(), static_cast<int>(local.size()),
                             reinterpret_cast<wchar_t*>(wide.data()), n) == n;
}

// Long paths fit: the image name can be longer than MAX_PATH.
constexpr DWORD kImagePathChars = 32768;

std::string ProcessFolder(uint32_t processId) {
  if (processId == 0) processId = GetCurrentProcessId();
  // The image name needs only the limited query right, which the system
  // grants for most processes, and works across bitness: a 32-bit program
  // cannot take a module snapshot of a 64-bit one (the platform's programs
  // on a 64-bit server). The snapshot stays as the fallback.
  UniqueHandle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, processId));
  if (process.valid()) {
    std::wstring image(kImagePathChars, L'\0');
    DWORD size = kImagePathChars;
    if (QueryFullProcessImageNameW(process.get(), 0, image.data(), &size)) {
      image.resize(size);
      return ParentFolder(WideToLocal(AsU16(image.c_str()), CP_ACP));
    }
  }
  UniqueHandle snap(CreateToolhelp32Snapshot(TH32CS_SNAPMODULE | TH32CS_SNAPMODULE32, processId));
  if (!snap.valid()) return std::string();
  MODULEENTRY32 me{};
  me.dwSize = sizeof(me);
  if (!Module32First(snap.get(), &me)) return std::string();
  return ParentFolder(me.szExePath);
}

}  // namespace zir
