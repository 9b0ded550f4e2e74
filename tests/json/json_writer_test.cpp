// The writer: compact and pretty forms, escapes, literals, capacities.
#include <gtest/gtest.h>

#include <string>

#include "json_value.h"
#include "json_writer.h"

namespace zir {
namespace {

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
  EXPECT_EQ(doc.ToJson(u"s"), u"\"line\\r\\nnext\"");
  EXPECT_EQ(doc.ToJson(u"p"), u"\"a\\/b\"");
  EXPECT_EQ(doc.ToJson(u"c"), u"\"\u0001\"");
  EXPECT_EQ(doc.ToJson(u"q"), u"\"say \\\"hi\\\"\\t\\\\\"");
  EXPECT_EQ(EscapeText(u"\b\f/"), u"\\b\\f\\/");

  ASSERT_TRUE(doc.NewDocument());
  ASSERT_TRUE(doc.SetString(u"k\"ey", u"\u4E2D\u6587"));
  EXPECT_EQ(doc.ToJson(u""), u"{\"k\\\"ey\":\"\u4E2D\u6587\"}");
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

TEST(JsonWriter, AnyInitialCapacityGivesTheWholeText) {
  JsonValue doc;
  ASSERT_TRUE(doc.NewDocument("{'a':'0123456789','b':[1,2,3,4,5,6,7,8,9]}"));
  const std::string whole = doc.ToJson();
  for (int32_t capacity : {-5, 0, 1, 2, 3, 17, 1 << 20}) EXPECT_EQ(doc.ToJson("", false, true, capacity), whole);
}

}  // namespace
}  // namespace zir
