// Text conversions and folder paths, on Windows (Win32 calls, under Wine
// with code page 936) and natively (iconv).
#include <gtest/gtest.h>

#include "text.h"

#ifdef _WIN32
#include <windows.h>
#endif

using namespace zir;

namespace {

struct PathCase {
  const char* in;
  const char* strip;
  const char* ensure;
  const char* parent;
};

// GBK "服务端" ends in 0xB6 0xCB; "\x95\x5c" is a GBK pair whose trail byte
// is a backslash: path routines must not split it.
const PathCase kPathCases[] = {
    {"", "", "\\", ""},
    {"\\", "", "\\", "\\"},
    {"C:\\", "C:", "C:\\", "\\"},
    {"C:", "C:", "C:\\", "\\"},
    {"D:\\tavrin\\", "D:\\tavrin", "D:\\tavrin\\", "D:\\"},
    {"D:\\tavrin", "D:\\tavrin", "D:\\tavrin\\", "D:\\"},
    {"D:\\tavrin\\\\", "D:\\tavrin\\", "D:\\tavrin\\\\", "D:\\tavrin\\"},
    {"D:\\a\\b.exe", "D:\\a\\b.exe", "D:\\a\\b.exe\\", "D:\\a\\"},
    {"D:\\\xb7\xfe\xce\xf1\xb6\xcb\\x.exe", "D:\\\xb7\xfe\xce\xf1\xb6\xcb\\x.exe",
     "D:\\\xb7\xfe\xce\xf1\xb6\xcb\\x.exe\\", "D:\\\xb7\xfe\xce\xf1\xb6\xcb\\"},
    {"D:\\a\\\x95\x5c", "D:\\a\\\x95", "D:\\a\\\x95\x5c", "D:\\a\\"},
};

TEST(Paths, Table) {
  for (const auto& c : kPathCases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(StripTrailingBackslash(c.in), c.strip);
    EXPECT_EQ(EnsureTrailingBackslash(c.in), c.ensure);
    EXPECT_EQ(ParentFolder(c.in), c.parent);
  }
}

TEST(Text, GbkRoundTrips) {
  // "服务端" in UTF-8, GBK and UTF-16.
  const std::string utf8 = "\xe6\x9c\x8d\xe5\x8a\xa1\xe7\xab\xaf";
  const std::string gbk = "\xb7\xfe\xce\xf1\xb6\xcb";
  const std::u16string wide = u"\u670d\u52a1\u7aef";
  EXPECT_EQ(LocalToWide(gbk), wide);
  EXPECT_EQ(WideToLocal(wide), gbk);
  EXPECT_EQ(Utf8ToLocal(utf8), gbk);
  EXPECT_EQ(LocalToUtf8(gbk), utf8);
  EXPECT_EQ(WideToUtf8(wide), utf8);
  EXPECT_EQ(Utf8ToWide(utf8), wide);
  EXPECT_EQ(Utf8ToLocal(""), "");
  EXPECT_EQ(LocalToWide(""), u"");
  EXPECT_EQ(WideToLocal(u""), "");
  EXPECT_EQ(LocalToWide("plain ascii"), u"plain ascii");
}

TEST(Text, CharactersOutsideGbkBecomeQuestionMarks) {
  // U+1F600 (a surrogate pair) and U+0E01 (Thai) have no GBK form.
  std::string local = WideToLocal(u"a\U0001F600b\u0e01c");
  EXPECT_EQ(local.front(), 'a');
  EXPECT_EQ(local.back(), 'c');
  EXPECT_NE(local.find('?'), std::string::npos);
  // UTF-8 keeps them.
  EXPECT_EQ(Utf8ToWide(WideToUtf8(u"a\U0001F600b")), u"a\U0001F600b");
}

TEST(Text, Utf8Malformed) {
  EXPECT_EQ(Utf8ToWide("\xc3"), u"\ufffd");
  EXPECT_EQ(Utf8ToWide("a\xff" "b"), u"a\ufffdb");
  EXPECT_EQ(Utf8ToWide("\xc0\x80"), u"\ufffd\ufffd");  // overlong NUL
}

TEST(Text, LowerAsciiSparesGbkTrailBytes) {
  // 0xC4 0x41 is one GBK character whose trail byte is 'A'.
  EXPECT_EQ(LowerAscii("KTCore\xc4\x41.EXE"), "ktcore\xc4\x41.exe");
}

#ifdef _WIN32
TEST(Text, AnsiCodePageIs936UnderTheHarness) { EXPECT_EQ(GetACP(), 936u); }

TEST(ProcessFolderTest, OwnAndOtherProcess) {
  char path[MAX_PATH];
  GetModuleFileNameA(nullptr, path, MAX_PATH);
  EXPECT_EQ(ProcessFolder(), ParentFolder(path));
  EXPECT_EQ(ProcessFolder(GetCurrentProcessId()), ParentFolder(path));

  // Another process: a suspended copy of this test binary.
  STARTUPINFOA si{};
  si.cb = sizeof(si);
  PROCESS_INFORMATION pi{};
  std::string cmd = std::string("\"") + path + "\" --gtest_list_tests";
  ASSERT_TRUE(CreateProcessA(path, cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi));
  // The module list exists once the loader has run; wait for it to settle.
  WaitForInputIdle(pi.hProcess, 2000);
  std::string other;
  for (int i = 0; i < 50 && other.empty(); ++i) {
    other = ProcessFolder(pi.dwProcessId);
    if (other.empty()) Sleep(20);
  }
  EXPECT_EQ(other, ParentFolder(path));
  WaitForSingleObject(pi.hProcess, 10000);
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  EXPECT_EQ(ProcessFolder(0xFFFFFFF0u), "");  // no such process
}
#endif

}  // namespace
