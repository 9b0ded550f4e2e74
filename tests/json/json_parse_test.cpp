// Parser: error codes, positions, tree shapes and the text written back.
#include <gtest/gtest.h>

#include <string>

#include "json_value.h"

namespace zir {
namespace {

// Feeds texts to the parser and checks the code, the position and the tree that is left, mostly
// through the text written back. Success goes with kJsonOk; after a failure the handle still has a
// root, an empty object or array, which is why failing rows expect {} or [] and not an empty text.
// One table drives the structural cases and another the string escapes, while the remaining tests
// look at number types, local text, reuse of a handle and depth.
struct ParseCase {
  const char16_t* text;
  int32_t code;
  // 0 on success. A bad value is reported where its token starts, a name that never closes just
  // after its opening quote, and an unterminated text at its length plus one: {'a':'x' has 8 units
  // and gives 9.
  int32_t position;
  const char16_t* written;  // ToJson of the root afterwards
};

// Single quotes are read like double quotes; the writer always uses double.
const ParseCase kParseCases[] = {
    {u"", kJsonNoRoot, 0, u"{}"},
    {u"  \r\n\t ", kJsonOk, 0, u"{}"},
    {u"{'c':'sys','a':'install','uid':'1','data':{'val':'D'}}", kJsonOk, 0,
     u"{\"c\":\"sys\",\"a\":\"install\",\"uid\":\"1\",\"data\":{\"val\":\"D\"}}"},
    {u"[1,2,]", kJsonOk, 0, u"[1,2]"},
    {u"[,1]", kJsonOk, 0, u"[1]"},
    {u"{'a':1,}", kJsonOk, 0, u"{\"a\":1}"},
    {u"{'a':1,'a':2}", kJsonOk, 0, u"{\"a\":2}"},
    {u"{'a':1,'b':2,'a':3}", kJsonOk, 0, u"{\"a\":3,\"b\":2}"},
    {u"{a:'b'}", kJsonOk, 0, u"{\"a\":\"b\"}"},
    {u"{ \"a\" : 1 , \"b\" : [ 1 , 2 ] }", kJsonOk, 0, u"{\"a\":1,\"b\":[1,2]}"},
    {u"{\"it's\":1}", kJsonOk, 0, u"{\"it's\":1}"},
    {u"{'':1}", kJsonBadStructure, 3, u"{}"},
    {u"{'a'x:1}", kJsonBadStructure, 4, u"{}"},
    {u"{'a':}", kJsonBadToken, 5, u"{}"},
    {u"{'a':1,,}", kJsonBadToken, 7, u"{}"},
    {u"[1 2]", kJsonOk, 0, u"[1 ]"},
    {u"[[1] 2]", kJsonOk, 0, u"[[1],2]"},
    {u"[{} {}]", kJsonBadStructure, 4, u"[]"},
    {u"[1 {}]", kJsonBadToken, 1, u"[]"},
    {u"{'a':[1,2]", kJsonUnterminated, 11, u"{}"},
    {u"{'a':tru}", kJsonBadToken, 5, u"{}"},
    {u"{'a':[1,2}", kJsonBadToken, 8, u"{}"},
    {u"{'a':1}{'b':2}", kJsonOk, 0, u"{\"a\":1,\"b\":2}"},
    {u"{'a':1} 5", kJsonOk, 0, u"5"},
    {u"{'a':1} x", kJsonBadToken, 8, u"{}"},
    {u"[1][2]", kJsonOk, 0, u"[1,2]"},
    {u"{'a':1}[2]", kJsonOk, 0, u"[2]"},
    {u"42", kJsonOk, 0, u"42"},
    {u"\"hi\"\n", kJsonOk, 0, u"\"hi\""},
    {u"true\r\n", kJsonOk, 0, u"true"},
    {u"True", kJsonBadToken, 0, u"{}"},
    {u"[NULL]", kJsonBadToken, 1, u"[]"},
    {u"[1.50,1e3,-0,.5,+7,1E-5]", kJsonOk, 0, u"[1.50,1e3,-0,.5,+7,1E-5]"},
    {u"[1.2.3]", kJsonBadToken, 1, u"[]"},
    {u"[0x1F]", kJsonBadToken, 1, u"[]"},
    {u"[1e5e5]", kJsonBadToken, 1, u"[]"},
    {u"[NaN]", kJsonBadToken, 1, u"[]"},
    {u"['abc]", kJsonBadToken, 1, u"[]"},
    {u"{'a':'x'", kJsonUnterminated, 9, u"{}"},
    {u"{\"a\" \"b\":1}", kJsonBadStructure, 6, u"{}"},
    {u"{{}}", kJsonBadStructure, 1, u"{}"},
    {u"[{'a':[{'b':[]}]},{}]", kJsonOk, 0, u"[{\"a\":[{\"b\":[]}]},{}]"},
    {u"{'a':{} 'b':1}", kJsonOk, 0, u"{\"a\":{},\"b\":1}"},
    // A backslash never carries the scan past the end of the text.
    {u"['\\", kJsonBadToken, 1, u"[]"},
    {u"{'a\\u", kJsonBadToken, 2, u"{}"},
};

TEST(JsonParse, CodesPositionsAndWrittenText) {
  // Reading goes on after a complete root. More text of the same kind adds to it, so [1][2] gives
  // [1,2], while another kind replaces it, so {'a':1}[2] ends as [2].
  for (const ParseCase& c : kParseCases) {
    const std::u16string text(c.text);
    SCOPED_TRACE(std::string(text.begin(), text.end()));
    JsonValue doc;
    // 99 matches no position in the table, so a row passes only if NewDocument writes the position
    // on success too.
    int32_t code = 99, position = 99;
    EXPECT_EQ(doc.NewDocument(text, false, &code, &position), c.code == kJsonOk);
    EXPECT_EQ(code, c.code);
    EXPECT_EQ(position, c.position);
    const std::u16string written = doc.ToJson(u"");
    EXPECT_EQ(std::string(written.begin(), written.end()),
              std::string(c.written, c.written + std::char_traits<char16_t>::length(c.written)));
  }
}

TEST(JsonParse, MemberOrderAndNestedShape) {
  JsonValue doc;
  ASSERT_TRUE(doc.NewDocument("{'c':'sys','a':'install','uid':'1','data':{'val':'D'}}"));
  std::vector<std::string> keys;
  EXPECT_EQ(doc.Keys("", keys), 4);
  EXPECT_EQ(keys, (std::vector<std::string>{"c", "a", "uid", "data"}));
  EXPECT_EQ(doc.TypeOf("data"), JsonType::Object);
  EXPECT_EQ(doc.Count("data"), 1);
  EXPECT_EQ(doc.GetText("data.val"), "D");
}

TEST(JsonParse, NumbersInsideContainersAreRealsWithExactLiterals) {
  JsonValue doc;
  // The 19 digits are more than a double holds exactly, so only the literal can give them back.
  // Whole numbers become Integer only outside a container, as the lone 42 below does.
  ASSERT_TRUE(doc.NewDocument("[42,1234567890123456789,1.50]"));
  EXPECT_EQ(doc.TypeOf("[0]"), JsonType::Real);
  EXPECT_EQ(doc.GetReal("[0]"), 42.0);
  EXPECT_EQ(doc.LiteralOf("[1]"), "1234567890123456789");
  EXPECT_EQ(doc.LiteralOf("[2]"), "1.50");

  JsonValue top;
  ASSERT_TRUE(top.NewDocument("42"));
  EXPECT_EQ(top.TypeOf(), JsonType::Integer);
  EXPECT_EQ(top.GetInteger(), 42);
}

TEST(JsonParse, IntegerOverflowSaturates) {
  JsonValue doc;
  // Twenty nines are beyond INT64_MAX, so the value is clamped, while the literal keeps the
  // digits.
  ASSERT_TRUE(doc.NewDocument("99999999999999999999"));
  EXPECT_EQ(doc.GetInteger(), INT64_MAX);
  ASSERT_TRUE(doc.NewDocument("-99999999999999999999"));
  EXPECT_EQ(doc.GetInteger(), INT64_MIN);
  EXPECT_EQ(doc.LiteralOf(), "-99999999999999999999");
}

struct EscapeCase {
  const char16_t* text;  // a string token
  bool decodeUnicode;
  const char16_t* value;
};

const EscapeCase kEscapeCases[] = {
    {u"'a\\nb'", false, u"a\r\nb"},
    {u"'a\\r\\nb'", false, u"a\r\nb"},
    {u"'a\r\\nb'", false, u"a\r\nb"},
    {u"'\\n'", false, u"\r\n"},
    {u"'a\\/b'", false, u"a/b"},
    {u"'\\\\n'", false, u"\\n"},
    {u"'\\\"\\b\\t\\f'", false, u"\"\b\t\f"},
    {u"'\\'x'", false, u"\\'x"},
    {u"'\\q'", false, u"\\q"},
    {u"'\\u4E2D'", false, u"\\u4E2D"},
    {u"'\\u4E2D'", true, u"\u4E2D"},
    {u"'\\uD83D\\uDE00'", true, u"\U0001F600"},
    {u"'\\u4G2D'", true, u"\\u4G2D"},
    {u"'\\u4Exx'", true, u"\\u4Exx"},
    {u"'a\\\"'", false, u"a\""},
};

TEST(JsonParse, StringEscapes) {
  for (const EscapeCase& c : kEscapeCases) {
    const std::u16string text = std::u16string(u"[") + c.text + u"]";
    SCOPED_TRACE(std::string(text.begin(), text.end()));
    JsonValue doc;
    int32_t code = 0;
    ASSERT_TRUE(doc.NewDocument(text, c.decodeUnicode, &code)) << code;
    EXPECT_EQ(doc.GetText(u"[0]"), std::u16string(c.value));
  }
}

TEST(JsonParse, EscapedMemberNames) {
  JsonValue doc;
  ASSERT_TRUE(doc.NewDocument(u"{'a\\u0041':1,'b\\\\c':2}", true));
  std::vector<std::u16string> keys;
  doc.Keys(u"", keys);
  EXPECT_EQ(keys, (std::vector<std::u16string>{u"aA", u"b\\c"}));
}

TEST(JsonParse, FailureLeavesTheRootEmptyOfItsKind) {
  JsonValue doc;
  ASSERT_TRUE(doc.NewDocument("{'keep':1}"));
  int32_t code = 0;
  // The old tree is gone although the parse failed. The root takes its kind from the new text: [
  // makes it an array, which is emptied again when x is refused.
  EXPECT_FALSE(doc.Parse("[1,2,x]", false, &code));
  EXPECT_EQ(code, kJsonBadToken);
  EXPECT_EQ(doc.TypeOf(), JsonType::Array);
  EXPECT_EQ(doc.Count(), 0);
}

TEST(JsonParse, ParseOnAnEmptyHandleMakesAnObjectRoot) {
  JsonValue doc;
  EXPECT_TRUE(doc.Parse(" "));
  EXPECT_EQ(doc.TypeOf(), JsonType::Object);
}

TEST(JsonParse, LocalTextIsGbk) {
  // "中文" in GBK; the text ends at its first NUL like the installer's C strings.
  const std::string gbk = "{\"name\":\"\xD6\xD0\xCE\xC4\"}";
  JsonValue doc;
  ASSERT_TRUE(doc.NewDocument(gbk));
  EXPECT_EQ(doc.GetText(u"name"), u"\u4E2D\u6587");
  EXPECT_EQ(doc.GetText("name"), "\xD6\xD0\xCE\xC4");
  // The view covers 11 bytes, but reading stops at the NUL at offset 3; going on would meet
  // garbage, which is no valid token.
  EXPECT_TRUE(doc.NewDocument(std::string_view("[1]\0garbage", 11)));
  EXPECT_EQ(doc.Count(), 1);
}

TEST(JsonParse, DeepNestingParsesCopiesWritesAndFrees) {
  // At this depth one call frame per level could exhaust the stack, so a change that makes
  // parsing, copying, writing, merging or freeing recursive is likely to crash here.
  constexpr int kDepth = 100000;
  std::u16string text(kDepth, u'[');
  text += u"1";
  text += std::u16string(kDepth, u']');
  JsonValue doc;
  ASSERT_TRUE(doc.NewDocument(text));
  JsonValue copy = doc.CopyOf(u"");
  EXPECT_EQ(copy.ToJson(u""), text);

  std::u16string objects;
  for (int i = 0; i < kDepth; ++i) objects += u"{'a':";
  objects += u"1" + std::u16string(kDepth, u'}');
  ASSERT_TRUE(doc.NewDocument(objects));
  EXPECT_TRUE(doc.MergeText(u"", objects));
  // Each level takes 5 units to open and 1 to close, and the innermost 1 adds the last: 600001.
  EXPECT_EQ(doc.ToJson(u"").size(), static_cast<size_t>(kDepth) * 6 + 1);
}

}  // namespace
}  // namespace zir
