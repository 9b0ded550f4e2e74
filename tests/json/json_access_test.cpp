// Paths, reading and writing resolution, setters, structure methods, sorting
// and merging.
#include <gtest/gtest.h>

#include <string>

#include "json_path.h"
#include "json_value.h"

namespace zir {
namespace {

// Exercises path-driven access to a JSON tree: a path string is split into key and index steps,
// and JsonValue calls walk those steps from the node their handle holds. Readers give an empty or
// default result when a step is missing, while setters create or convert nodes on the way. Handles
// returned by lookups point into the same tree, so a change made through one shows in the
// document. Steps turns a split path into text, "#n" for an index and the bare name for a key; it
// narrows the key unit by unit and so suits ASCII names.
std::string Steps(const JsonPath& path) {
  std::string out;
  for (const PathSegment& s : path.segments()) {
    if (!out.empty()) out += ' ';
    if (s.kind == PathSegment::kIndex)
      out += "#" + std::to_string(s.index);
    else
      out += std::string(s.key.begin(), s.key.end());
  }
  return out;
}

// The odd rows fix how malformed input splits: an unclosed bracket turns into a key ("5[1" gives 5
// and 1), "[x]" counts as index 0, a stray ] drops the text before it, and a backslash before an
// ordinary character stays in the name.
TEST(JsonPathSplit, Steps) {
  const struct {
    const char* path;
    const char* steps;
  } cases[] = {
      {"7z.[0]", "7z #0"},  {"[3].list", "#3 list"}, {"a[2][0]", "a #2 #0"}, {"a\\.b", "a.b"},
      {"a.b", "a b"},       {".a.b", "a b"},         {"a..b", "a b"},       {"a.b.", "a b"},
      {"5[1", "5 1"},       {"a\\\\b", "a\\b"},      {"a\\xb", "a\\xb"},    {"[ -2]", "#-2"},
      {"[x]", "#0"},        {"a]b", "b"},            {" a ", " a "},        {"a\\[1\\]", "a[1]"},
  };
  for (const auto& c : cases) EXPECT_EQ(Steps(JsonPath(std::string_view(c.path))), c.steps) << c.path;
  // given() tells no path from a path without steps: the default view is not given, while "." is
  // given yet has no segments.
  EXPECT_FALSE(JsonPath(std::u16string_view()).given());
  EXPECT_TRUE(JsonPath(u".").given());
  EXPECT_TRUE(JsonPath(u".").segments().empty());
}

TEST(JsonAccess, PackageListReads) {
  JsonValue doc;
  ASSERT_TRUE(doc.NewDocument("{'7z':{'001':{'md5':'x','size':5}},'time':'2024'}"));
  EXPECT_EQ(doc.Count("7z"), 1);
  EXPECT_EQ(doc.KeyOf("7z.[0]"), "001");
  EXPECT_EQ(doc.GetText("7z.001.md5"), "x");
  EXPECT_EQ(doc.GetInteger("7z.001.size"), 5);
  EXPECT_EQ(doc.TypeOf("7z.001.size"), JsonType::Real);
  EXPECT_EQ(doc.LiteralOf("7z.001.size"), "5");
  EXPECT_EQ(doc.Count(), 2);
  EXPECT_EQ(doc.KeyOf("[1]"), "time");
  EXPECT_EQ(doc.GetText("[1]"), "2024");
}

TEST(JsonAccess, HandlesIntoTheTree) {
  JsonValue doc;
  ASSERT_TRUE(doc.NewDocument("{'n':null,'o':{'x':1,'y':2},'\xD6\xD0':'gbk'}"));
  EXPECT_EQ(doc.GetText("n"), "null");
  EXPECT_EQ(doc.ElementAt("o", 1).GetText(), "2");  // an object's nth member
  EXPECT_EQ(doc.ParentOf("o.y").Node(), doc.GetMember("", "o").Node());
  EXPECT_FALSE(doc.ParentOf(""));
  // Obtain resolves like a setter: it creates the missing z and deep and returns the node inside
  // the tree, so setting it through an empty path changes the document.
  JsonValue made = doc.Obtain("o.z.deep");
  ASSERT_TRUE(made.SetInt32("", 7));
  EXPECT_EQ(doc.GetInt32("o.z.deep"), 7);
  std::vector<std::string> keys;
  EXPECT_EQ(doc.Keys("", keys), 3);
  EXPECT_EQ(keys[2], "\xD6\xD0");
  std::vector<std::u16string> wide;
  doc.Keys(u"", wide);
  EXPECT_EQ(wide[2], u"\u4E2D");
  EXPECT_EQ(doc.GetText(u"\u4E2D"), u"gbk");
}

TEST(JsonAccess, DottedNamesNeedAnEscapedPath) {
  JsonValue doc;
  ASSERT_TRUE(doc.NewDocument("{'a.b':1,'a':{'b':2}}"));
  EXPECT_EQ(doc.GetText("a.b"), "2");
  EXPECT_EQ(doc.GetText("a\\.b"), "1");
  EXPECT_EQ(doc.GetMember("", "a.b").GetText(), "1");
}

TEST(JsonAccess, MissingPathsGiveEmptyResults) {
  JsonValue doc;
  ASSERT_TRUE(doc.NewDocument("{'a':[1]}"));
  EXPECT_EQ(doc.GetText("nope"), "");
  EXPECT_EQ(doc.TypeOf("nope"), JsonType::Raw);
  EXPECT_FALSE(doc.Exists("nope"));
  // Exists answers false for a path without steps, although TypeOf below resolves the same empty
  // path to the root.
  EXPECT_FALSE(doc.Exists(""));
  EXPECT_FALSE(doc.Exists("."));
  EXPECT_TRUE(doc.Exists("a.[0]"));
  EXPECT_FALSE(doc.Exists("a.[-1]"));
  EXPECT_FALSE(doc.Exists("a.[1]"));
  EXPECT_EQ(doc.TypeOf(""), JsonType::Object);
  EXPECT_EQ(doc.Count("a.[0]"), 0);
  EXPECT_FALSE(doc.GetMember("a", "x"));
  EXPECT_FALSE(doc.ElementAt("a", 3));
  EXPECT_EQ(doc.ToJson("nope"), "");
  EXPECT_EQ(doc.ToJson(), "{\"a\":[1]}");  // reading created nothing
  JsonValue empty;
  EXPECT_EQ(empty.GetText(), "");
  EXPECT_FALSE(empty.SetString("a", "b"));
}

TEST(JsonAccess, ConversionsOfTheReaders) {
  JsonValue doc;
  ASSERT_TRUE(doc.NewDocument(
      "{'tiny':0.00000005,'small':0.0000002,'s':'12abc','neg':-2.9,'t':'true','b':true,'big':1e300,"
      "'str':' -3.5e2x'}"));
  // Set rather than parsed, because a number in a parsed container would be a Real, and GetInt32
  // treats the two differently: the integer 2^32 loses its high half and gives 0, while the Real
  // 1e300 is clamped to INT32_MAX.
  ASSERT_TRUE(doc.SetInteger("p32", int64_t{1} << 32));
  EXPECT_FALSE(doc.GetBool("tiny"));
  EXPECT_TRUE(doc.GetBool("small"));
  EXPECT_TRUE(doc.GetBool("p32"));
  EXPECT_FALSE(doc.GetBool("t"));
  EXPECT_TRUE(doc.GetBool("b"));
  EXPECT_EQ(doc.GetInt32("s"), 12);
  EXPECT_EQ(doc.GetInteger("s"), 12);
  EXPECT_EQ(doc.GetInteger("neg"), -2);
  EXPECT_EQ(doc.GetInt32("neg"), -2);
  EXPECT_EQ(doc.GetInt32("p32"), 0);  // the low 32 bits
  EXPECT_EQ(doc.GetInteger("big"), INT64_MAX);
  EXPECT_EQ(doc.GetInt32("big"), INT32_MAX);
  EXPECT_EQ(doc.GetReal("str"), -350.0);
  EXPECT_EQ(doc.GetReal("b"), 1.0);
  EXPECT_EQ(doc.GetText("b"), "true");
  EXPECT_EQ(doc.GetText("neg"), "-2.9");
}

TEST(JsonAccess, DriveListBuiltThroughWritingPaths) {
  JsonValue doc;
  ASSERT_TRUE(doc.NewDocument());
  // The first step is an index, so the root becomes an array; its new element then becomes an
  // object because the next step is a key.
  ASSERT_TRUE(doc.SetString("[0].list", "D:"));
  ASSERT_TRUE(doc.SetString("[1].list", "E:"));
  EXPECT_EQ(doc.TypeOf(), JsonType::Array);
  EXPECT_EQ(doc.ToJson(), "[{\"list\":\"D:\"},{\"list\":\"E:\"}]");
}

TEST(JsonAccess, WritingConvertsWhatStandsInTheWay) {
  JsonValue doc;
  ASSERT_TRUE(doc.NewDocument("{'a':5,'s':'x'}"));
  // 5 is no container, so it gives way to an object that receives b. Likewise the string s becomes
  // an array, and index 2 is reached by filling 0 and 1 with nulls.
  ASSERT_TRUE(doc.SetString("a.b", "v"));
  ASSERT_TRUE(doc.SetBool("s.[2]", true));
  EXPECT_EQ(doc.ToJson(), "{\"a\":{\"b\":\"v\"},\"s\":[null,null,true]}");
  EXPECT_FALSE(doc.SetNull("s.[-1]"));
  ASSERT_TRUE(doc.SetReal("r", 1.5));
  ASSERT_TRUE(doc.SetInt32("i", -3));
  EXPECT_EQ(doc.TypeOf("i"), JsonType::Integer);
  EXPECT_EQ(doc.LiteralOf("r"), "1.5");
  ASSERT_TRUE(doc.SetNull("a"));
  EXPECT_EQ(doc.ToJson(), "{\"a\":null,\"s\":[null,null,true],\"r\":1.5,\"i\":-3}");
}

TEST(JsonAccess, ArrayStructureMethods) {
  JsonValue doc, v;
  ASSERT_TRUE(doc.NewDocument("[]"));
  v = doc.NewString("v");
  // Storing past the end pads: index 3 in an empty array leaves nulls at 0 to 2. InsertAt does not
  // pad, so 5 is refused with four elements.
  ASSERT_TRUE(doc.SetAt("", 3, v));
  EXPECT_EQ(doc.ToJson(), "[null,null,null,\"v\"]");
  EXPECT_FALSE(doc.InsertAt("", 5, v));
  EXPECT_EQ(doc.Count(), 4);
  ASSERT_TRUE(doc.InsertAt("", 0, doc.NewInteger(1)));
  ASSERT_TRUE(doc.SetAt("", 1, doc.NewBool(false)));
  EXPECT_EQ(doc.ToJson(), "[1,false,null,null,\"v\"]");
  EXPECT_TRUE(doc.RemoveAt("", 2));
  EXPECT_FALSE(doc.RemoveAt("", 9));
  EXPECT_FALSE(doc.SetAt("", -1, v));
  EXPECT_FALSE(doc.Append("", JsonValue()));
  EXPECT_EQ(doc.ToJson(), "[1,false,null,\"v\"]");
  EXPECT_EQ(doc.ElementAt("", 3).GetText(), "v");

  JsonValue extra;
  ASSERT_TRUE(extra.NewDocument("[7,8]"));
  EXPECT_TRUE(doc.AppendAll("", extra));
  // Four elements and the two from extra make 6. The self-append must stop at that length, or it
  // would chase its own growing end; it gives 12.
  EXPECT_TRUE(doc.AppendAll("", doc));  // appending itself doubles it once
  EXPECT_EQ(doc.Count(), 12);
  EXPECT_FALSE(doc.AppendAll("", doc.NewObject()));
}

TEST(JsonAccess, ObjectStructureMethods) {
  JsonValue doc;
  ASSERT_TRUE(doc.NewDocument("{'a':1,'c':3}"));
  // The position matters only for a name the object lacks, where 9 and -1 are out of range. For a
  // name already there it goes unused, so -1 passes for a.
  ASSERT_TRUE(doc.InsertMember("", 1, "b", doc.NewInteger(2)));
  EXPECT_FALSE(doc.InsertMember("", 9, "z", doc.NewInteger(0)));
  EXPECT_FALSE(doc.InsertMember("", -1, "z", doc.NewInteger(0)));
  ASSERT_TRUE(doc.InsertMember("", 0, "c", doc.NewString("C")));  // replaced where it stands
  ASSERT_TRUE(doc.InsertMember("", -1, "a", doc.NewInteger(1)));
  EXPECT_EQ(doc.ToJson(), "{\"a\":1,\"b\":2,\"c\":\"C\"}");

  JsonValue more;
  ASSERT_TRUE(more.NewDocument("{'b':'B','d':4}"));
  EXPECT_TRUE(doc.MergeObject("", more));
  EXPECT_TRUE(doc.MergeObject("", doc.NewObject()));
  EXPECT_FALSE(doc.MergeObject("", doc.NewArray()));
  EXPECT_EQ(doc.ToJson(), "{\"a\":1,\"b\":\"B\",\"c\":\"C\",\"d\":4}");

  // RemoveKey on a missing path creates it (ending in a null) and answers false.
  EXPECT_FALSE(doc.RemoveKey("x.y", "k"));
  EXPECT_EQ(doc.TypeOf("x.y"), JsonType::Null);
  EXPECT_TRUE(doc.RemoveKey("", "x"));

  // CopyOf a missing member adds it as null.
  JsonValue copy = doc.CopyOf("missing");
  EXPECT_EQ(copy.TypeOf(), JsonType::Null);
  EXPECT_TRUE(doc.Exists("missing"));

  ASSERT_TRUE(doc.MakeArray("a"));
  EXPECT_EQ(doc.TypeOf("a"), JsonType::Array);
  ASSERT_TRUE(doc.MakeObject("a"));
  EXPECT_EQ(doc.Count("a"), 0);
}

TEST(JsonAccess, ChildrenShareAndChildCopiesDoNot) {
  JsonValue doc;
  ASSERT_TRUE(doc.NewDocument("{'a':{'x':1},'b':[2]}"));
  std::vector<JsonValue> children, copies;
  ASSERT_EQ(doc.Children("", children), 2);
  ASSERT_EQ(doc.ChildCopies("", copies), 2);
  // children[0] is the document's own node, so x changes there; copies[1] has a list of its own,
  // so the appended 3 does not reach b.
  children[0].SetInt32("x", 10);
  copies[1].Append("", doc.NewInteger(3));
  EXPECT_EQ(doc.ToJson(), "{\"a\":{\"x\":10},\"b\":[2]}");
  EXPECT_EQ(children[1].ParentOf().Node(), doc.Node());

  // a.x is a number without children. The vector starts with one handle to show that it is left
  // alone, not cleared, in that case.
  std::vector<JsonValue> untouched(1);
  EXPECT_EQ(doc.Children("a.x", untouched), 0);
  EXPECT_EQ(untouched.size(), 1u);

  children[1].Detach();
  EXPECT_EQ(doc.ToJson(), "{\"a\":{\"x\":10}}");
  EXPECT_EQ(children[1].ToJson(), "[2]");
  EXPECT_TRUE(children[1].KeyOf().empty());
}

TEST(JsonAccess, SortKeysBothWaysThenPathsAndWriterFollow) {
  JsonValue doc;
  ASSERT_TRUE(doc.NewDocument("{'b':1,'a':2,'c':3}"));
  ASSERT_TRUE(doc.SortKeys(""));
  EXPECT_EQ(doc.ToJson(), "{\"a\":2,\"b\":1,\"c\":3}");
  EXPECT_EQ(doc.KeyOf("[0]"), "a");
  ASSERT_TRUE(doc.SortKeys("", true));
  std::vector<std::string> keys;
  doc.Keys("", keys);
  EXPECT_EQ(keys, (std::vector<std::string>{"c", "b", "a"}));
  EXPECT_EQ(doc.GetText("b"), "1");  // the table is untouched
  EXPECT_FALSE(doc.SortKeys("a"));
}

TEST(JsonAccess, SortWithTheCallersComparator) {
  JsonValue doc;
  ASSERT_TRUE(doc.NewDocument("[5,3,9,1,7,3,8,2,6,4,0]"));
  // The -1 at the end reaches the comparator as sign and flips its result, which gives descending
  // order.
  doc.Sort("", [](const JsonValue& a, const JsonValue& b, int32_t sign) {
    return sign * (a.GetInt32() - b.GetInt32());
  }, -1);
  EXPECT_EQ(doc.ToJson(), "[9,8,7,6,5,4,3,3,2,1,0]");

  JsonValue large;
  ASSERT_TRUE(large.NewDocument("[]"));
  // 7919 shares no factor with 5000, so the remainders hit each of 0 to 4999 exactly once in
  // scrambled order, and after sorting the element at index i must equal i.
  for (int i = 0; i < 5000; ++i) large.Append("", large.NewInteger((i * 7919) % 5000));
  large.Sort("", [](const JsonValue& a, const JsonValue& b, int32_t) { return a.GetInt32() - b.GetInt32(); });
  for (int i = 0; i < 5000; i += 499) EXPECT_EQ(large.GetInt32("[" + std::to_string(i) + "]"), i);
}

TEST(JsonAccess, MergeText) {
  const char* target = "{'a':{'b':1,'d':4}}";
  const char* source = "{'a':{'b':2},'c':3}";
  JsonValue doc;
  ASSERT_TRUE(doc.NewDocument(target));
  // By default only names the target already has are merged: b is overwritten, d stays and c is
  // dropped, yet the call answers true because something was merged.
  EXPECT_TRUE(doc.MergeText("", source));
  EXPECT_EQ(doc.ToJson(), "{\"a\":{\"b\":2,\"d\":4}}");
  ASSERT_TRUE(doc.NewDocument(target));
  EXPECT_TRUE(doc.MergeText("", source, false, true));
  EXPECT_EQ(doc.ToJson(), "{\"a\":{\"b\":2,\"d\":4},\"c\":3}");

  EXPECT_FALSE(doc.MergeText("", "{'zz':1}"));        // nothing merged or added
  EXPECT_FALSE(doc.MergeText("", "{'a':"));           // parse error
  EXPECT_TRUE(doc.MergeText("a", "[1,2]"));           // a member is replaced whole
  EXPECT_EQ(doc.ToJson("a"), "[1,2]");
  EXPECT_FALSE(doc.MergeText("a.[0]", "{'x':1}"));    // an element cannot be replaced
  EXPECT_FALSE(doc.MergeText("", "[1]"));             // nor can the root
}

}  // namespace
}  // namespace zir
