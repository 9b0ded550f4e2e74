// A channel that a build cannot take down: every refused or failed build
// leaves the live channel byte for byte as it was and nothing of its own
// behind; stamps only grow; the channel keeps its key; renew and prune.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>

#include "channel.h"
#include "file_store.h"
#include "json_value.h"
#include "package_builder.h"
#include "publish_fixture.h"
#include "publish_signature.h"
#include "release_report.h"
#include "formats/release_stamp.h"
#include "renew.h"
#include "server_check.h"

namespace fs = std::filesystem;

namespace zir::publish {
namespace {

// An installer as this tree builds it: its build time record, then (when
// given) the publisher key blob the build embeds.
std::string Installer(const fs::path& publicKey) {
  std::string bytes = "MZ installer ZIRadazev-built-at:001766000000 ";
  // With an empty path the result has the build time record and no key blob, which is how the test
  // below gets its unkeyed installer.
  if (publicKey.empty()) return bytes;
  std::string why;
  SigningKeyPtr key = LoadVerifyingKey(publicKey.string(), &why);
  EXPECT_TRUE(key) << why;
  // The length 8 is spelled out because the literal holds NUL bytes: converted as a plain C string
  // it would end after five characters. The first byte of what PublicPoint returns is left out of
  // the blob.
  return bytes + std::string("ECS1\x20\0\0\0", 8) + PublicPoint(*key).substr(1) + " the rest";
}

// Gives each test a small source folder, two key pairs and an installer that embeds the
// "publisher" key. The "other" key serves as the wrong key, or as the new one when a channel
// changes keys.
class Channel : public PublishFolder {
 protected:
  void SetUp() override {
    PublishFolder::SetUp();
    Write(work / "src/server.exe", std::string(30000, 's'));
    Write(work / "src/config.ini", "[server]\n");
    std::string why;
    ASSERT_TRUE(GenerateKeyPair(Key("publisher").string(), Public("publisher").string(), "", &why)) << why;
    ASSERT_TRUE(GenerateKeyPair(Key("other").string(), Public("other").string(), "", &why)) << why;
    // Written after the key pairs, since Installer() reads the public key file that
    // GenerateKeyPair has just made.
    Write(work / "installer.exe", Installer(Public("publisher")));
  }
  fs::path Key(const std::string& name) const { return work / (name + ".pem"); }
  fs::path Public(const std::string& name) const { return work / (name + ".pub.pem"); }
  // Options() names no channel, so its builds land in "r" below the out folder; the checks pass
  // that same name.
  fs::path Dir() const { return work / "out/r"; }
  // Options for a signed build that should succeed. The release number becomes the stamp, so a
  // higher number means a newer release; a test changes just the fields it is about.
  BuildOptions Options(int release) const {
    BuildOptions o;
    o.sourceFolder = (work / "src").string();
    o.outFolder = (work / "out").string();
    o.time = TestStamp(release);
    o.volumeSize = "16k";
    o.level = 1;
    o.signingKey = Key("publisher").string();
    o.installer = (work / "installer.exe").string();
    return o;
  }
  // Every file below the channel (hidden ones too) with its bytes.
  std::map<std::string, std::string> Snapshot() const {
    // Keyed by path relative to the channel, so comparing two snapshots shows added, removed and
    // altered files alike. Folders without files do not show.
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(Dir()))
      if (entry.is_regular_file()) files[fs::relative(entry.path(), Dir()).string()] = Read(entry.path());
    return files;
  }
  std::vector<std::string> Problems() const {
    // Checks against the "publisher" key, so a channel signed with "other" needs its own
    // CheckServerTree call.
    return CheckServerTree((work / "out").string(), "r", "7zz", Public("publisher").string()).problems;
  }
};

TEST_F(Channel, RefusedAndFailedBuildsLeaveTheLiveChannelAsItWas) {
  std::string error;
  ASSERT_TRUE(BuildServerTree(Options(10), nullptr, &error)) << error;
  // The message after << is evaluated only when the assertion fails, so front() is not called on
  // an empty list.
  ASSERT_TRUE(Problems().empty()) << Problems().front();
  Write(work / "src/config.ini", "[server]\nchanged\n");  // the next release differs
  // One snapshot serves all the cases below, because each of them must leave the channel in this
  // very state.
  const std::map<std::string, std::string> live = Snapshot();
  Write(work / "no-build-time.exe", "MZ an installer from before build times");
  // Has a build time but no key, so it passes the first installer check and fails on the second.
  Write(work / "unkeyed.exe", Installer(""));
  Write(work / "other-key.exe", Installer(Public("other")));

  // Each case spoils one thing in a valid build of release 11, and the reason shows that the build
  // failed for that and nothing else. Where the signing key is changed or dropped the installer
  // goes too, so that its embedded key cannot be what is refused. The last case uses the standard
  // command "false", which exits with a failure, so the build gets as far as packing.
  struct Case {
    const char* what;
    std::function<void(BuildOptions&)> change;
    const char* reason;
  } cases[] = {
      {"an installer without a build time", [&](BuildOptions& o) { o.installer = (work / "no-build-time.exe").string(); },
       "no build time record"},
      {"an installer without the key", [&](BuildOptions& o) { o.installer = (work / "unkeyed.exe").string(); },
       "carries no publisher key"},
      {"an installer with another key", [&](BuildOptions& o) { o.installer = (work / "other-key.exe").string(); },
       "another publisher key"},
      {"an installer that is not there", [&](BuildOptions& o) { o.installer = (work / "gone.exe").string(); },
       "No such file or directory"},
      {"an older stamp", [&](BuildOptions& o) { o.time = TestStamp(9); }, "not newer than the channel's release"},
      {"the same stamp", [&](BuildOptions& o) { o.time = TestStamp(10); }, "not newer than the channel's release"},
      {"a 23-digit stamp", [&](BuildOptions& o) { o.time = "20261221000000000000000"; }, "is not 13 digits"},
      {"a stamp two days ahead",
       [&](BuildOptions& o) { o.time = std::to_string(NowMs() + 2 * kStampMaxAheadMs); }, "more than a day ahead"},
      {"no --sign on a signed channel", [&](BuildOptions& o) { o.signingKey.clear(); o.installer.clear(); },
       "the channel is signed"},
      {"another key", [&](BuildOptions& o) { o.signingKey = Key("other").string(); o.installer.clear(); },
       "is not the key that signs this channel"},
      {"7-Zip failing", [&](BuildOptions& o) { o.sevenZip = "false"; }, "7-Zip could not pack"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Fresh options each time, so that one case's change does not carry over into the next.
    BuildOptions o = Options(11);
    c.change(o);
    std::string why;
    EXPECT_FALSE(BuildServerTree(o, nullptr, &why));
    EXPECT_NE(why.find(c.reason), std::string::npos) << why;
    EXPECT_EQ(Snapshot(), live) << "the live channel changed";
  }
  // A later build goes through, and a new key only with --new-key (then
  // recorded, so the old one is refused from then on).
  ASSERT_TRUE(BuildServerTree(Options(11), nullptr, &error)) << error;
  BuildOptions renewed = Options(12);
  renewed.signingKey = Key("other").string();
  // The fixture's installer embeds the "publisher" key and would not match the new signing key.
  renewed.installer.clear();
  renewed.newKey = true;
  ASSERT_TRUE(BuildServerTree(renewed, nullptr, &error)) << error;
  // Problems() would check with the old key, so the new one is passed here.
  EXPECT_TRUE(CheckServerTree((work / "out").string(), "r", "7zz", Public("other").string()).problems.empty());
  // Release 13 is newer than the live 12, so the stamp cannot be the ground for refusal; the key
  // is.
  BuildOptions old = Options(13);
  old.installer.clear();
  EXPECT_FALSE(BuildServerTree(old, nullptr, &error));
  EXPECT_NE(error.find("is not the key that signs"), std::string::npos) << error;
}

// Calls NextStamp directly on a hand-filled LiveChannel, without building anything. The two
// malformed requests are 13 characters long, so their length is right and their content is what
// gets them refused.
TEST_F(Channel, DefaultStampsGrowPastTheChannelsNewestRelease) {
  struct Case {
    const char* what;
    std::string live, newest, requested;
    bool ok;
    std::string stamp;  // expected; empty: any newer than live
  } cases[] = {
      {"a fresh channel takes the clock", "", "", "", true, ""},
      {"a live stamp ahead of the clock: one more", std::to_string(NowMs() + 60000), "", "", true, ""},
      {"a non-live newer release counts", TestStamp(1), std::to_string(NowMs() + 60000), "", true, ""},
      {"a channel of yyyymmddHHMMSS stamps keeps that form", "20261221120000", "", "", true, ""},
      {"13 digits after such a stamp are older", "20261221120000", "", TestStamp(5), false, ""},
      {"leading zero", "", "", "0766000000000", false, ""},
      {"letters", "", "", "17660000000ab", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LiveChannel live;
    // An empty live stamp stands for a channel that has no list yet.
    live.hasList = !c.live.empty();
    live.time = c.live;
    live.newest = c.newest;
    std::string stamp, error;
    const int64_t now = NowMs();
    EXPECT_EQ(NextStamp(live, c.requested, now, &stamp, &error), c.ok) << error;
    if (!c.ok) continue;
    // The stamp must pass both the live release and the newest one present. With release 1 live
    // and another a minute ahead of the clock, taking the clock's time would beat the first but
    // not the second.
    for (const std::string& before : {c.live, c.newest})
      if (!before.empty()) EXPECT_EQ(CompareStamps(stamp, before), StampOrder::kNewer) << stamp;
    // The live stamp decides the form: after the 14-digit 20261221120000 the next has 14 digits
    // too, otherwise it has 13.
    EXPECT_EQ(stamp.size(), c.live.size() == 14 ? 14u : 13u) << stamp;
  }
}

TEST_F(Channel, RenewSignsTheSameReleaseWithALaterExpiry) {
  BuildOptions o = Options(10);
  // Two days lie between the renewals tried below: one day would bring the expiry forward and is
  // refused, thirty would extend it.
  o.expiresDays = 2;
  std::string error;
  ASSERT_TRUE(BuildServerTree(o, nullptr, &error)) << error;
  const std::string before = Read(Dir() / "setup.update");
  JsonValue old;
  ASSERT_TRUE(old.Parse(std::string_view(before)));
  struct Case {
    const char* what;
    int days;
    const char* key;
    bool ok;
    const char* message;
  } cases[] = {
      {"an earlier expiry", 1, "publisher", false, "already expires"},
      {"another key", 30, "other", false, "is not the key that signs"},
      {"thirty days", 30, "publisher", true, "renewed release"},
  };
  // The successful renewal comes last, because the refused ones are compared with the list as
  // first built.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RenewOptions r;
    r.outFolder = (work / "out").string();
    r.expiresDays = c.days;
    r.signingKey = Key(c.key).string();
    std::string message;
    EXPECT_EQ(RenewList(r, &message), c.ok) << message;
    EXPECT_NE(message.find(c.message), std::string::npos) << message;
    if (!c.ok) EXPECT_EQ(Read(Dir() / "setup.update"), before);
  }
  JsonValue renewed;
  const std::string after = Read(Dir() / "setup.update");
  ASSERT_TRUE(renewed.Parse(std::string_view(after)));
  EXPECT_EQ(renewed.GetText("time"), old.GetText("time"));
  // Going from 2 to 30 days adds about 28, so a bound of 20 days leaves ample room for the time
  // the test takes.
  EXPECT_GT(std::stoll(renewed.GetText("expires")), std::stoll(old.GetText("expires")) + 20 * 86400000LL);
  std::string unchanged = after;
  // Puts the old 13-digit expiry back in place of the new one; if the texts then match, renewing
  // touched no other byte of the list.
  unchanged.replace(unchanged.find(renewed.GetText("expires")), 13, old.GetText("expires"));
  EXPECT_EQ(unchanged, before) << "only the expiry changes";
  // The list's bytes have changed, so its old signature would no longer fit: this also shows that
  // renewing signed it again.
  EXPECT_TRUE(Problems().empty()) << Problems().front();
}

TEST_F(Channel, VerifyFailsOnAnExpiredListAndWarnsBeforeIt) {
  std::string error;
  ASSERT_TRUE(BuildServerTree(Options(10), nullptr, &error)) << error;
  const std::string list = Read(Dir() / "setup.update");
  struct Case {
    const char* what;
    int64_t expiresInMs;
    bool fresh;
    const char* said;  // in the problems or the warning
  } cases[] = {
      {"expired an hour ago", -3600000, false, "the list expired"},
      {"expires in three days", 3 * 86400000LL, true, "within 7 days"},
      {"expires in thirty days", 30 * 86400000LL, true, ""},
  };
  SigningKeyPtr key = LoadSigningKey(Key("publisher").string(), &error);
  ASSERT_TRUE(key) << error;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Starts from the list as built, so that the expiry of an earlier case is not still in it.
    std::string text = list;
    // Inserts the member before the first comma, so {"a":1,"b":2} would become
    // {"a":1,"expires":"...","b":2}. The time is taken anew for each case.
    text.insert(text.find(',') , ",\"expires\":\"" + std::to_string(NowMs() + c.expiresInMs) + "\"");
    Write(Dir() / "setup.update", text);
    // Editing the list invalidates its signature, so it is signed again; otherwise the tree check
    // at the end of the loop would report that.
    ASSERT_TRUE(SignFile(*key, (Dir() / "setup.update").string(), &error)) << error;
    std::string summary, warning;
    std::vector<std::string> problems;
    EXPECT_EQ(CheckExpiry((work / "out").string(), "r", &summary, &warning, &problems), c.fresh);
    // Joins warning and problems, since an expired list is a problem while one that expires soon
    // merely brings a warning. With thirty days left both must be silent.
    std::string said = warning;
    for (const std::string& p : problems) said += p;
    if (*c.said) EXPECT_NE(said.find(c.said), std::string::npos) << said;
    if (!*c.said) EXPECT_TRUE(said.empty()) << said;
    // Holds for the expired list too: expiry is reported by CheckExpiry, not by the tree check.
    EXPECT_TRUE(Problems().empty()) << "the rest of the tree is sound";
  }
}

TEST_F(Channel, PruneRemovesOldReleasesNeverTheLiveOne) {
  std::map<int, std::string> only;  // release -> an object only it names
  for (int release : {1, 2, 3}) {
    // A different config.ini gives each release content of its own, while server.exe stays the
    // same in all three, so pruning must spare what release 3 still shares with the old ones.
    Write(work / "src/config.ini", "[server]\nrelease " + std::to_string(release) + "\n" + std::string(500, 'x'));
    std::string error;
    BuildOptions o = Options(release);
    ASSERT_TRUE(BuildServerTree(o, nullptr, &error)) << error;
  }
  const std::map<std::string, std::string> before = Snapshot();
  PruneReport dry;
  std::string error;
  // Keeps one release, so of the three built, 1 and 2 are to go and the live 3 stays.
  ASSERT_TRUE(PruneChannel((work / "out").string(), "r", 1, true, &dry, &error)) << error;
  EXPECT_EQ(Snapshot(), before) << "a dry run removes nothing";
  EXPECT_EQ(dry.releasesRemoved, 2);
  std::string listed;
  for (const auto& [path, bytes] : dry.removed) listed += path + "\n";
  for (int release : {1, 2}) {
    EXPECT_NE(listed.find(TestStamp(release) + ".files"), std::string::npos) << listed;
    EXPECT_NE(listed.find(TestStamp(release) + "_setup.7z.001"), std::string::npos) << listed;
  }
  // No path to be removed may carry the live release's stamp.
  EXPECT_EQ(listed.find(TestStamp(3)), std::string::npos) << listed;

  PruneReport report;
  ASSERT_TRUE(PruneChannel((work / "out").string(), "r", 1, false, &report, &error)) << error;
  // The dry run changed nothing, so the real run starts from the same channel and must report the
  // same paths and sizes.
  EXPECT_EQ(report.removed, dry.removed) << "it removes what the dry run said";
  EXPECT_EQ(ReleaseStamps(Dir()), std::vector<std::string>{TestStamp(3)});
  EXPECT_TRUE(Problems().empty()) << Problems().front();
}

}  // namespace
}  // namespace zir::publish
