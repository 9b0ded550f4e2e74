// Where system libraries come from: crypt32 and winhttp, which are not among
// the KnownDLLs, are never in the import table (the loader would look for
// them in the program's folder first); crypt32 is loaded from System32 at its
// first call.
#include <windows.h>
#include <wincrypt.h>

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

namespace zir {
namespace {

std::vector<std::string> ImportedDllsOfThisProgram() {
  auto base = reinterpret_cast<const BYTE*>(GetModuleHandleW(nullptr));
  auto dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
  auto nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
  const IMAGE_DATA_DIRECTORY& directory = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
  std::vector<std::string> names;
  for (auto d = reinterpret_cast<const IMAGE_IMPORT_DESCRIPTOR*>(base + directory.VirtualAddress); d->Name; ++d) {
    std::string name(reinterpret_cast<const char*>(base + d->Name));
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    names.push_back(name);
  }
  return names;
}

TEST(SystemLibraries, Crypt32IsDelayLoadedFromSystem32) {
  std::vector<std::string> imports = ImportedDllsOfThisProgram();
  EXPECT_FALSE(imports.empty());
  for (const std::string& name : imports) {
    EXPECT_NE(name, "crypt32.dll");
    EXPECT_NE(name, "winhttp.dll");
  }

  char text[64] = {};
  DWORD size = sizeof(text);
  const BYTE bytes[] = {1, 2, 3};
  ASSERT_TRUE(CryptBinaryToStringA(bytes, sizeof(bytes), CRYPT_STRING_BASE64 | CRYPT_STRING_NOCRLF, text, &size));
  EXPECT_STREQ(text, "AQID");

  HMODULE crypt32 = GetModuleHandleW(L"crypt32.dll");
  ASSERT_NE(crypt32, nullptr);
  char loaded[MAX_PATH] = {}, system[MAX_PATH] = {};
  GetModuleFileNameA(crypt32, loaded, MAX_PATH);
  UINT length = GetSystemDirectoryA(system, MAX_PATH);
  EXPECT_EQ(CompareStringA(LOCALE_INVARIANT, NORM_IGNORECASE, loaded, static_cast<int>(length), system,
                           static_cast<int>(length)),
            CSTR_EQUAL)
      << loaded;
}

}  // namespace
}  // namespace zir
