// zir-publish: the publisher's command line. Every command and option is in
// the tables below, which both the parser and --help read: an option that
// is not in its command's table, a missing value or a number that is not
// one is refused with the usage (exit 2) before anything is done.
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "command_line.h"
#include "file_store.h"
#include "interruption.h"
#include "package_builder.h"
#include "progress_line.h"
#include "publish_signature.h"
#include "release_report.h"
#include "renew.h"
#include "server_check.h"

#ifndef ZIR_PUBLISH_VERSION
// Printed by --version when the build defines no version of its own.
#define ZIR_PUBLISH_VERSION "unknown"
#endif

namespace zir::publish {
namespace {

// 1 means the command ran and failed, 2 that the request was refused before any work began;
// scripts can tell the two apart.
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;
// Bounds of the numbers the options take.
constexpr long kMaxExpiresDays = 3650;
constexpr long kMaxLevel = 9;
constexpr long kMaxKeep = 100000;

// The values after the help text are the lowest number, the highest number and whether the option
// is required. These shared specs are copied into kCommands while it is initialized, so they must
// stay defined above it.
const OptionSpec kOut{"out", OptionKind::kText, "DIR", "the download server's folder; the channel is DIR/<channel>/", 0, 0,
                      true};
const OptionSpec kChannel{"channel", OptionKind::kText, "NAME", "the channel (default r)"};
const OptionSpec kSign{"sign", OptionKind::kText, "KEY.pem",
                       "the channel's private key (P-256, PEM); needed once a channel is signed"};
const OptionSpec kPassFile{"pass-file", OptionKind::kText, "FILE",
                           "the key's passphrase, its first line (else $ZIR_SIGNING_PASSPHRASE; a terminal is asked)"};
// Here 0 is a valid number and means no expiry. The renew entry below reuses the texts but sets
// the lowest number to 1 and makes the option required.
const OptionSpec kExpires{"expires-days", OptionKind::kNumber, "N",
                          "installers refuse the list N days from now (0: never)", 0, kMaxExpiresDays};
const OptionSpec kSevenZip{"7z", OptionKind::kText, "PROGRAM", "the 7-Zip program (default 7zz)"};

// The defaults named in the help texts are only words: the values themselves come from the
// fallbacks in the functions below or from BuildOptions, so change both together. A new command
// also needs its own branch in main.
const std::vector<CommandSpec> kCommands = {
    {"build",
     "publish the platform folder as the channel's next release",
     {{"source", OptionKind::kText, "DIR", "the platform as it is to be installed", 0, 0, true},
      kOut,
      {"rules", OptionKind::kText, "FILE", "manifest keys per path (see the README: one rule per line)"},
      {"time", OptionKind::kText, "STAMP",
       "the release stamp: 13 digits of Unix milliseconds, newer than the channel's, at most a day ahead "
       "(default: now)"},
      kExpires,
      {"volume-size", OptionKind::kText, "SIZE", "7-Zip's volume size, digits then b, k, m or g (default 8m)"},
      {"level", OptionKind::kNumber, "N", "compression level 0-9 of volumes and store (default 5)", 0, kMaxLevel},
      kChannel,
      {"installer", OptionKind::kText, "FILE",
       "publish this ZIRadazev.exe (code-signed first); it must carry --sign's public key"},
      kSevenZip,
      kSign,
      kPassFile,
      {"new-key", OptionKind::kFlag, "", "sign with a key other than the channel's (installers carrying the old "
                                         "key refuse the channel from then on)"},
      {"no-files", OptionKind::kFlag, "", "no per-file store and no file index for this release"},
      {"jobs", OptionKind::kNumber, "N", "files encoded at once (default: one per processor, at most 8)", 0, 64},
      {"patch-from-releases", OptionKind::kNumber, "K",
       "patches against the contents of the K releases before this one (default 3; 0: none)", 0, 64}}},
    {"verify",
     "check the channel as the installer reads it; fails on an expired list",
     {kOut, kChannel, kSevenZip,
      {"key", OptionKind::kText, "PUBLIC.pem", "the public key the installer carries; the signatures must be its"}}},
    {"renew",
     "sign the live list again with a later expiry (same stamp, same files)",
     {kOut, kChannel, {kExpires.name, kExpires.kind, kExpires.value, kExpires.help, 1, kMaxExpiresDays, true},
      {kSign.name, kSign.kind, kSign.value, kSign.help, 0, 0, true}, kPassFile}},
    {"prune",
     "remove old releases: their volumes, indexes and the objects no kept release names",
     {kOut, kChannel, {"keep", OptionKind::kNumber, "N", "the newest N releases stay (and the live one)", 1, kMaxKeep, true},
      {"dry-run", OptionKind::kFlag, "", "print what would be removed, remove nothing"}}},
    {"keygen",
     "make the channel's key pair: FILE (private, mode 0600) and FILE's .pub.pem beside it",
     {{"out", OptionKind::kText, "FILE", "the private key file (never overwritten)", 0, 0, true},
      {"pass-file", OptionKind::kText, "FILE", "encrypt the private key with this passphrase (its first line)"}}},
};

// The text goes through %s, so a percent sign in a path or message is printed as it is. A newline
// is added only where the text lacks one, and empty text prints nothing, not even a blank line.
void Print(const std::string& text, FILE* to) {
  if (!text.empty()) std::fprintf(to, "%s%s", text.c_str(), text.back() == '\n' ? "" : "\n");
}

// FILE.pem -> FILE.pub.pem; any other name gets ".pub.pem" added.
std::string PublicKeyPath(const std::string& privatePath) {
  const std::string suffix = ".pem";
  // The name must be longer than the suffix: "keys/r.pem" gives "keys/r.pub.pem" and "r.key" gives
  // "r.key.pub.pem", while a file called just ".pem" keeps its whole name and gives
  // ".pem.pub.pem".
  const bool pem = privatePath.size() > suffix.size() &&
                   privatePath.compare(privatePath.size() - suffix.size(), suffix.size(), suffix) == 0;
  return (pem ? privatePath.substr(0, privatePath.size() - suffix.size()) : privatePath) + ".pub.pem";
}

int Build(const ParsedOptions& o) {
  BuildOptions b;
  b.sourceFolder = o.Text("source");
  b.outFolder = o.Text("out");
  b.rulesFile = o.Text("rules");
  b.time = o.Text("time");
  b.expiresDays = static_cast<int>(o.Number("expires-days", 0));
  b.channel = o.Text("channel", "r");
  b.installer = o.Text("installer");
  // Passing the field's own initial value as the fallback keeps the default in BuildOptions when
  // the option is absent; level, 7z and patch-from-releases work the same way.
  b.volumeSize = o.Text("volume-size", b.volumeSize);
  b.level = static_cast<int>(o.Number("level", b.level));
  b.sevenZip = o.Text("7z", b.sevenZip);
  b.signingKey = o.Text("sign");
  b.passFile = o.Text("pass-file");
  b.newKey = o.Has("new-key");
  b.files = !o.Has("no-files");
  // 0 stands for the automatic choice the help describes, so leaving the option out and giving
  // --jobs 0 are the same.
  b.jobs = static_cast<int>(o.Number("jobs", 0));
  b.patchFromReleases = static_cast<int>(o.Number("patch-from-releases", b.patchFromReleases));
  // The table knows this option only as text, so its form is checked here, before BuildServerTree
  // starts, and a bad value exits with 2 like any other usage error.
  if (!IsVolumeSize(b.volumeSize)) {
    std::fprintf(stderr, "zir-publish: --volume-size %s is not digits followed by b, k, m or g\n",
                 b.volumeSize.c_str());
    return kExitUsage;
  }
  BuildReport report;
  std::string message;
  const bool ok = BuildServerTree(b, &report, &message);
  // Printed on success too, since a finished build may still have something to say; stderr keeps
  // it apart from the release report on stdout.
  Print(message, stderr);
  if (!ok) return kExitFailed;
  std::printf("published release %s to %s/%s\n", report.stamp.c_str(), b.outFolder.c_str(), b.channel.c_str());
  if (!b.signingKey.empty()) std::printf("signed with %s\n", b.signingKey.c_str());
  std::printf("%s", DescribeRelease(b.outFolder, b.channel, report).c_str());
  return 0;
}

int Verify(const ParsedOptions& o) {
  const std::string out = o.Text("out"), channel = o.Text("channel", "r");
  CheckReport report = CheckServerTree(out, channel, o.Text("7z", "7zz"), o.Text("key"));
  std::string summary, warning;
  // CheckExpiry adds to the same problem list, so it has to run before the loop that prints it.
  // Its result counts separately: a list that is not fresh fails the command even when no problem
  // was recorded.
  const bool fresh = CheckExpiry(out, channel, &summary, &warning, &report.problems);
  for (const std::string& problem : report.problems) std::printf("FAIL %s\n", problem.c_str());
  if (!warning.empty()) std::printf("WARNING %s\n", warning.c_str());
  if (!report.problems.empty() || !fresh) return kExitFailed;
  // Optional parts bring their own leading comma: 3 volumes, 120 entries and nothing else checked
  // print "ok: 3 volumes, 120 manifest entries, no file store". The temporary strings behind
  // c_str() live until printf returns.
  std::printf("ok: %d volumes, %d manifest entries%s%s%s%s\n", report.volumes, report.entries,
              report.objects ? (", " + std::to_string(report.objects) + " store objects").c_str() : ", no file store",
              report.patches + report.patchesUnapplied
                  ? (", " + std::to_string(report.patches + report.patchesUnapplied) + " patches").c_str()
                  : "",
              report.installerChecked ? ", installer digest matches" : "",
              report.signaturesChecked ? ", signatures valid" : "");
  std::printf("%s", summary.c_str());
  return 0;
}

int Renew(const ParsedOptions& o) {
  RenewOptions r;
  r.outFolder = o.Text("out");
  r.channel = o.Text("channel", "r");
  // The table requires this option with a lowest value of 1, so the fallback 0 is not a way to ask
  // for a list that never expires.
  r.expiresDays = static_cast<int>(o.Number("expires-days", 0));
  r.signingKey = o.Text("sign");
  r.passFile = o.Text("pass-file");
  std::string message;
  const bool ok = RenewList(r, &message);
  // On success the message is the command's result and belongs on stdout; on failure it is an
  // error.
  Print(message, ok ? stdout : stderr);
  return ok ? 0 : kExitFailed;
}

int Prune(const ParsedOptions& o) {
  PruneReport report;
  std::string error;
  const bool dryRun = o.Has("dry-run");
  const bool ok = PruneChannel(o.Text("out"), o.Text("channel", "r"), static_cast<int>(o.Number("keep", 0)), dryRun,
                               &report, &error);
  // Listed before the result is looked at, so a prune that fails partway still shows the removals
  // its report holds.
  for (const auto& [path, bytes] : report.removed)
    std::printf("%s %s (%s)\n", dryRun ? "would remove" : "removed", path.c_str(), ByteText(bytes).c_str());
  if (!ok) {
    Print(error, stderr);
    return kExitFailed;
  }
  std::string kept;
  for (const std::string& stamp : report.releasesKept) kept += " " + stamp;
  // Each stamp in kept carries its own leading space, hence no space after the colon. The byte
  // total also covers patches, which this line does not count.
  std::printf("kept releases:%s; %d objects kept; %s %d objects, %d releases (%s)\n", kept.c_str(),
              report.objectsKept, dryRun ? "would remove" : "removed", report.objectsRemoved,
              report.releasesRemoved, ByteText(report.bytesRemoved).c_str());
  return 0;
}

int Keygen(const ParsedOptions& o) {
  const std::string privatePath = o.Text("out"), publicPath = PublicKeyPath(privatePath);
  std::string passphrase, error;
  // Without --pass-file the passphrase stays empty, and the closing message reports the key as not
  // encrypted.
  if (o.Has("pass-file") && !ReadPassphrase(o.Text("pass-file"), &passphrase, &error)) {
    Print(error, stderr);
    return kExitFailed;
  }
  if (!GenerateKeyPair(privatePath, publicPath, passphrase, &error)) {
    Print(error, stderr);
    return kExitFailed;
  }
  // The public key is read back from its file to show the fingerprint. Both keys exist by now, so
  // a failed load only leaves that line out.
  SigningKeyPtr key = LoadVerifyingKey(publicPath, &error);
  std::printf("private key %s (mode 0600%s): keep it on the publishing machine only\n", privatePath.c_str(),
              passphrase.empty() ? ", not encrypted" : ", encrypted");
  std::printf("public key %s: build the installer with -DZIR_PUBLISHER_KEY=%s\n", publicPath.c_str(),
              publicPath.c_str());
  if (key) std::printf("fingerprint %s\n", KeyFingerprint(*key).c_str());
  return 0;
}

}  // namespace
}  // namespace zir::publish

int main(int argc, char** argv) {
  using namespace zir::publish;
  std::vector<std::string> args(argv + 1, argv + argc);
  // Looked for in every argument before parsing, so "build --help" works without the options build
  // requires.
  for (const std::string& a : args) {
    if (a == "--help" || a == "-h" || a == "help") {
      std::printf("%s", HelpText(kCommands).c_str());
      return 0;
    }
    if (a == "--version") {
      std::printf("zir-publish %s\n", ZIR_PUBLISH_VERSION);
      return 0;
    }
  }
  // Must come before anything that could start a thread, because only threads created afterwards
  // inherit the blocked signals.
  WatchInterruptions();
  ParsedOptions parsed;
  std::string problem;
  const CommandSpec* command = ParseCommandLine(kCommands, args, &parsed, &problem);
  // A null command means the line was refused; problem then holds the reason, and the usage text
  // is chosen by whatever command name was parsed.
  if (!command) {
    std::fprintf(stderr, "zir-publish: %s\n%s", problem.c_str(), UsageText(kCommands, parsed.command).c_str());
    return kExitUsage;
  }
  const std::string& name = command->name;
  if (name == "build") return Build(parsed);
  if (name == "verify") return Verify(parsed);
  if (name == "renew") return Renew(parsed);
  if (name == "prune") return Prune(parsed);
  // Reached by elimination: keygen is the only table entry not tested above. A command added to
  // the table without a branch here would run as keygen.
  return Keygen(parsed);
}
