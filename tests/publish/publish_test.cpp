// zir-publish: rule matching, the names it refuses to publish, a
// build/verify round trip that verify must fail once the tree is tampered
// with, and signed lists with keys made at test time.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "formats/installer_release.h"
#include "formats/package_list.h"
#include "formats/release_stamp.h"
#include "json_value.h"
#include "package_builder.h"
#include "publish_digest.h"
#include "publish_fixture.h"
#include "publish_rules.h"
#include "publish_signature.h"
#include "server_check.h"

namespace fs = std::filesystem;

namespace zir::publish {
namespace {

TEST(PublishRules, PatternsAndKeys) {
  struct Case {
    const char* pattern;
    const char* path;
    bool match;
  } cases[] = {
      {"config.ini", "config.ini", true},
      {"config.ini", "KTCoreClient/config.ini", false},
      {"*/config.ini", "KTCoreClient/config.ini", true},
      {"WebService/Html/**", "WebService/Html/js/app.js", true},
      {"webservice\\html\\**", "WebService/Html/index.html", true},
      {"WebService/Html/**", "WebService/nginx.exe", false},
      {"**/*.dll", "a/b/c/plugin.dll", true},
      {"**/*.dll", "plugin.dll", true},
      {"服务端/*.exe", "服务端/KTCoreServer.exe", true},
  };
  for (const Case& c : cases) EXPECT_EQ(MatchPattern(c.pattern, c.path), c.match) << c.pattern << " ~ " << c.path;

  std::string error;
  // Every matching line adds to the keys of a path, in order. KTCoreClient/config.ini gets `one`
  // from the first rule, `update` and `download` from the second, and the fourth sets `web` and
  // takes `one` away again.
  auto rules = ParseRules("# comment\n**/*.ini one\nKTCoreClient/** update download\nplugins/tools.7z zip=plugins/\n"
                          "KTCoreClient/config.ini one=false web\nfolder logs\n",
                          &error);
  ASSERT_TRUE(rules) << error;
  EntryKeys k = rules->KeysFor("KTCoreClient/config.ini");
  EXPECT_FALSE(k.one);  // a later rule clears it
  EXPECT_TRUE(k.web && k.update && k.download);
  // The rule says plugins/ and the key comes back with a backslash, so code that compares zip
  // targets must expect that form.
  EXPECT_EQ(rules->KeysFor("plugins/tools.7z").zip, "plugins\\");
  EXPECT_EQ(rules->folders, std::vector<std::string>{"logs"});

  // In turn: an unknown key, a zip without a target, a value that is not a boolean, a pattern
  // without keys, and a folder line without a name.
  for (const char* bad : {"a.txt bogus", "a.txt zip=", "a.txt web=maybe", "a.txt", "folder"})
    EXPECT_FALSE(ParseRules(bad, &error)) << bad;
}

TEST(PublishRules, PublishablePaths) {
  EXPECT_TRUE(IsPublishablePath("服务端/KTCoreServer.exe"));
  EXPECT_TRUE(IsPublishablePath("a b/c.d.e"));
  // Chinese names pass above, so text outside ASCII is not refused as such; the last entry here
  // has a character that takes four bytes in UTF-8. The others cover empty, dot-only and parent
  // segments, backslashes, a drive letter and a wildcard.
  for (const char* bad : {"", "../x", "a/./b", "a//b", "a\\b", "c:/x", "a/...", "a/b?", "emoji/\xF0\x9F\x98\x80.txt"})
    EXPECT_FALSE(IsPublishablePath(bad)) << bad;
}

// The source tree has four files and the rules add one empty folder, which makes the five entries
// that verify counts below. Tests change the tree or the options before they build.
class RoundTrip : public PublishFolder {
 protected:
  void SetUp() override {
    PublishFolder::SetUp();
    // At 40000 bytes, stored without compression, this file alone is larger than several 8k
    // volumes, so the package is certain to be split.
    Write(work / "src/服务端/KTCoreServer.exe", std::string(40000, 's'));
    Write(work / "src/ktupdate.dat", "kt");
    Write(work / "src/same-a.txt", "same");
    Write(work / "src/sub/same-b.txt", "same");  // one stored copy for both
    Write(work / "rules", "ktupdate.dat web\nfolder logs\n");
  }
  // A fresh key of `curve` as name.pem (private) and name.pub.pem (public).
  fs::path NewKey(const std::string& name, const char* curve = "P-256") {
    EVP_PKEY* key = EVP_EC_gen(curve);
    EXPECT_NE(key, nullptr);
    const fs::path priv = work / (name + ".pem"), pub = work / (name + ".pub.pem");
    FILE* f = std::fopen(priv.c_str(), "wb");
    // The null cipher writes the private key without encryption, so loading it asks for no
    // passphrase.
    PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
    std::fclose(f);
    f = std::fopen(pub.c_str(), "wb");
    PEM_write_PUBKEY(f, key);
    std::fclose(f);
    EVP_PKEY_free(key);
    return priv;
  }
  // Expects the private path that NewKey returns: publisher.pem gives publisher.pub.pem. Passing a
  // public path would give publisher.pub.pub.pem, which does not exist.
  static fs::path Public(const fs::path& priv) { return priv.parent_path() / (priv.stem().string() + ".pub.pem"); }
  // Runs verify with a key, which makes it check the signatures as well; the tests that call
  // CheckServerTree with the folder alone leave them unchecked.
  std::vector<std::string> Problems(const fs::path& key) {
    return CheckServerTree((work / "out").string(), "r", "7zz", key.string()).problems;
  }
  // Returns a new object on each call, so a test can change its copy freely. There is no installer
  // and no signing key here; tests that need them set them. The stamp also appears in the volume
  // names, which is why tests spell out TestStamp(21) again to find a file.
  BuildOptions Options() {
    BuildOptions o;
    o.sourceFolder = (work / "src").string();
    o.rulesFile = (work / "rules").string();
    o.outFolder = (work / "out").string();
    o.time = TestStamp(21);
    o.volumeSize = "8k";
    o.level = 0;  // stored: the volume split is then predictable
    return o;
  }
};

TEST_F(RoundTrip, BuildThenVerifyThenTamper) {
  BuildReport report;
  std::string error;
  ASSERT_TRUE(BuildServerTree(Options(), &report, &error)) << error;
  EXPECT_EQ(report.files, 4);
  EXPECT_EQ(report.folders, 1);
  EXPECT_GE(report.volumes, 2);
  CheckReport check = CheckServerTree((work / "out").string());
  EXPECT_TRUE(check.problems.empty()) << check.problems.front();
  EXPECT_EQ(check.entries, 5);
  EXPECT_EQ(check.volumes, report.volumes);

  // One changed byte in a volume: verify names it.
  fs::path volume = work / "out/r" / (TestStamp(21) + "_setup.7z.002");
  // Opening with both in and out keeps the existing contents, where out alone would empty the
  // file. The byte at offset 10 is then replaced in place and the volume keeps its size.
  std::fstream f(volume, std::ios::in | std::ios::out | std::ios::binary);
  f.seekp(10);
  f.put('X');
  // Closing flushes the buffered byte to disk; without it verify could still read the old volume.
  f.close();
  check = CheckServerTree((work / "out").string());
  ASSERT_FALSE(check.problems.empty());
  EXPECT_NE(check.problems[0].find("MD5"), std::string::npos) << check.problems[0];

  fs::remove(work / "out/r/setup.update");
  EXPECT_FALSE(CheckServerTree((work / "out").string()).problems.empty());
}

// Names every café's install would refuse, or keep only one of: the build
// refuses the release before writing anything, naming each with its reason.
TEST_F(RoundTrip, NamesTheInstallerRefusesAreNotPublished) {
  // Each part of the path stays below the 255 bytes that Linux file systems commonly allow for one
  // name, so the file can be created here. The sum, 5 + 240 + 1 + 243, is what makes it too long.
  const std::string deep = "deep/" + std::string(240, 'x') + "/" + std::string(243, 'y');  // 489 characters
  ASSERT_EQ(deep.size(), 489u);
  const struct {
    std::string path, reason;
  } refused[] = {{"CON.txt", "device"},
                 {"sub/dot.", "dot or a space"},
                 {"space ", "dot or a space"},
                 {"Readme.txt", "README.txt"},
                 {deep, "longer"}};
  // Differs from Readme.txt in case alone. Both can exist in this source folder, but they would be
  // one file on Windows, so the expected reason for Readme.txt is the name of this one.
  Write(work / "src/README.txt", "one of two readmes");
  for (const auto& r : refused) Write(work / "src" / r.path, "x");
  BuildReport report;
  std::string error;
  EXPECT_FALSE(BuildServerTree(Options(), &report, &error));
  for (const auto& r : refused) {
    // The line break and indent tie the match to the start of an entry in the message. The reason
    // is then sought from that point on, so one given for an earlier name does not count.
    const size_t at = error.find("\n  " + r.path + ": ");
    ASSERT_NE(at, std::string::npos) << r.path << " not named in: " << error;
    EXPECT_NE(error.find(r.reason, at), std::string::npos) << r.path << ": " << error;
  }
  EXPECT_FALSE(fs::exists(work / "out")) << "something was written";
}

// A tree published otherwise (by hand, or by an older zir-publish) that
// holds such a name fails verify.
TEST_F(RoundTrip, VerifyRefusesATreeHoldingARefusedName) {
  // A harmless name that the build accepts. It is turned into a device name afterwards, because
  // the build would refuse CON.txt itself.
  Write(work / "src/CONX.txt", "x");
  BuildOptions options = Options();
  options.files = false;
  // With a single volume, one file has to be packed again and one entry of the list replaced.
  options.volumeSize = "100m";  // one volume
  BuildReport report;
  std::string error;
  ASSERT_TRUE(BuildServerTree(options, &report, &error)) << error;
  ASSERT_TRUE(CheckServerTree((work / "out").string()).problems.empty());
  // The manifest renamed inside the package, the package packed again and
  // listed again.
  const fs::path channel = work / "out/r", unpacked = work / "unpacked";
  // The path must be absolute, because 7zz is run inside the unpacked folder, where a relative
  // path would point elsewhere.
  const fs::path volume = fs::absolute(channel / (TestStamp(21) + "_setup.7z.001"));
  fs::create_directories(unpacked);
  ASSERT_TRUE(RunProgram(unpacked.string(), {"7zz", "x", "-y", "-bd", volume.string()}));
  std::string manifest = Read(unpacked / "md5.update");
  manifest.replace(manifest.find("CONX.txt"), 8, "CON.txt");
  Write(unpacked / "md5.update", manifest);
  // The `a` command of 7zz updates an archive that is already there, so the old volume is removed
  // to have the package made from nothing. The -v100m switch gives the new one the same .001 name.
  fs::remove(volume);
  ASSERT_TRUE(RunProgram(unpacked.string(), {"7zz", "a", "-t7z", "-bd", "-y", "-mx=0", "-v100m",
                                             fs::absolute(channel / (TestStamp(21) + "_setup.7z")).string(), "."}));
  PackageList list;
  ASSERT_TRUE(ParsePackageList(Read(channel / "setup.update"), list));
  ASSERT_EQ(list.volumes.size(), 1u);
  // The entry gets the digests and size of the new volume. With the old ones verify would report a
  // changed volume, and the test would not show that the name itself is refused.
  list.volumes[0] = {"001", Md5HexOfFile(volume.string()), Sha256HexOfFile(volume.string()),
                     static_cast<int64_t>(fs::file_size(volume))};
  Write(channel / "setup.update", FormatPackageList(list));
  std::string problems;
  for (const std::string& p : CheckServerTree((work / "out").string()).problems) problems += p + "\n";
  EXPECT_NE(problems.find("CON.txt: a device name"), std::string::npos) << problems;
}

// "expires" beside "time" in the signed list: the days asked for from now
// (in Unix milliseconds), none by default.
TEST_F(RoundTrip, Expiry) {
  struct Case {
    const char* name;
    int expiresDays;
    int release;
    bool hasExpiry;
  } cases[] = {
      {"default: no expiry", 0, 21, false},
      {"three days", 3, 22, true},
  };
  // Both releases go into the same tree, and setup.update is rewritten by each build. The check of
  // "time" confirms that the list read is the one just made.
  for (const Case& c : cases) {
    BuildOptions o = Options();
    o.expiresDays = c.expiresDays;
    o.time = TestStamp(c.release);
    std::string message;
    ASSERT_TRUE(BuildServerTree(o, nullptr, &message)) << c.name << ": " << message;
    const std::string text = Read(work / "out/r/setup.update");
    zir::JsonValue list;
    ASSERT_TRUE(list.Parse(std::string_view(text))) << c.name;
    EXPECT_EQ(list.GetText("time"), TestStamp(c.release)) << c.name;
    // The test relies on TypeOf giving Raw for a key that the list does not have.
    EXPECT_EQ(list.TypeOf("expires") != zir::JsonType::Raw, c.hasExpiry) << c.name << ": " << text;
    if (!c.hasExpiry) continue;
    int64_t expires = 0;
    ASSERT_TRUE(zir::ParseUnixMs(list.GetText("expires"), expires)) << c.name << ": " << text;
    // For three days this adds 259200 seconds to the current time and turns the sum into
    // milliseconds. The LL suffix keeps the arithmetic in 64 bits.
    const int64_t expected = (static_cast<int64_t>(std::time(nullptr)) + c.expiresDays * 86400LL) * 1000;
    // The build read the clock a little earlier, so the values need not be equal. An hour of
    // tolerance covers a slow run and is still far less than a day, so a wrong number of days
    // fails.
    EXPECT_LT(std::llabs(expires - expected), 3600LL * 1000) << c.name;
  }
}

TEST_F(RoundTrip, RefusesNamesThatCannotTravel) {
  std::string error;
  BuildOptions o = Options();
  // The time becomes the start of the volume names, so a value with a path in it would place files
  // outside the channel folder.
  o.time = "../x";
  EXPECT_FALSE(BuildServerTree(o, nullptr, &error));
  // On Linux a backslash is an ordinary character in a file name, so this creates one file in src.
  // In a published path it would read as a folder separator.
  Write(work / "src/bad\\name.txt", "x");
  EXPECT_FALSE(BuildServerTree(Options(), nullptr, &error));
  EXPECT_NE(error.find("bad"), std::string::npos) << error;
}

// An installer as this tree builds it: its build time record inside.
constexpr char kInstallerBytes[] = "MZ installer ZIRadazev-built-at:001766000000 and the rest";

// Such an installer carrying the public half of `key` as the build embeds it.
std::string InstallerCarrying(const fs::path& publicKey) {
  std::string why;
  SigningKeyPtr key = LoadVerifyingKey(publicKey.string(), &why);
  EXPECT_TRUE(key) << why;
  // The explicit length 8 keeps the zero bytes, at the first of which a plain literal would end.
  // They belong to the key header: ECS1, then the coordinate length 32 in little-endian order.
  // substr(1) drops the leading format byte of the point, leaving the two coordinates.
  return std::string(kInstallerBytes) + std::string("ECS1\x20\0\0\0", 8) + PublicPoint(*key).substr(1) + " end";
}

TEST_F(RoundTrip, SignedListsVerifyWithThePublicKeyOnly) {
  const fs::path key = NewKey("publisher");
  // The installer has to hold the public half of the signing key before the build runs, so the key
  // is made first.
  Write(work / "ZIRadazev.exe", InstallerCarrying(Public(key)));
  BuildOptions o = Options();
  o.installer = (work / "ZIRadazev.exe").string();
  o.signingKey = key.string();
  std::string error;
  ASSERT_TRUE(BuildServerTree(o, nullptr, &error)) << error;

  const fs::path r = work / "out/r";
  for (const char* list : {"setup.update", "ZIRadazev.update", "ZIRadazev.release"}) {
    SCOPED_TRACE(list);
    const std::string sig = Read(r / (std::string(list) + ".sig"));
    ASSERT_EQ(sig.size(), kSignatureSize);  // r || s, nothing else
    std::string why;
    SigningKeyPtr pub = LoadVerifyingKey(Public(key).string(), &why);
    ASSERT_TRUE(pub) << why;
    EXPECT_TRUE(VerifySignature(*pub, Read(r / list), sig, &why)) << why;
    std::string flipped = sig;
    // Flips a single bit and keeps the length, so the refusal comes from the signature check
    // itself and not from the size.
    flipped[5] ^= 1;
    EXPECT_FALSE(VerifySignature(*pub, Read(r / list), flipped, &why));
  }
  CheckReport check = CheckServerTree((work / "out").string(), "r", "7zz", Public(key).string());
  EXPECT_TRUE(check.problems.empty()) << check.problems.front();
  EXPECT_EQ(check.signaturesChecked, 3);
  EXPECT_TRUE(check.installerChecked);
}

// The release record names the installer's digests, size and build time;
// an installer without a build time cannot be published, and verify finds a
// record that no longer matches the installer beside it.
TEST_F(RoundTrip, TheInstallerReleaseRecordDescribesThePublishedInstaller) {
  BuildOptions o = Options();
  o.installer = (work / "ZIRadazev.exe").string();
  std::string error;
  Write(work / "ZIRadazev.exe", "MZ an installer from before build times");
  EXPECT_FALSE(BuildServerTree(o, nullptr, &error));
  EXPECT_NE(error.find("no build time record"), std::string::npos) << error;

  // The options are the same as in the refused build. The new contents of the installer are what
  // let this one through.
  Write(work / "ZIRadazev.exe", kInstallerBytes);
  ASSERT_TRUE(BuildServerTree(o, nullptr, &error)) << error;
  const fs::path r = work / "out/r";
  InstallerRelease release;
  std::string why;
  ASSERT_TRUE(ParseInstallerRelease(Read(r / "ZIRadazev.release"), &release, &why)) << why;
  EXPECT_EQ(release.md5, Md5HexOfBytes(kInstallerBytes));
  // The first 33 characters are the 32 hex digits of the MD5 and the line break after them.
  EXPECT_EQ(release.md5 + "\n", Read(r / "ZIRadazev.release").substr(0, 33)) << "the MD5 line comes first";
  EXPECT_EQ(release.sha256, Sha256HexOfFile((r / "ZIRadazev.exe").string()));
  // sizeof counts the terminating zero of the literal, which is not written to the file.
  EXPECT_EQ(release.size, sizeof(kInstallerBytes) - 1);
  EXPECT_EQ(release.builtAt, 1766000000);
  EXPECT_TRUE(CheckServerTree((work / "out").string(), "r", "7zz", "").problems.empty());

  // The installer swapped for another build after publishing.
  Write(r / "ZIRadazev.exe", "MZ installer ZIRadazev-built-at:001700000000 and the rest");
  // The MD5 list is brought in line with the swapped installer, so the release record is the one
  // thing left that disagrees, and exactly one problem is expected.
  Write(r / "ZIRadazev.update", Md5HexOfFile((r / "ZIRadazev.exe").string()));
  std::vector<std::string> problems = CheckServerTree((work / "out").string(), "r", "7zz", "").problems;
  ASSERT_EQ(problems.size(), 1u);
  EXPECT_NE(problems[0].find("ZIRadazev.release does not describe"), std::string::npos) << problems[0];
}

TEST_F(RoundTrip, VerifyRefusesEveryBrokenSignature) {
  const fs::path key = NewKey("publisher"), other = NewKey("other");
  BuildOptions o = Options();
  o.signingKey = key.string();
  std::string error;
  ASSERT_TRUE(BuildServerTree(o, nullptr, &error)) << error;
  const fs::path list = work / "out/r/setup.update", sig = work / "out/r/setup.update.sig";
  const std::string listBytes = Read(list), sigBytes = Read(sig);
  // The untouched tree has to pass with this key first; otherwise the cases below could fail for
  // another reason.
  ASSERT_TRUE(Problems(Public(key)).empty());

  // Each row gives the full list, signature and key to verify with, so the loop writes both files
  // every time and nothing remains from the row before. In the last row both files are genuine and
  // the key alone is wrong.
  struct Case {
    const char* what;
    std::string list, sig;
    fs::path key;
    const char* problem;
  } cases[] = {
      {"a byte of the list changed", std::string(listBytes).replace(2, 1, "T"), sigBytes, Public(key), "does not match"},
      {"a line break added to the list", listBytes + "\n", sigBytes, Public(key), "does not match"},
      {"a byte of the signature changed", listBytes, std::string(sigBytes).replace(40, 1, 1, sigBytes[40] ^ 0x10),
       Public(key), "does not match"},
      {"signature cut short", listBytes, sigBytes.substr(0, 63), Public(key), "63 bytes"},
      {"another key", listBytes, sigBytes, Public(other), "does not match"},
  };
  for (const Case& c : cases) {
    Write(list, c.list);
    Write(sig, c.sig);
    std::vector<std::string> problems = Problems(c.key);
    ASSERT_FALSE(problems.empty()) << c.what;
    EXPECT_NE(problems[0].find(c.problem), std::string::npos) << c.what << ": " << problems[0];
  }
  // The list goes back to its signed bytes before the signature is removed, so the missing
  // signature is the problem left to report.
  Write(list, listBytes);
  fs::remove(sig);
  std::vector<std::string> problems = Problems(Public(key));
  ASSERT_FALSE(problems.empty());
  EXPECT_NE(problems[0].find("no signature"), std::string::npos) << problems[0];
  // Without the key, verify checks what it always did.
  EXPECT_TRUE(CheckServerTree((work / "out").string()).problems.empty());
}

TEST_F(RoundTrip, ListNamesEachVolumesSha256AndVerifyChecksIt) {
  std::string error;
  BuildReport report;
  ASSERT_TRUE(BuildServerTree(Options(), &report, &error)) << error;
  const fs::path list = work / "out/r/setup.update";
  const std::string text = Read(list);
  for (int i = 1; i <= report.volumes; ++i) {
    char suffix[8];
    // Volumes are numbered from 1 with three digits, so i = 2 gives "002", the form used both in
    // the file names and as the key in the list.
    std::snprintf(suffix, sizeof suffix, "%03d", i);
    const std::string sha256 = Sha256HexOfFile((work / "out/r" / (TestStamp(21) + "_setup.7z." + std::string(suffix))).string());
    ASSERT_EQ(sha256.size(), 64u);
    EXPECT_NE(text.find("\"" + std::string(suffix) + "\":{\"md5\":"), std::string::npos) << text;
    EXPECT_NE(text.find("\"sha256\":\"" + sha256 + "\""), std::string::npos) << suffix << ": " << text;
  }
  // A volume whose MD5 still matches but whose SHA-256 does not: only the
  // listed SHA-256 can tell (the MD5 of a forged volume can be made to match).
  const size_t at = text.find("\"sha256\":\"") + 11;
  std::string forged = text;
  // Picks a digit that differs from the present one, so the digest is sure to change while it
  // stays valid hex of the right length. The volume is not touched and still matches its MD5.
  forged[at] = forged[at] == '0' ? '1' : '0';
  Write(list, forged);
  std::vector<std::string> problems = CheckServerTree((work / "out").string()).problems;
  ASSERT_FALSE(problems.empty());
  EXPECT_NE(problems[0].find("SHA-256"), std::string::npos) << problems[0];
}

TEST_F(RoundTrip, SigningKeysItRefuses) {
  std::string error;
  BuildOptions o = Options();
  const fs::path p384 = NewKey("p384", "P-384");
  const fs::path good = NewKey("publisher");
  // A public key cannot sign, P-384 is the wrong curve, and the last file does not exist. These
  // cases run before the accepted key, since the check that out/r is absent would fail after a
  // successful build.
  for (const fs::path& bad : {Public(good), p384, work / "missing.pem"}) {
    o.signingKey = bad.string();
    EXPECT_FALSE(BuildServerTree(o, nullptr, &error)) << bad;
    EXPECT_FALSE(error.empty());
    EXPECT_FALSE(fs::exists(work / "out/r")) << "a refused key must stop the build before it packs: " << bad;
  }
  o.signingKey = good.string();
  ASSERT_TRUE(BuildServerTree(o, nullptr, &error)) << error;
  ASSERT_TRUE(fs::exists(work / "out/r/setup.update.sig"));
}

}  // namespace
}  // namespace zir::publish
