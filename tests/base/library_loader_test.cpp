// Where a carried library's own imports come from, and what a carried
// library's check holds: the real libcurl.dll and node.dll, loaded from a
// folder where crypt32.dll, bcrypt.dll and windowscodecs.dll are planted.
//
// Wine would load its built-in crypt32 even for a planted file of that name;
// the test runs with those three overridden to "native, then built-in"
// (CTest's environment), which is how Windows treats a DLL that is not a
// KnownDLL: a planted one runs.
#include <gtest/gtest.h>

#include <windows.h>

#include <string>

#include "files.h"
#include "library_loader.h"
#include "test_support.h"
#include "text.h"

namespace zir {
namespace {

using test::ScratchFolder;

constexpr DWORD kProbeWaitMs = 60000;
const char* const kPlantedNames[] = {"crypt32.dll", "bcrypt.dll", "windowscodecs.dll"};

// Runs library_load_probe in `mode` on `library`; its exit code.
DWORD Probe(const char* mode, const std::string& library) {
  const std::string probe = test::TestBinaryFolder() + "library_load_probe.exe";
  std::string line = "\"" + probe + "\" " + mode + " \"" + library + "\"";
  STARTUPINFOA startup{};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION started{};
  if (!CreateProcessA(probe.c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &started))
    return GetLastError() | 0x80000000u;
  UniqueHandle process(started.hProcess), thread(started.hThread);
  if (WaitForSingleObject(process.get(), kProbeWaitMs) != WAIT_OBJECT_0) {
    TerminateProcess(process.get(), 1);
    WaitForSingleObject(process.get(), kProbeWaitMs);
    return WAIT_TIMEOUT;
  }
  DWORD code = 1;
  GetExitCodeProcess(process.get(), &code);
  return code;
}

// The planted DLLs that some load ran: "<name>.loaded" beside each.
std::string PlantsThatRan(const ScratchFolder& folder) {
  std::string ran;
  for (const char* name : kPlantedNames)
    if (PathExists(folder.path() + name + ".loaded")) ran += std::string(ran.empty() ? "" : " ") + name;
  return ran;
}

class PlantedFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string marker = ReadWholeFile(test::TestBinaryFolder() + "plant_marker.dll");
    ASSERT_FALSE(marker.empty());
    for (const char* name : kPlantedNames) ASSERT_TRUE(WriteWholeFile(folder_.path() + name, marker));
    for (const char* name : {"libcurl.dll", "node.dll"})
      ASSERT_TRUE(CopyFileA((test::TestBinaryFolder() + name).c_str(), (folder_.path() + name).c_str(), FALSE));
  }
  void ClearMarkers() {
    for (const char* name : kPlantedNames) DeleteFileA((folder_.path() + name + ".loaded").c_str());
  }
  ScratchFolder folder_{"planted"};
};

TEST_F(PlantedFolder, ACarriedLibrarysImportsNeverComeFromBesideIt) {
  struct Case {
    const char* library;
    const char* mode;
    const char* plantsThatRun;  // "" : none
  };
  const Case cases[] = {
      // The fixture can see a plant run: the earlier flags let them in.
      {"libcurl.dll", "beside", "crypt32.dll bcrypt.dll"},
      {"node.dll", "beside", "windowscodecs.dll"},
      {"libcurl.dll", "carried", ""},
      {"node.dll", "carried", ""},
      {"libcurl.dll", "preload", ""},
      {"node.dll", "preload", ""},
  };
  for (const Case& c : cases) {
    ClearMarkers();
    const std::string what = std::string(c.library) + " " + c.mode;
    EXPECT_EQ(Probe(c.mode, folder_.path() + c.library), 0u) << what << ": the library loads";
    EXPECT_EQ(PlantsThatRan(folder_), c.plantsThatRun) << what;
  }
}

// What the check of a carried library leaves: the file holding the image,
// and a handle that keeps anyone from changing it before it is loaded; or a
// failure, the file as it was.
TEST(CarriedLibraryCheck, HoldsTheImageOrFails) {
  ScratchFolder folder("carried");
  const std::string image = std::string("MZ carried image\0with a zero", 28);
  const std::string path = folder.path() + "libcurl.dll";
  enum class Before { kNothing, kImage, kOther, kLonger, kReadOnlyOther, kOpenElsewhere, kFolder };
  struct Case {
    const char* name;
    Before before;
    bool placed;
  };
  const Case cases[] = {
      {"missing: written", Before::kNothing, true},
      {"the image already: kept", Before::kImage, true},
      {"another library: replaced", Before::kOther, true},
      {"the image with more after it: replaced", Before::kLonger, true},
      // Windows refuses to replace a read-only file; Wine replaces it.
      {"read-only and different", Before::kReadOnlyOther, test::UnderWine()},
      {"open in another program without delete sharing: refused", Before::kOpenElsewhere, false},
      {"a folder of that name: refused", Before::kFolder, false},
  };
  for (const Case& c : cases) {
    std::string before;
    switch (c.before) {
      case Before::kNothing: break;
      case Before::kImage: before = image; break;
      case Before::kLonger: before = image + "tail"; break;
      case Before::kFolder: ASSERT_TRUE(CreateDirectoryA(path.c_str(), nullptr)); break;
      default: before = "an older libcurl"; break;
    }
    if (!before.empty()) ASSERT_TRUE(WriteWholeFile(path, before)) << c.name;
    if (c.before == Before::kReadOnlyOther) SetFileAttributesA(path.c_str(), FILE_ATTRIBUTE_READONLY);
    UniqueHandle elsewhere;
    if (c.before == Before::kOpenElsewhere)
      elsewhere.reset(CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr));

    UniqueHandle held;
    const Result placed = PlaceCarriedLibrary(path, image, CarriedPolicy::kReplaceWhenDifferent, nullptr, &held);
    elsewhere.reset();
    EXPECT_EQ(placed.ok(), c.placed) << c.name << ": " << placed.Describe();
    EXPECT_EQ(held.valid(), c.placed) << c.name;
    if (c.before != Before::kFolder) EXPECT_EQ(ReadWholeFile(path), c.placed ? image : before) << c.name;
    if (c.placed) {
      // Held: no writer, no rename, no replacement until the handle closes.
      UniqueHandle writer(CreateFileA(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                      OPEN_EXISTING, 0, nullptr));
      EXPECT_FALSE(writer.valid()) << c.name;
      EXPECT_FALSE(MoveFileExA(path.c_str(), (path + ".moved").c_str(), 0)) << c.name;
      EXPECT_FALSE(WriteFileReplacing(path, "swapped")) << c.name;
      EXPECT_EQ(ReadWholeFile(path), image) << c.name;
    }
    EXPECT_FALSE(PathExists(path + ".new")) << c.name << ": no temporary left";
    held.reset();
    SetFileAttributesA(path.c_str(), FILE_ATTRIBUTE_NORMAL);
    if (!DeleteFileA(path.c_str())) RemoveDirectoryA(path.c_str());
  }
}

TEST(ImportedLibraries, AreReadFromTheImportTable) {
  const std::vector<std::string> curl = ImportedLibraryNames(ReadWholeFile(test::TestBinaryFolder() + "libcurl.dll"));
  std::string names;
  for (const std::string& name : curl) names += LowerAscii(name) + " ";
  EXPECT_NE(names.find("crypt32.dll "), std::string::npos) << names;
  EXPECT_NE(names.find("bcrypt.dll "), std::string::npos) << names;
  EXPECT_NE(names.find("kernel32.dll "), std::string::npos) << names;
  for (const char* notAnImage : {"", "MZ", "MZ and then nothing that makes a PE header at all............"})
    EXPECT_TRUE(ImportedLibraryNames(notAnImage).empty()) << notAnImage;
}

}  // namespace
}  // namespace zir
