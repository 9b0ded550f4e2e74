// The node tree: member table and list growth, sharing and ownership, copies.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "json_node.h"
#include "json_value.h"

namespace zir {
namespace {

// Checks the node tree beneath JsonValue: how member tables and lists grow, how reference counts
// follow handles, and which calls share nodes and which copy them. A node lives while a table, a
// list or a handle refers to it, so a handle taken before a removal, a replacement or the release
// of the document can still be read afterwards. KeyHash runs backwards over the UTF-16
// little-endian bytes with h = h * 31 + byte: "ab" gives 98, then 98 * 31 = 3038, then 3038 * 31 +
// 97 = 94275.
TEST(JsonModel, KeyHashOverLittleEndianBytesFromTheEnd) {
  EXPECT_EQ(KeyHash(u"a"), 97u);
  EXPECT_EQ(KeyHash(u"ab"), 94275u);
  EXPECT_EQ(KeyHash(u""), 0u);
}

// Buckets grow to twice plus one when the count passes three quarters of them: 11 * 0.75 cuts to
// 8, so the ninth member brings 23, whose threshold is 17.25 cut to 17. At 200 members 191 buckets
// would hold only 143, so 383 are needed.
TEST(JsonModel, MemberTableGrowsFrom11To23AtTheNinthMember) {
  JsonValue doc;
  ASSERT_TRUE(doc.NewDocument());
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(doc.SetInt32(std::to_string(i), i));
  EXPECT_EQ(BucketCount(doc.Node()), 11);
  ASSERT_TRUE(doc.SetInt32("8", 8));
  EXPECT_EQ(BucketCount(doc.Node()), 23);
  EXPECT_EQ(doc.Node()->payload.object->threshold, 17);
  for (int i = 9; i < 200; ++i) ASSERT_TRUE(doc.SetInt32(std::to_string(i), i));
  EXPECT_EQ(BucketCount(doc.Node()), 383);
  for (int i = 0; i < 200; ++i) {
    EXPECT_EQ(doc.GetInt32(std::to_string(i)), i);
    EXPECT_EQ(doc.KeyOf("[" + std::to_string(i) + "]"), std::to_string(i));
  }
}

TEST(JsonModel, LargeObjectsFindReplaceAndRemoveByName) {
  // Past a few dozen members names are found through a hash index; a parsed
  // object gets the bucket count its members inserted one by one would give.
  std::string text = "{";
  for (int i = 0; i < 300; ++i) text += "'k" + std::to_string(i) + "':" + std::to_string(i) + ",";
  text += "'k7':'again','k250':'late'}";
  JsonValue doc;
  ASSERT_TRUE(doc.NewDocument(text));
  EXPECT_EQ(doc.Count(), 300);
  // 383 buckets allow 287 members, so 300 need the next size, 383 * 2 + 1 = 767. The repeated k7
  // and k250 replace values and add no members.
  EXPECT_EQ(BucketCount(doc.Node()), 767);
  EXPECT_EQ(doc.KeyOf("[7]"), "k7");
  EXPECT_EQ(doc.GetText("k7"), "again");
  EXPECT_EQ(doc.GetText("k250"), "late");
  EXPECT_EQ(doc.GetInt32("k299"), 299);
  for (int i = 0; i < 300; i += 2) ASSERT_TRUE(doc.RemoveKey("", "k" + std::to_string(i)));
  EXPECT_EQ(doc.Count(), 150);
  EXPECT_FALSE(doc.Exists("k0"));
  ASSERT_TRUE(doc.SetInt32("k0", 5));
  // The 150 odd names now fill indexes 0 to 149, so k0, removed and set again, returns as a new
  // member at the end.
  EXPECT_EQ(doc.KeyOf("[150]"), "k0");
  EXPECT_EQ(doc.GetInt32("k0"), 5);
  for (int i = 9; i < 300; i += 2) EXPECT_EQ(doc.GetInt32("k" + std::to_string(i)), i == 7 ? 0 : i);
  // Handles on members outlive the table that held them.
  JsonValue kept = doc.GetMember("", "k201");
  ASSERT_TRUE(doc.SetMember("", "k201", doc.NewString("new")));
  EXPECT_EQ(kept.GetInt32(), 201);
  EXPECT_EQ(doc.GetText("k201"), "new");
  // Among the odd names k201 stands at (201 - 1) / 2 = 100, and replacing its value keeps it
  // there.
  EXPECT_EQ(doc.KeyOf("[100]"), "k201");

  // A repeated name whose first value was a container, and a failure after
  // many members: nothing is left behind (the sanitizers watch the fuzzer's
  // runs of the same paths).
  std::string nested = "{'first':{'a':[1,{'b':2}]},";
  for (int i = 0; i < 40; ++i) nested += "'n" + std::to_string(i) + "':{'v':" + std::to_string(i) + "},";
  JsonValue again;
  ASSERT_TRUE(again.NewDocument(nested + "'first':'last'}"));
  EXPECT_EQ(again.Count(), 41);
  EXPECT_EQ(again.KeyOf("[0]"), "first");
  EXPECT_EQ(again.GetText("first"), "last");
  EXPECT_EQ(again.GetInt32("n39.v"), 39);
  int32_t code = 0;
  // The bad token x comes after 41 good members. Neither those nor the members from the earlier
  // parse remain.
  EXPECT_FALSE(again.Parse(nested + "'n1':[1,2,x]}", false, &code));
  EXPECT_EQ(code, kJsonBadToken);
  EXPECT_EQ(again.Count(), 0);
  EXPECT_EQ(again.TypeOf(), JsonType::Object);
}

TEST(JsonModel, NodeListGrowsByTwicePlusOne) {
  JsonValue doc;
  ASSERT_TRUE(doc.NewDocument("[]"));
  std::vector<int32_t> seen;
  for (int i = 0; i < 40; ++i) {
    ASSERT_TRUE(doc.Append("", doc.NewInteger(i)));
    if (seen.empty() || seen.back() != ListCapacity(doc.Node())) seen.push_back(ListCapacity(doc.Node()));
  }
  // Each capacity is twice the one before plus one; 40 elements pass 35 and so end at 71.
  EXPECT_EQ(seen, (std::vector<int32_t>{8, 17, 35, 71}));
}

TEST(JsonModel, ReplacingAMemberKeepsItsPlaceAndReleasesTheOld) {
  JsonValue doc;
  ASSERT_TRUE(doc.NewDocument("{'x':1,'y':2,'z':3}"));
  JsonValue oldY = doc.GetMember("", "y");
  ASSERT_TRUE(doc.SetMember("", "y", doc.NewString("new")));
  EXPECT_EQ(doc.Count(), 3);
  EXPECT_EQ(doc.ToJson(), "{\"x\":1,\"y\":\"new\",\"z\":3}");
  // The old member left the tree but lives on through the handle, unlinked.
  EXPECT_EQ(oldY.GetText(), "2");
  EXPECT_FALSE(oldY.ParentOf());
  // The one reference left is the handle's: the table gave up its own when the new value took the
  // place.
  EXPECT_EQ(oldY.Node()->refCount.load(), 1);
}

TEST(JsonModel, KeysDifferingInCaseAreDifferentMembers) {
  JsonValue doc;
  ASSERT_TRUE(doc.NewDocument("{'A':1,'a':2}"));
  EXPECT_EQ(doc.Count(), 2);
  EXPECT_EQ(doc.GetText("A"), "1");
  EXPECT_EQ(doc.GetText("a"), "2");
}

TEST(JsonModel, HandlesShareAndCountReferences) {
  JsonValue doc;
  ASSERT_TRUE(doc.NewDocument("{'a':{'b':1}}"));
  JsonNode* root = doc.Node();
  {
    JsonValue second = doc;
    EXPECT_EQ(root->refCount.load(), 2);
  }
  EXPECT_EQ(root->refCount.load(), 1);

  JsonValue member = doc.GetMember("", "a");
  EXPECT_EQ(member.Node()->refCount.load(), 2);  // the table's and this handle's
  ASSERT_TRUE(doc.RemoveKey("", "a"));
  EXPECT_EQ(doc.Count(), 0);
  EXPECT_EQ(member.Node()->refCount.load(), 1);
  EXPECT_EQ(member.GetText("b"), "1");  // survives removal, freed with the handle
  EXPECT_TRUE(member.KeyOf().empty());
}

TEST(JsonModel, FactoryHandleHoldsTheOnlyReference) {
  JsonValue any;
  JsonValue made = any.NewString(u"x");
  ASSERT_TRUE(made);
  EXPECT_EQ(made.Node()->refCount.load(), 1);
  EXPECT_EQ(made.TypeOf(), JsonType::String);
  EXPECT_EQ(any.NewReal(1.5).LiteralOf(), "1.5");
  EXPECT_EQ(any.NewReal(1e20).LiteralOf(), "1e+20");
  EXPECT_EQ(any.NewReal(123).LiteralOf(), "123");
  EXPECT_EQ(any.NewInteger(-7).LiteralOf(), "-7");
  EXPECT_EQ(any.NewBool(true).LiteralOf(), "true");
  EXPECT_EQ(any.NewNull().LiteralOf(), "null");
}

TEST(JsonModel, AttachSharesAndNullLeavesTheHandleAlone) {
  JsonValue doc;
  ASSERT_TRUE(doc.NewDocument("[1]"));
  JsonValue other;
  other.Attach(doc.Node());
  EXPECT_EQ(doc.Node()->refCount.load(), 2);
  // Attaching null does not let go of a node. The handle keeps what it had, and Release is the
  // call that empties it.
  other.Attach(nullptr);
  EXPECT_EQ(other.Node(), doc.Node());
  other.Release();
  EXPECT_FALSE(other);
  EXPECT_EQ(doc.Node()->refCount.load(), 1);
}

TEST(JsonModel, DeepCopyRegeneratesNumberLiteralsAndIsUnshared) {
  JsonValue doc;
  ASSERT_TRUE(doc.NewDocument("{'r':2.50,'list':[1,{'s':'t'}]}"));
  // CopyOf makes number texts anew from the values, so the 2.50 that was read becomes 2.5 in the
  // copy.
  JsonValue copy = doc.CopyOf("");
  EXPECT_EQ(copy.LiteralOf("r"), "2.5");
  EXPECT_EQ(copy.ToJson(), "{\"r\":2.5,\"list\":[1,{\"s\":\"t\"}]}");
  EXPECT_NE(copy.Node(), doc.Node());
  ASSERT_TRUE(copy.SetString("list.[1].s", "changed"));
  EXPECT_EQ(doc.GetText("list.[1].s"), "t");

  JsonValue integer;
  ASSERT_TRUE(integer.NewDocument("-7"));
  EXPECT_EQ(integer.CopyOf().LiteralOf(), "-7");
}

TEST(JsonModel, StoredValuesAreCopied) {
  JsonValue doc, value;
  ASSERT_TRUE(doc.NewDocument());
  ASSERT_TRUE(value.NewDocument("{'k':1}"));
  ASSERT_TRUE(doc.SetMember("", "v", value));
  ASSERT_TRUE(value.SetInt32("k", 2));
  EXPECT_EQ(doc.GetInt32("v.k"), 1);
  // SetMember stored a copy, so value's node gained no second owner, and the later change to k
  // stayed out of doc.
  EXPECT_EQ(value.Node()->refCount.load(), 1);
}

TEST(JsonModel, ParsedNodesOutliveTheirDocument) {
  JsonValue doc;
  ASSERT_TRUE(doc.NewDocument("{'a':{'md5':'x','list':[1,'two',{'md5':'y'}]},'b':{'md5':'z'}}"));
  JsonValue a = doc.GetMember("", "a");
  JsonValue two = doc.ElementAt("a.list", 1);
  // Parsed nodes do not depend on the document handle: a keeps its subtree once the root is
  // released, and two keeps its node once a is released as well.
  doc.Release();
  EXPECT_EQ(a.GetText("md5"), "x");
  EXPECT_EQ(a.GetText("list.[2].md5"), "y");
  a.Release();
  EXPECT_EQ(two.GetText(), "two");
  EXPECT_TRUE(two.SetString("", "changed"));
  EXPECT_EQ(two.ToJson(), "\"changed\"");
}

TEST(JsonModel, HandlesCopiedAndDroppedOnSeveralThreads) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 20000;
  JsonValue doc;
  ASSERT_TRUE(doc.NewDocument("{'shared':{'k':1}}"));
  JsonValue shared = doc.GetMember("", "shared");
  shared.Detach();  // only the handles keep it now
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&shared] {
      // The threads only read shared, which outlives them because they are joined below; what they
      // contend for is the node's count. With two handles a round there are 4 * 20000 * 2 = 160000
      // increments and as many decrements, and a lost update would leave the count off 1 or free
      // the node early.
      for (int i = 0; i < kRounds; ++i) {
        JsonValue copy = shared;
        JsonValue again(copy);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(shared.Node()->refCount.load(), 1);
  EXPECT_EQ(shared.GetInt32("k"), 1);
}

TEST(JsonModel, MemberTableRejectsBadShapes) {
  EXPECT_EQ(NewMemberTable(-1, 0.75f), nullptr);
  EXPECT_EQ(NewMemberTable(11, 0.0000001f), nullptr);
}

TEST(JsonModel, ClearKeepsTheKindAndDropsTheLiteral) {
  JsonValue doc;
  ASSERT_TRUE(doc.NewDocument("{'n':5,'o':{'a':1},'l':[1,2]}"));
  // Taken before Clear so that it outlives its object: the parent link is cut, but the value stays
  // readable.
  JsonValue kept = doc.GetMember("o", "a");
  ASSERT_TRUE(doc.Clear("n"));
  ASSERT_TRUE(doc.Clear("o"));
  ASSERT_TRUE(doc.Clear("l"));
  EXPECT_EQ(doc.TypeOf("n"), JsonType::Real);
  EXPECT_EQ(doc.LiteralOf("n"), "");
  EXPECT_EQ(doc.ToJson(), "{\"n\":,\"o\":{},\"l\":[]}");
  EXPECT_FALSE(kept.ParentOf());
  EXPECT_EQ(kept.GetText(), "1");
}

}  // namespace
}  // namespace zir
