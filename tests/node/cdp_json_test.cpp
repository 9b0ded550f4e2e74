// The engine library's own JSON for DevTools messages: what the browser
// sends must read back exactly, and what we write must be valid JSON.
#include <gtest/gtest.h>

#include <string>

#include "cdp_json.h"

using node::Json;
using node::JsonObject;
using node::JsonQuote;

TEST(CdpJson, ReadsTheMessagesTheBrowserSends) {
  Json m;
  ASSERT_TRUE(Json::Parse(R"({"id":7,"result":{"result":{"type":"object","value":["string","\u4e2d\u6587",true,0,"NaN"]}}})", &m));
  EXPECT_EQ(m["id"].Int(), 7);
  const Json& value = m["result"]["result"]["value"];
  ASSERT_EQ(value.size(), 5u);
  EXPECT_EQ(value.at(1).Str(), "中文");
  EXPECT_TRUE(value.at(2).Bool());
  EXPECT_TRUE(m["missing"]["deeper"].IsNull());  // absent members read as null, at any depth
  EXPECT_TRUE(value.at(9).IsNull());
}

TEST(CdpJson, StringEscapes) {
  struct Case {
    const char* json;
    std::string text;
  } cases[] = {
      {R"("a\"b\\c\/d")", "a\"b\\c/d"},
      {R"("\b\f\n\r\t")", "\b\f\n\r\t"},
      {R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},   // a surrogate pair is one character
      {R"("\ud83dx")", "\xEF\xBF\xBDx"},           // a lone half becomes U+FFFD
      {R"("\u0000")", std::string(1, '\0')},
  };
  for (const Case& c : cases) {
    Json v;
    ASSERT_TRUE(Json::Parse(c.json, &v)) << c.json;
    EXPECT_EQ(v.Str(), c.text) << c.json;
    Json back;
    ASSERT_TRUE(Json::Parse(JsonQuote(v.Str()), &back));
    EXPECT_EQ(back.Str(), v.Str()) << c.json;
  }
}

TEST(CdpJson, RefusesBrokenText) {
  const char* broken[] = {"", "{", "[1,]", "{\"a\" 1}", "\"raw\ncontrol\"", "01x", "tru", "[1] 2", "\"\\u12\"",
                          "-", "1.", "1e"};
  for (const char* text : broken) {
    Json v;
    EXPECT_FALSE(Json::Parse(text, &v)) << text;
    EXPECT_TRUE(v.IsNull());
  }
  // Nesting beyond any real message is refused instead of recursing on.
  Json deep;
  EXPECT_FALSE(Json::Parse(std::string(100000, '[') + std::string(100000, ']'), &deep));
  EXPECT_TRUE(Json::Parse(std::string(100, '[') + std::string(100, ']'), &deep));
}

TEST(CdpJson, WritesCommands) {
  std::string text = JsonObject().Int("id", 3).Str("method", "Runtime.evaluate")
                         .Raw("params", JsonObject().Str("expression", "a\"\n\x01").Bool("returnByValue", true).Text())
                         .Num("n", 0.5).Text();
  EXPECT_EQ(text, R"({"id":3,"method":"Runtime.evaluate","params":{"expression":"a\"\n\u0001","returnByValue":true},"n":0.5})");
  Json back;
  EXPECT_TRUE(Json::Parse(text, &back));
  EXPECT_EQ(back["params"]["expression"].Str(), "a\"\n\x01");
}
