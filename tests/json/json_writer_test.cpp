// The writer: compact and pretty forms, escapes, literals, capacities.
#include <gtest/gtest.h>

#include <string>

#include "json_value.h"
#include "json_writer.h"

namespace zir {
namespace {

// Checks the text made from a tree: compact or indented, escaped or raw, and for numbers the
// literal kept from reading or one generated when the value was set. Pretty output gives each
// object member its own line, with CR LF and tabs, and keeps arrays on one line. An array still
// counts as a level, so the empty object in the last case closes behind one tab. Indentation
// starts at the node asked for, not at the root.
TEST(JsonWriter, PrettyBreaksObjectsOnly) {
  JsonValue doc;
  ASSERT_TRUE(doc.NewDocument("{'a':1,'b':{'c':[1,2]}}"));
  EXPECT_EQ(doc.ToJson("", true), "{\r\n\t\"a\":1,\r\n\t\"b\":{\r\n\t\t\"c\":[1,2]\r\n\t}\r\n}");
  EXPECT_EQ(doc.ToJson(), "{\"a\":1,\"b\":{\"c\":[1,2]}}");
  EXPECT_EQ(doc.ToJson("b", true), "{\r\n\t\"c\":[1,2]\r\n}");
  ASSERT_TRUE(doc.NewDocument("{}"));
  EXPECT_EQ(doc.ToJson("", true), "{\r\n}");
  ASSERT_TRUE(doc.NewDocument("[1,[2,3],{}]"));
  EXPECT_EQ(doc.ToJson("", true), "[1,[2,3],{\r\n\t}]");
}

TEST(JsonWriter, Escapes) {
  JsonValue doc;
  ASSERT_TRUE(doc.NewDocument(u"{'s':'line\\nnext','p':'a/b','c':'\u0001','q':'say \\\"hi\\\"\\t\\\\'}"));
  // The parser has already turned \n into CR LF, hence both escapes here. U+0001 below goes out
  // raw.
  EXPECT_EQ(doc.ToJson(u"s"), u"\"line\\r\\nnext\"");
  EXPECT_EQ(doc.ToJson(u"p"), u"\"a\\/b\"");
  EXPECT_EQ(doc.ToJson(u"c"), u"\"\u0001\"");
  EXPECT_EQ(doc.ToJson(u"q"), u"\"say \\\"hi\\\"\\t\\\\\"");
  EXPECT_EQ(EscapeText(u"\b\f/"), u"\\b\\f\\/");

  ASSERT_TRUE(doc.NewDocument());
  ASSERT_TRUE(doc.SetString(u"k\"ey", u"\u4E2D\u6587"));
  EXPECT_EQ(doc.ToJson(u""), u"{\"k\\\"ey\":\"\u4E2D\u6587\"}");
  // With the third argument false, even the quote inside the name is written bare.
  EXPECT_EQ(doc.ToJson(u"", false, false), u"{\"k\"ey\":\"\u4E2D\u6587\"}");
  EXPECT_EQ(doc.ToJson(""), "{\"k\\\"ey\":\"\xD6\xD0\xCE\xC4\"}");  // GBK in the local form
}

TEST(JsonWriter, NumbersFromTheirLiterals) {
  JsonValue doc;
  ASSERT_TRUE(doc.NewDocument("{'n':1.50,'e':1e3,'big':12345678901234567890123}"));
  EXPECT_EQ(doc.ToJson(), "{\"n\":1.50,\"e\":1e3,\"big\":12345678901234567890123}");
  ASSERT_TRUE(doc.SetReal("n", 1.5));
  EXPECT_EQ(doc.ToJson("n"), "1.5");
}

TEST(JsonWriter, NumberTextsWriteBackAsRead) {
  // Whole numbers that print as written and those that do not (sign, zeros,
  // more digits than "%.13g" prints) both come back as they were read.
  const char* const kTexts[] = {"0",  "-0",  "007", "+7", "-12", "1234567890123", "12345678901234",
                                "1.0", "10", "-1234567890123"};
  for (const char* text : kTexts) {
    JsonValue doc;
    ASSERT_TRUE(doc.NewDocument(std::string("[") + text + "]")) << text;
    EXPECT_EQ(doc.ToJson(), std::string("[") + text + "]");
    EXPECT_EQ(doc.GetText("[0]"), text);
    JsonValue top;
    ASSERT_TRUE(top.NewDocument(text)) << text;
    EXPECT_EQ(top.LiteralOf(), text);
  }
  // Set without a text: generated, "%.13g" or decimal.
  JsonValue doc;
  ASSERT_TRUE(doc.NewDocument());
  // 1e13 has 14 digits, one more than "%.13g" prints, so it takes the exponent form; 9999999999999
  // has 13 and stays plain.
  ASSERT_TRUE(doc.SetReal("a", 1e13));
  ASSERT_TRUE(doc.SetReal("b", -0.0));
  ASSERT_TRUE(doc.SetReal("c", 9999999999999.0));
  ASSERT_TRUE(doc.SetInteger("d", INT64_MIN));
  EXPECT_EQ(doc.ToJson(), "{\"a\":1e+13,\"b\":-0,\"c\":9999999999999,\"d\":-9223372036854775808}");
}

TEST(JsonWriter, AnyInitialCapacityGivesTheWholeText) {
  JsonValue doc;
  ASSERT_TRUE(doc.NewDocument("{'a':'0123456789','b':[1,2,3,4,5,6,7,8,9]}"));
  const std::string whole = doc.ToJson();
  // The whole text has 42 characters, so the small capacities force the buffer to grow; zero and
  // negative ones must work too.
  for (int32_t capacity : {-5, 0, 1, 2, 3, 17, 1 << 20}) EXPECT_EQ(doc.ToJson("", false, true, capacity), whole);
}

}  // namespace
}  // namespace zir
