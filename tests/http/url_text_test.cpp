// URL pieces and cookie texts: the edge-case tables, plus GBK texts whose
// trail bytes look like ASCII separators or letters.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "proxy_text.h"
#include "url_text.h"

namespace zir {
namespace {

struct BetweenCase {
  const char* text;
  const char* left;
  const char* right;
  int start;
  bool caseSensitive;
  bool fromEnd;
  int mode;
  const char* expected;
};

TEST(TextBetween, Table) {
  const BetweenCase cases[] = {
      {"a[b]c", "[", "]", 1, false, false, 0, "b"},
      {"a[b", "[", "]", 1, false, false, kBetweenEmpty, ""},
      {"a[b]c", "[", ")", 1, false, false, kBetweenToEnd, "b]c"},
      {"a[b]c", "[", ")", 1, false, false, kBetweenWhole, "a[b]c"},
      {"a[b]c", "(", "]", 1, false, false, kBetweenEmpty, ""},
      {"a[b]c", "(", "]", 1, false, false, kBetweenToEnd, ""},
      {"a[b]c", "(", "]", 1, false, false, kBetweenWhole, "a[b]c"},
      // Empty left: the result starts at the beginning, start only moves the right search.
      {"http://h/p/q", "", "/", 9, false, false, 0, "http://h"},
      {"http://h/p/q", "", "", 1, false, false, 0, "http://h/p/q"},
      {"x=1;y=2", "y=", "", 1, false, false, 0, "2"},
      // Case-insensitive unless asked.
      {"Location: /a\r\n", "location:", "\r\n", 1, false, false, 0, " /a"},
      {"Location: /a\r\n", "location:", "\r\n", 1, true, false, 0, ""},
      // Start skips earlier left markers.
      {"[1][2]", "[", "]", 2, false, false, 0, "2"},
      // Right marker from the end must lie after the left marker.
      {"/a/b/c", "/", "/", 1, false, true, 0, "a/b"},
      {"x/abc", "/", "/", 1, false, true, kBetweenEmpty, ""},
      {"x/abc", "/", "/", 1, false, true, kBetweenToEnd, "abc"},
      {"[]", "[", "]", 1, false, false, 0, ""},
      {"", "[", "]", 1, false, false, kBetweenWhole, ""},
      // GBK trail bytes that look like markers: 鏬 (E7 5D) ends in ']', 亅 (81 7C) in '|'.
      {"\xE7\x5D[b]", "[", "]", 1, false, false, 0, "b"},
      {"a\x81\x7C|b|", "|", "|", 1, false, false, 0, "b"},
      // Case folding spares trail bytes: 乊 (81 59) does not end in 'y'.
      {"\x81\x59=1;y=2", "y=", ";", 1, false, false, kBetweenToEnd, "2"},
  };
  for (const BetweenCase& c : cases) {
    EXPECT_EQ(TextBetween(c.text, c.left, c.right, c.start, c.caseSensitive, c.fromEnd, c.mode), c.expected)
        << c.text << " | " << c.left << " | " << c.right;
  }
}

TEST(UrlText, NormaliseHostDirectory) {
  const std::pair<const char*, const char*> normalised[] = {
      {"https://h/x", "https://h/x"}, {"https://h", "https://h/"},   {"http://h", "http://h/"},
      {"h", "https://h/"},            {"HTTP://h", "https://HTTP://h"}, {"h:8080/a", "https://h:8080/a"},
      {"http://h/", "http://h/"},
  };
  for (const auto& [in, out] : normalised) EXPECT_EQ(NormaliseUrl(in), out) << in;

  EXPECT_EQ(UrlHost("http://h:81/a"), "h:81");
  EXPECT_EQ(UrlHost("http://h:81/a", true), "h");
  EXPECT_EQ(UrlHost("http://h"), "http://h");  // no "/" after the host: mode 2 gives the whole URL
  EXPECT_EQ(UrlHost("h/a"), "h/a");
  EXPECT_EQ(UrlHost(""), "");

  EXPECT_EQ(UrlDirectory("http://h/a/b/c.txt"), "a/b");
  EXPECT_EQ(UrlDirectory("http://h/f.txt"), "f.txt");
  EXPECT_EQ(UrlDirectory("http://h/"), "/");
  EXPECT_EQ(UrlDirectory("https://host/d/f"), "d");
}

TEST(UrlText, TrimAndSplitRespectGbk) {
  EXPECT_EQ(TrimText("  a b  "), "a b");
  EXPECT_EQ(TrimText("\xA1\xA1 a\xA1\xA1"), "a");
  EXPECT_EQ(TrimText("\ta\r\n"), "\ta\r\n");
  // 鞍 is B0 B0; 啊 B0 A1 ends in A1, and must not lose its trail byte to a
  // following A1 that would otherwise pair up with it.
  EXPECT_EQ(TrimText("\xB0\xA1\xA1"), "\xB0\xA1\xA1");
  EXPECT_EQ(TrimText("\xB0\xA1\xA1\xA1"), "\xB0\xA1");
  EXPECT_EQ(TrimText(""), "");
  EXPECT_EQ(TrimText("   "), "");

  using V = std::vector<std::string>;
  EXPECT_EQ(SplitText("a,b,,c", ","), (V{"a", "b", "", "c"}));
  EXPECT_EQ(SplitText("a,b,", ","), (V{"a", "b"}));
  EXPECT_EQ(SplitText(",a", ","), (V{"", "a"}));
  EXPECT_EQ(SplitText("", ","), V{});
  EXPECT_EQ(SplitText("a\r\nb", "\r\n"), (V{"a", "b"}));
  // A separator byte inside a character is no separator: 亅 is 81 7C.
  EXPECT_EQ(SplitText("\x81\x7C|x", "|"), (V{"\x81\x7C", "x"}));
  EXPECT_EQ(SplitText("a\x81\x7C", "\x7C"), (V{"a\x81\x7C"}));
}

TEST(Cookies, CollectCompletesDomainAndPath) {
  EXPECT_EQ(CollectSetCookies("HTTP/1.1 302 Found\r\nSet-Cookie: a=1; Path=/\r\n\r\n", "http://h/d/f"),
            "Set-Cookie: a=1; Path=/; domain=h");
  EXPECT_EQ(CollectSetCookies("set-cookie: a=1;\r\n", "http://h/d/f"), "Set-Cookie: a=1;domain=h; path=d");
  EXPECT_EQ(CollectSetCookies("Set-Cookie: a=1\r\nX: y\r\nSet-Cookie: b=2; domain=.h\r\n", "http://h:81/"),
            "Set-Cookie: a=1; domain=h:81; path=/\r\nSet-Cookie: b=2; domain=.h; path=/");
  EXPECT_EQ(CollectSetCookies("Content-Type: text/plain\r\n", "http://h/"), "");
}

TEST(Cookies, ParseGivesPairsWithoutAttributes) {
  const char* lines = "Set-Cookie: a=1; path=/; HttpOnly\r\nSet-Cookie: b=2; Max-Age=60";
  EXPECT_EQ(ParseSetCookies(lines), "a=1; b=2");
  EXPECT_EQ(ParseSetCookies(lines, "", "b"), "2");
  EXPECT_EQ(ParseSetCookies(lines, "", "c"), "");
  EXPECT_EQ(ParseSetCookies("Set-Cookie: t=ab=c"), "");  // more than two parts
  EXPECT_EQ(ParseSetCookies("Set-Cookie: t="), "");      // empty value
  EXPECT_EQ(ParseSetCookies("Set-Cookie: s=1; Secure; Expires=Wed, 21 Oct 2037 07:28:00 GMT"), "s=1");
  EXPECT_EQ(ParseSetCookies(""), "");
  // The name must start a pair, not end one.
  EXPECT_EQ(ParseSetCookies("Set-Cookie: ab=1\r\nSet-Cookie: b=2", "", "b"), "2");
}

TEST(Cookies, ParseFiltersByDomainAndPath) {
  const char* lines =
      "Set-Cookie: a=1; domain=h; path=/\r\n"
      "Set-Cookie: b=2; domain=.h.example; path=/\r\n"
      "Set-Cookie: c=3; domain=other; path=/\r\n"
      "Set-Cookie: d=4; domain=h; path=/x\r\n"
      "Set-Cookie: e=5; domain=h; path=d";
  EXPECT_EQ(ParseSetCookies(lines, "http://h/d/f"), "a=1; e=5");
  EXPECT_EQ(ParseSetCookies(lines, "www.h.example/x/y"), "b=2");
  EXPECT_EQ(ParseSetCookies(lines, "http://h/x/f"), "a=1; d=4");
}

TEST(Cookies, MergeLetsNewValuesWin) {
  const std::pair<std::pair<const char*, const char*>, const char*> cases[] = {
      {{"a=1; b=2", "b=3"}, "b=3; a=1"},
      {{"", "b=3;"}, "b=3"},
      {{"a=1;", ""}, "a=1"},
      {{" a=1 ; ;c=4", "b=3"}, "b=3; a=1; c=4"},
      // Whole names compare: an old "id" survives a new "sid".
      {{"id=7", "sid=5"}, "sid=5; id=7"},
      {{"", ""}, ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(MergeCookies(in.first, in.second), out) << in.first;
}

}  // namespace
TEST(UrlText, HeaderFieldOnlyAtTheStartOfALine) {
  const std::string block =
      "HTTP/1.1 302 Found\r\nContent-Location: /wrong\r\nX-Note: Location: /wrong\r\nlocation:  /right \r\n\r\n";
  EXPECT_EQ(HeaderField(block, "Location"), "/right");
  EXPECT_EQ(HeaderField(block, "Content-Location"), "/wrong");
  EXPECT_EQ(HeaderField("HTTP/1.1 302 Found\r\nContent-Location: /wrong\r\n\r\n", "Location"), "");
  EXPECT_EQ(HeaderField("Locations: /no\nLocation:/bare-lf", "Location"), "/bare-lf");
  const std::pair<const char*, long long> ranges[] = {
      {"bytes 100-199/200", 100}, {"BYTES 0-9/*", 0}, {"bytes  7-", 7}, {"bytes */200", -1},
      {"items 1-2/3", -1},        {"bytes 12", -1},   {"", -1},
  };
  for (const auto& [value, start] : ranges) EXPECT_EQ(ContentRangeStart(value), start) << value;
}

TEST(ProxyText, ListsAndBypasses) {
  const std::pair<const char*, const char*> lists[] = {
      {"p:8080", "p:8080"},
      {"http=h:80;https=s:443", "s:443"},
      {"HTTPS=s:443 http=h:80", "s:443"},
      {"http=h:80;ftp=f:21", ""},  // nothing for https
      {"http=h:80;p:3128", "p:3128"},
      {"socks=k:1080", "socks4://k:1080"},
      {"DIRECT", ""},
      {"a:1; b:2", "a:1"},
      {"", ""},
  };
  for (const auto& [list, proxy] : lists) EXPECT_EQ(ProxyFromList(list, "https"), proxy) << list;

  const struct {
    const char* host;
    const char* bypass;
    bool bypassed;
  } hosts[] = {
      {"localhost", "", true},         {"127.0.0.1", "", true},
      {"localhost", "<-loopback>", false},
      {"intranet", "<local>", true},   {"dl.example.com", "<local>", false},
      {"dl.example.com", "*.EXAMPLE.com", true}, {"dl.example.org", "*.example.com;10.*", false},
      {"10.1.2.3", "*.example.com;10.*", true},   {"dl.example.com", "https://dl.example.com:443", true},
      {"a.b", "a*b*c", false},
  };
  for (const auto& c : hosts) EXPECT_EQ(ProxyBypassed(c.host, c.bypass), c.bypassed) << c.host << " | " << c.bypass;
}

}  // namespace zir
