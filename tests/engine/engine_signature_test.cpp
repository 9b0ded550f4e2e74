// The engine built with a publisher key (a test key made at build time, see
// make-signed-fixtures.sh): the package list, from the server or beside the
// installer, and the installer's release record count only with the publisher's
// signature; a volume is checked against the list's SHA-256 as well as its MD5.
#include <gtest/gtest.h>

#include <cstdlib>

#include "curl_api.h"
#include "digest_service.h"
#include "engine/download/package_download.h"
#include "engine/download/server_choice.h"
#include "engine/install/install_context.h"
#include "engine/update/self_update.h"
#include "engine_test_support.h"
#include "files.h"
#include "http_request.h"
#include "lists.h"
#include "publisher_key.h"
#include "text.h"

namespace zir {
namespace {

using test::ScratchFolder;
using test::ServerBase;
using test::Www;

using test::Digests;

// Puts signed and wrongly signed fixtures where the engine looks for them, then runs its list
// fetching, volume checking and self-update and compares the outcome with a table. SetUp gives a
// round its own channel folder on the test server and clears what the round before left beside the
// installer. Serve writes into that channel folder, and Offer chooses between the server and the
// installer's own folder. The table-driven tests call SetUp again at the top of each row, so rows
// do not see one another's files.
std::string Tampered(std::string bytes, size_t at) {
  // Flipping the lowest bit changes the byte and keeps the length, so a refusal cannot come from a
  // size difference. `at` must lie inside the string, as nothing checks it here.
  bytes[at] = static_cast<char>(bytes[at] ^ 0x01);
  return bytes;
}

class SignedListTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(CurlGlobalInit()); }
  void SetUp() override {
    // The counter outlives the fixture objects, so repeated calls within one process give s0, s1,
    // s2 and so on. A file served in an earlier round therefore cannot answer a request of a later
    // one.
    static int next = 0;
    channel = "s" + std::to_string(next++);
    ctx = test::TestContext(scratch.path());
    ctx.channel = channel;
    // The scratch folder stays the same while one test repeats SetUp, so the cache and the local
    // list have to be removed by hand.
    RemoveFolderTree(ctx.CacheFolder());
    DeleteFileA((ctx.ownFolder + "setup.update").c_str());
    // Matters for the "no signature" row: Offer then writes no signature file, and the one from
    // the row before would still lie beside the list.
    DeleteFileA((ctx.ownFolder + "setup.update.sig").c_str());
    EnsureFolderFor(Www(channel + "/"));
  }
  void Serve(const std::string& name, const std::string& bytes) {
    // A failed ASSERT leaves this helper, not the test that called it. The channel folder must
    // exist already; SetUp makes it.
    ASSERT_TRUE(WriteWholeFile(Www(channel + "/" + name), bytes));
  }
  // The list and (when not empty) its signature, on the server or beside the installer.
  void Offer(bool local, const std::string& list, const std::string& signature) {
    // An empty signature means that no signature file exists, which is a different case from a
    // file with no bytes in it.
    if (local) {
      ASSERT_TRUE(WriteWholeFile(ctx.ownFolder + "setup.update", list));
      if (!signature.empty()) ASSERT_TRUE(WriteWholeFile(ctx.ownFolder + "setup.update.sig", signature));
    } else {
      Serve("setup.update", list);
      if (!signature.empty()) Serve("setup.update.sig", signature);
    }
  }

  ScratchFolder scratch{"signed"};
  std::string channel;
  InstallContext ctx;
};

TEST_F(SignedListTest, OnlyTheSignedListIsUsed) {
  // The rows expect refusals that depend on a built-in key, so the test stops here in a build
  // without one.
  ASSERT_TRUE(CarriesPublisherKey());
  struct Case {
    const char* name;
    std::string list, signature;
    bool accepted;
  } cases[] = {
      {"signed by the publisher", kList, kListSignature, true},
      {"list changed after signing", Tampered(kList, 20), kListSignature, false},
      {"signature changed", kList, Tampered(kListSignature, 10), false},
      {"signed by another key", kList, kListOtherKeySignature, false},
      {"no signature", kList, "", false},
      {"signature cut short", kList, kListSignature.substr(0, 63), false},
  };
  // Both sources run the same six rows, twelve fetches in total, so the local list gets no easier
  // check than the served one.
  for (bool local : {false, true}) {
    for (const Case& c : cases) {
      SetUp();
      Offer(local, c.list, c.signature);
      PackageList list;
      const Result fetched = FetchPackageList(ctx, list);
      EXPECT_EQ(fetched.ok(), c.accepted) << c.name << (local ? " (beside the installer)" : " (server)");
      if (c.accepted) {
        // Stops the test before volumes[0] is read from an empty list.
        ASSERT_EQ(list.volumes.size(), 1u);
        EXPECT_EQ(list.volumes[0].sha256.size(), 64u);
      } else {
        // The reason says what was refused; the refused list is not handed on.
        EXPECT_NE(fetched.what().find("signature"), std::string::npos) << fetched.Describe();
        EXPECT_TRUE(list.volumes.empty()) << c.name;
      }
    }
  }
}

TEST_F(SignedListTest, VolumesAreCheckedAgainstTheListedSha256) {
  struct Case {
    const char* name;
    std::string list;
    bool ok;
  } cases[] = {
      {"MD5 and SHA-256 match", kList, true},
      {"MD5 matches, SHA-256 does not", kBadShaList, false},
  };
  for (const Case& c : cases) {
    SetUp();
    PackageList list;
    // Parsed straight from the text, so no signature is involved and the volume's digests alone
    // decide the outcome.
    ASSERT_TRUE(ParsePackageList(c.list, list));
    Serve("20261221_setup.7z.001", kVolume);
    EXPECT_EQ(FetchVolumes(ctx, list, nullptr).ok(), c.ok) << c.name;
  }
}

TEST_F(SignedListTest, SelfUpdateNeedsTheSignedReleaseRecord) {
  struct Case {
    const char* name;
    std::string signature;
    SelfUpdateResult result;
  } cases[] = {
      {"signed release record", kAnswerSignature, SelfUpdateResult::kSwapped},
      {"no signature", "", SelfUpdateResult::kSignatureRefused},
      {"signature of another file", kListSignature, SelfUpdateResult::kSignatureRefused},
  };
  // The record and the program served are the same in the three rows; the signature is what
  // varies.
  for (const Case& c : cases) {
    SetUp();
    const std::string program = ctx.ownFolder + "ZIRadazev.exe";
    ASSERT_TRUE(WriteWholeFile(program, "the running installer"));
    Serve("ZIRadazev.release", kAnswer);
    if (!c.signature.empty()) Serve("ZIRadazev.release.sig", c.signature);
    // Served in the refused rows too, so a refusal cannot be put down to a missing download.
    Serve("ZIRadazev.exe", kVolume);  // the file the digest names
    SelfUpdateSettings settings;
    settings.baseUrl = ServerBase();
    settings.checkPath = channel + kUpdateCheckPath;
    settings.installerPath = channel + kUpdateInstallerPath;
    settings.programPath = program;
    settings.downloadFolder = ctx.ownFolder + names::kUpdateFolder;
    settings.digests = &Digests();
    EXPECT_EQ(UpdateInstallerFile(settings), c.result) << c.name;
    // Compares two truths: the program holds the new bytes exactly when a swap was expected, so a
    // refused row must leave it different from kVolume.
    EXPECT_EQ(ReadWholeFile(program) == kVolume, c.result == SelfUpdateResult::kSwapped) << c.name;
    // The next row reuses this folder and should not start with a backup from this one.
    DeleteFileA((program + kBackupSuffix).c_str());
  }
}

// A mirror that serves the record with a signature of another file is
// passed over: the next server's signed record is taken.
TEST_F(SignedListTest, ABadlySignedRecordOnAMirrorMovesTheCheckToTheNextServer) {
  const std::string program = ctx.ownFolder + "ZIRadazev.exe";
  ASSERT_TRUE(WriteWholeFile(program, "the running installer"));
  Serve("ZIRadazev.release", kAnswer);
  Serve("ZIRadazev.release.sig", kAnswerSignature);
  Serve("ZIRadazev.exe", kVolume);
  const std::string mirror = "mirror/" + channel + "/";
  ASSERT_TRUE(EnsureFolderFor(Www(mirror)));
  ASSERT_TRUE(WriteWholeFile(Www(mirror + "ZIRadazev.release"), kAnswer));
  // The mirror's record is the genuine one; its signature belongs to the list, so the signature is
  // the one thing wrong there.
  ASSERT_TRUE(WriteWholeFile(Www(mirror + "ZIRadazev.release.sig"), kListSignature));
  ASSERT_TRUE(WriteWholeFile(Www(mirror + "ZIRadazev.exe"), kVolume));
  SelfUpdateSettings settings;
  // Servers are separated by a semicolon and the mirror comes first, so the good server is reached
  // by passing the mirror over.
  settings.baseUrl = ServerBase() + "mirror/;" + ServerBase();
  ServerChoice servers(settings.baseUrl);
  // Settings keep a pointer, so `servers` has to live until the update has returned.
  settings.servers = &servers;
  settings.checkPath = channel + kUpdateCheckPath;
  settings.installerPath = channel + kUpdateInstallerPath;
  settings.programPath = program;
  settings.downloadFolder = ctx.ownFolder + names::kUpdateFolder;
  settings.digests = &Digests();
  EXPECT_EQ(UpdateInstallerFile(settings), SelfUpdateResult::kSwapped);
  EXPECT_EQ(ReadWholeFile(program), kVolume);
  // The test server counts requests by path. Zero means the mirror's program was not even asked
  // for once its record had been refused.
  EXPECT_EQ(std::atoi(HttpRequest(ServerBase() + "_/count?path=/" + mirror + "ZIRadazev.exe").c_str()), 0);
  DeleteFileA((program + kBackupSuffix).c_str());
}

}  // namespace
}  // namespace zir
