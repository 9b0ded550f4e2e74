/*
 * Loads a carried library with its imports taken from System32. LoadCarriedLibrary first leaves
 * this to the Windows loader through a search flag; when the caller asks for it, or the flag is
 * refused, the import table is read from the file's own bytes, the libraries it names are loaded
 * from System32, and the carried file is loaded last. That order matters, since the last load
 * binds to modules already present. The parser sees the file layout, not a mapped image, so
 * addresses pass through the section table first.
 */
#include "library_loader.h"

#include <cstring>

#include "files.h"
#include "text.h"

namespace zir {

static bool ReadAt(std::string_view image, size_t offset, void* out, size_t size);
static bool FileOffsetOf(std::string_view image, const IMAGE_NT_HEADERS32& nt, size_t sectionsAt, DWORD rva,
                         size_t& offset);
static bool PreloadImportsFromSystem32(const std::wstring& path);

static bool ReadAt(std::string_view image, size_t offset, void* out, size_t size) {
  // Compared by subtraction because offset + size could wrap: in a 100-byte image, 20 bytes at
  // offset 90 are refused since only 10 remain.
  if (offset > image.size() || size > image.size() - offset) return false;
  memcpy(out, image.data() + offset, size);
  return true;
}

// Where the byte at `rva` lies in the file: inside the section holding it.
static bool FileOffsetOf(std::string_view image, const IMAGE_NT_HEADERS32& nt, size_t sectionsAt, DWORD rva,
                         size_t& offset) {
  for (WORD i = 0; i < nt.FileHeader.NumberOfSections; ++i) {
    IMAGE_SECTION_HEADER section;
    if (!ReadAt(image, sectionsAt + i * sizeof(section), &section, sizeof(section))) return false;
    // VirtualSize may exceed the raw data, so the offset found can lie past the end of the file;
    // callers check it against the image.
    const DWORD size = std::max(section.Misc.VirtualSize, section.SizeOfRawData);
    if (rva >= section.VirtualAddress && rva - section.VirtualAddress < size) {
      // With VirtualAddress 0x2000 and PointerToRawData 0x600, rva 0x2010 gives offset 0x610.
      offset = section.PointerToRawData + (rva - section.VirtualAddress);
      return true;
    }
  }
  return false;
}

// Reads 32-bit (PE32) images only; a 64-bit one fails the Magic test and gives no names.
std::vector<std::string> ImportedLibraryNames(std::string_view image) {
  std::vector<std::string> names;
  IMAGE_DOS_HEADER dos;
  IMAGE_NT_HEADERS32 nt;
  if (!ReadAt(image, 0, &dos, sizeof(dos)) || dos.e_magic != IMAGE_DOS_SIGNATURE ||
      !ReadAt(image, static_cast<size_t>(dos.e_lfanew), &nt, sizeof(nt)) || nt.Signature != IMAGE_NT_SIGNATURE ||
      nt.OptionalHeader.Magic != IMAGE_NT_OPTIONAL_HDR32_MAGIC ||
      nt.OptionalHeader.NumberOfRvaAndSizes <= IMAGE_DIRECTORY_ENTRY_IMPORT)
    return names;
  // The section table follows the optional header, whose size the file states itself.
  const size_t sectionsAt = static_cast<size_t>(dos.e_lfanew) + offsetof(IMAGE_NT_HEADERS32, OptionalHeader) +
                            nt.FileHeader.SizeOfOptionalHeader;
  const DWORD importsRva = nt.OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT].VirtualAddress;
  size_t at = 0;
  if (importsRva == 0 || !FileOffsetOf(image, nt, sectionsAt, importsRva, at)) return names;
  for (IMAGE_IMPORT_DESCRIPTOR entry;; at += sizeof(entry)) {
    // A descriptor with Name 0 ends the table. A broken entry also ends the walk, and the names
    // gathered before it are still returned.
    if (!ReadAt(image, at, &entry, sizeof(entry)) || entry.Name == 0) break;
    size_t nameAt = 0;
    if (!FileOffsetOf(image, nt, sectionsAt, entry.Name, nameAt) || nameAt >= image.size()) break;
    const std::string_view rest = image.substr(nameAt);
    const size_t end = rest.find('\0');
    if (end == std::string_view::npos || end == 0) break;
    names.emplace_back(rest.substr(0, end));
  }
  return names;
}

// Every library the file at `path` imports, from System32 by full path, so
// that loading the file finds each one already there.
static bool PreloadImportsFromSystem32(const std::wstring& path) {
  wchar_t system[MAX_PATH];
  const UINT length = GetSystemDirectoryW(system, MAX_PATH);
  bool loaded = length > 0 && length < MAX_PATH;
  const std::u16string wide(reinterpret_cast<const char16_t*>(path.c_str()), path.size());
  // Without a system folder the image is empty, so the loop never runs and false is returned.
  for (const std::string& name : ImportedLibraryNames(loaded ? ReadWholeFile(WideToLocal(wide, kPathCodePage)) : "")) {
    const std::wstring full = std::wstring(system, length) + L"\\" + std::wstring(name.begin(), name.end());
    // Its own imports are looked for in System32, its folder, first.
    loaded = LoadLibraryExW(full.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH) != nullptr;
    if (!loaded) break;
  }
  return loaded;
}

HMODULE LoadCarriedLibrary(const std::wstring& path, ImportSearch search) {
  HMODULE module = nullptr;
  bool preload = search == ImportSearch::kPreloadFromSystem32;
  if (!preload) {
    module = LoadLibraryExW(path.c_str(), nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    // Any other failure is the library's own; only a refused flag falls back.
    preload = !module && GetLastError() == ERROR_INVALID_PARAMETER;
  }
  // This flag makes the search start in the carried file's own folder, so the load is tried only
  // once every preload succeeded; otherwise the result stays null.
  if (preload && PreloadImportsFromSystem32(path)) module = LoadLibraryExW(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  return module;
}

}  // namespace zir
