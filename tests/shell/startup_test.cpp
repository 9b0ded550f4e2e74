// Start-up: the mode from the command line, config.ini, the companion
// libraries beside the program and the single-instance lock.
#include <gtest/gtest.h>
#include <windows.h>

#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "digest_service.h"
#include "single_instance_lock.h"
#include "startup.h"

namespace zir {
namespace {

// A fresh folder under the temp folder, removed with its files afterwards.
class TempFolder {
 public:
  TempFolder() {
    char base[MAX_PATH] = {};
    GetTempPathA(MAX_PATH, base);
    static int counter = 0;
    path_ = std::string(base) + "zir-shell-" + std::to_string(GetCurrentProcessId()) + "-" +
            std::to_string(++counter) + "\\";
    CreateDirectoryA(path_.c_str(), nullptr);
  }
  ~TempFolder() {
    WIN32_FIND_DATAA found;
    HANDLE find = FindFirstFileA((path_ + "*").c_str(), &found);
    if (find != INVALID_HANDLE_VALUE) {
      do {
        DeleteFileA((path_ + found.cFileName).c_str());
      } while (FindNextFileA(find, &found));
      FindClose(find);
    }
    RemoveDirectoryA(path_.c_str());
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void WriteAll(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

std::string Profile(const std::string& path, const char* section, const char* key) {
  char value[256] = {};
  GetPrivateProfileStringA(section, key, "<none>", value, sizeof(value), path.c_str());
  return value;
}

// Marks a file as old, so a rewrite shows in its time stamp.
void AgeFile(const std::string& path) {
  HANDLE file = CreateFileA(path.c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  FILETIME old = {0x10000000, 0x01C00000};  // around the year 1999
  SetFileTime(file, nullptr, nullptr, &old);
  CloseHandle(file);
}

bool IsAged(const std::string& path) {
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!GetFileAttributesExA(path.c_str(), GetFileExInfoStandard, &data)) return false;
  return data.ftLastWriteTime.dwHighDateTime == 0x01C00000 && data.ftLastWriteTime.dwLowDateTime == 0x10000000;
}

TEST(StartupMode, OnlyAnExactFirstArgumentSelectsUninstall) {
  struct Case {
    std::vector<std::u16string> arguments;
    bool uninstall;
  } cases[] = {
      {{}, false},
      {{u"-un"}, true},
      {{u"-un", u"extra", u"more"}, true},
      {{u"-UN"}, false},
      {{u"/un"}, false},
      {{u"-un "}, false},
      {{u"x", u"-un"}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsUninstallCommandLine(c.arguments), c.uninstall) << c.arguments.size();
  }
}

TEST(StartupConfig, MissingFileIsCreatedWithTheChannelOnly) {
  TempFolder folder;
  std::string ini = folder.path() + "config.ini";
  StartupConfig config = ApplyStartupConfig(ini, /*uninstallMode=*/true, "https://example.test/");
  EXPECT_EQ(ReadAll(ini).find("[server]"), 0u);
  EXPECT_EQ(Profile(ini, "server", "v"), "r");
  EXPECT_EQ(Profile(ini, "local", "num"), "<none>") << "uninstall mode neither reads nor writes num";
  EXPECT_EQ(Profile(ini, "local", "debug"), "<none>");
  EXPECT_FALSE(config.debugMode);
  EXPECT_FALSE(config.runSelfUpdate);
  EXPECT_EQ(config.baseUrl, "https://example.test/");
}

TEST(StartupConfig, AnExistingChannelValueIsLeftAlone) {
  TempFolder folder;
  std::string ini = folder.path() + "config.ini";
  WriteAll(ini, "[server]\r\nv=beta\r\n");
  ApplyStartupConfig(ini, false, "https://example.test/");
  EXPECT_EQ(Profile(ini, "server", "v"), "beta");
}

TEST(StartupConfig, RunCountClimbsToThreeThenTheUpdateCheckStops) {
  TempFolder folder;
  std::string ini = folder.path() + "config.ini";
  struct Step {
    int32_t runCount;
    bool runSelfUpdate;
    const char* stored;
  } steps[] = {{1, true, "1"}, {2, true, "2"}, {3, true, "3"}, {3, false, "3"}, {3, false, "3"}};
  for (const Step& step : steps) {
    StartupConfig config = ApplyStartupConfig(ini, false, "https://example.test/");
    EXPECT_EQ(config.runCount, step.runCount);
    EXPECT_EQ(config.runSelfUpdate, step.runSelfUpdate);
    EXPECT_EQ(Profile(ini, "local", "num"), step.stored);
  }
  // Uninstall mode reads nothing and writes nothing.
  WritePrivateProfileStringA("local", "num", "1", ini.c_str());
  StartupConfig config = ApplyStartupConfig(ini, true, "https://example.test/");
  EXPECT_FALSE(config.runSelfUpdate);
  EXPECT_EQ(Profile(ini, "local", "num"), "1");
}

TEST(StartupConfig, StoredCountsAndDebugValues) {
  struct Case {
    const char* num;
    const char* debug;
    bool runSelfUpdate;
    const char* stored;
    bool debugMode;
  } cases[] = {
      {"2", "1", true, "3", true},
      {"3", "true", false, "3", false},
      {"7", "01", false, "7", false},
      {"abc", "0", true, "1", false},
      {"", "yes", true, "1", false},
  };
  for (const Case& c : cases) {
    TempFolder folder;
    std::string ini = folder.path() + "config.ini";
    WritePrivateProfileStringA("local", "num", c.num, ini.c_str());
    WritePrivateProfileStringA("local", "debug", c.debug, ini.c_str());
    StartupConfig config = ApplyStartupConfig(ini, false, "https://example.test/");
    EXPECT_EQ(config.runSelfUpdate, c.runSelfUpdate) << c.num;
    EXPECT_EQ(Profile(ini, "local", "num"), c.stored) << c.num;
    EXPECT_EQ(config.debugMode, c.debugMode) << c.debug;
    EXPECT_EQ(Profile(ini, "server", "v"), "<none>") << "an existing file gets no channel value";
  }
}

TEST(StartupConfig, LocalUrlOverridesTheBuiltInServer) {
  TempFolder folder;
  std::string ini = folder.path() + "config.ini";
  EXPECT_EQ(ApplyStartupConfig(ini, false, "https://built.in/").baseUrl, "https://built.in/");
  WritePrivateProfileStringA("local", "url", "https://127.0.0.1:8443/mirror", ini.c_str());
  EXPECT_EQ(ApplyStartupConfig(ini, false, "https://built.in/").baseUrl, "https://127.0.0.1:8443/mirror/");
  EXPECT_EQ(ApplyStartupConfig(ini, true, "https://built.in/").baseUrl, "https://127.0.0.1:8443/mirror/");
  // Several servers: each ends in "/", blanks and empty pieces go.
  WritePrivateProfileStringA("local", "url", " https://127.0.0.1:8443/mirror ;; https://built.in;", ini.c_str());
  EXPECT_EQ(ApplyStartupConfig(ini, false, "https://built.in/").baseUrl,
            "https://127.0.0.1:8443/mirror/;https://built.in/");
}

TEST(CompanionLibrary, CurlIsRewrittenOnlyWhenItDiffers) {
  TempFolder folder;
  DigestService digests;
  std::string path = folder.path() + "libcurl.dll";
  const std::string image = std::string("MZ carried image\0with a zero", 28);

  ASSERT_TRUE(PlaceCompanionLibrary(path, image, CompanionPolicy::ReplaceWhenDifferent, &digests));
  EXPECT_EQ(ReadAll(path), image) << "missing: written";

  AgeFile(path);
  ASSERT_TRUE(PlaceCompanionLibrary(path, image, CompanionPolicy::ReplaceWhenDifferent, &digests));
  EXPECT_TRUE(IsAged(path)) << "same MD5: left untouched";

  WriteAll(path, "an older libcurl");
  AgeFile(path);
  ASSERT_TRUE(PlaceCompanionLibrary(path, image, CompanionPolicy::ReplaceWhenDifferent, &digests));
  EXPECT_EQ(ReadAll(path), image) << "different: replaced";
  EXPECT_FALSE(IsAged(path));
  EXPECT_EQ(GetFileAttributesA((path + ".new").c_str()), INVALID_FILE_ATTRIBUTES) << "no temporary left";
}

TEST(CompanionLibrary, EngineIsWrittenOnlyWhenMissing) {
  TempFolder folder;
  std::string path = folder.path() + "node.dll";
  ASSERT_TRUE(PlaceCompanionLibrary(path, "engine image", CompanionPolicy::KeepExisting, nullptr));
  EXPECT_EQ(ReadAll(path), "engine image");
  WriteAll(path, "someone's own engine build");
  ASSERT_TRUE(PlaceCompanionLibrary(path, "engine image", CompanionPolicy::KeepExisting, nullptr));
  EXPECT_EQ(ReadAll(path), "someone's own engine build");
}

TEST(CompanionLibrary, AFileThatCannotBeReplacedFailsAfterItsAttempts) {
  TempFolder folder;
  DigestService digests;
  std::string path = folder.path() + "libcurl.dll";
  WriteAll(path, "in use");
  // Held open without sharing: every attempt fails, the old file survives.
  HANDLE held = CreateFileA(path.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  EXPECT_FALSE(PlaceCompanionLibrary(path, "new image", CompanionPolicy::ReplaceWhenDifferent, &digests));
  CloseHandle(held);
  EXPECT_EQ(ReadAll(path), "in use");
  EXPECT_FALSE(PlaceCompanionLibrary(path, "", CompanionPolicy::ReplaceWhenDifferent, &digests))
      << "a build without the image writes nothing";
  EXPECT_EQ(ReadAll(path), "in use");
}

TEST(InstanceLock, OnlyOneHolderAtATime) {
  std::string name = "ZIRadazev-test-" + std::to_string(GetCurrentProcessId());
  SingleInstanceLock first;
  ASSERT_TRUE(first.Acquire(name.c_str()));
  // Another thread stands for the second installer (a mutex is re-entrant
  // for the thread that holds it).
  bool secondGotIt = true;
  bool secondHeld = true;
  std::thread([&] {
    SingleInstanceLock second;
    secondGotIt = second.Acquire(name.c_str());
    secondHeld = second.Held();
  }).join();
  EXPECT_FALSE(secondGotIt);
  EXPECT_FALSE(secondHeld);

  first.Release();
  EXPECT_FALSE(first.Held());
  first.Release();  // twice is harmless
  std::thread([&] {
    SingleInstanceLock second;
    secondGotIt = second.Acquire(name.c_str());
  }).join();
  EXPECT_TRUE(secondGotIt) << "released (or abandoned by its thread): free again";
}

}  // namespace
}  // namespace zir
