// zir-publish: the publisher's command line.
//
//   zir-publish build --source DIR --out DIR [--rules FILE] [--time STAMP] [--expires-days N]
//                     [--volume-size 8m] [--level 5] [--channel r]
//                     [--installer ZIRadazev.exe] [--7z 7zz] [--sign KEY.pem]
//                     [--no-files] [--jobs N] [--patch-from-releases K]
//   zir-publish verify --out DIR [--channel r] [--7z 7zz] [--key PUBLIC.pem]
//   zir-publish prune --out DIR --keep N [--channel r]
//
// --sign: the publisher's EC P-256 private key (PEM); setup.update.sig and
// ZIRadazev.update.sig are written beside the lists. Keep it off the
// download server. --key: the public key the installer carries (PEM or the
// raw 65-byte point); verify then requires both signatures to be valid.
// --expires-days: installers refuse the list that many days from now
// (default: never); republish before then.
// --no-files: no per-file store and no file index for this release.
// --patch-from-releases: the store's patches are made against the contents
// of this many earlier releases (default 3; 0: no patches).
// prune: removes the store's objects and patches that none of the newest N
// releases' file indexes (nor the current list's) names.
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

#include "file_store.h"
#include "package_builder.h"
#include "server_check.h"

static int Usage() {
  std::fprintf(stderr,
               "usage: zir-publish build --source DIR --out DIR [--rules FILE] [--time STAMP] [--expires-days N]\n"
               "                         [--volume-size SIZE] [--level N] [--channel r] [--installer FILE] [--7z 7zz]\n"
               "                         [--sign PRIVATE_KEY.pem] [--no-files] [--jobs N] [--patch-from-releases K]\n"
               "       zir-publish verify --out DIR [--channel r] [--7z 7zz] [--key PUBLIC_KEY]\n"
               "       zir-publish prune --out DIR --keep N [--channel r]\n");
  return 2;
}

int main(int argc, char** argv) {
  if (argc < 2) return Usage();
  const std::string command = argv[1];
  std::map<std::string, std::string> opts;
  bool noFiles = false;
  for (int i = 2; i < argc; ++i) {
    std::string key = argv[i];
    if (key == "--no-files") {
      noFiles = true;
      continue;
    }
    if (key.rfind("--", 0) != 0 || i + 1 >= argc) return Usage();
    opts[key.substr(2)] = argv[++i];
  }
  auto get = [&](const char* key, const std::string& fallback = std::string()) {
    auto it = opts.find(key);
    return it == opts.end() ? fallback : it->second;
  };

  if (command == "build") {
    zir::publish::BuildOptions o;
    o.sourceFolder = get("source");
    o.outFolder = get("out");
    if (o.sourceFolder.empty() || o.outFolder.empty()) return Usage();
    o.rulesFile = get("rules");
    o.time = get("time");
    o.expiresDays = std::atoi(get("expires-days", "0").c_str());
    o.channel = get("channel", "r");
    o.installer = get("installer");
    o.volumeSize = get("volume-size", o.volumeSize);
    o.level = std::atoi(get("level", std::to_string(o.level)).c_str());
    o.sevenZip = get("7z", o.sevenZip);
    o.signingKey = get("sign");
    o.files = !noFiles;
    o.jobs = std::atoi(get("jobs", "0").c_str());
    o.patchFromReleases = std::atoi(get("patch-from-releases", std::to_string(o.patchFromReleases)).c_str());
    zir::publish::BuildReport report;
    std::string message;
    bool ok = zir::publish::BuildServerTree(o, &report, &message);
    if (!message.empty()) std::fprintf(stderr, "%s%s", message.c_str(), message.back() == '\n' ? "" : "\n");
    if (!ok) return 1;
    if (!o.signingKey.empty()) std::printf("signed the lists with %s\n", o.signingKey.c_str());
    std::printf("published %d files, %d folders in %d volumes (%llu bytes) to %s/%s\n", report.files, report.folders,
                report.volumes, static_cast<unsigned long long>(report.packageBytes), o.outFolder.c_str(),
                o.channel.c_str());
    if (o.files)
      std::printf("store: %d objects (%llu bytes), %d new (%llu bytes)\n", report.objects,
                  static_cast<unsigned long long>(report.objectBytes), report.objectsWritten,
                  static_cast<unsigned long long>(report.objectBytesWritten));
    if (o.files && report.patches)
      std::printf("patches: %d (%llu bytes), %d new (%llu bytes)\n", report.patches,
                  static_cast<unsigned long long>(report.patchBytes), report.patchesWritten,
                  static_cast<unsigned long long>(report.patchBytesWritten));
    return 0;
  }
  if (command == "prune") {
    const std::string out = get("out"), keep = get("keep");
    if (out.empty() || keep.empty()) return Usage();
    zir::publish::PruneReport report;
    std::string error;
    if (!zir::publish::PruneStore(out, get("channel", "r"), std::atoi(keep.c_str()), &report, &error)) {
      std::fprintf(stderr, "%s\n", error.c_str());
      return 1;
    }
    std::string kept;
    for (const std::string& stamp : report.releasesKept) kept += " " + stamp;
    std::printf("kept releases:%s; %d objects kept, %d removed (%llu bytes)\n", kept.c_str(), report.objectsKept,
                report.objectsRemoved, static_cast<unsigned long long>(report.bytesRemoved));
    if (report.patchesKept || report.patchesRemoved)
      std::printf("patches: %d kept, %d removed\n", report.patchesKept, report.patchesRemoved);
    return 0;
  }
  if (command == "verify") {
    std::string out = get("out");
    if (out.empty()) return Usage();
    zir::publish::CheckReport report =
        zir::publish::CheckServerTree(out, get("channel", "r"), get("7z", "7zz"), get("key"));
    for (const std::string& problem : report.problems) std::printf("FAIL %s\n", problem.c_str());
    if (!report.problems.empty()) return 1;
    std::printf("ok: %d volumes, %d manifest entries%s%s%s%s\n", report.volumes, report.entries,
                report.objects ? (", " + std::to_string(report.objects) + " store objects").c_str() : ", no file store",
                report.patches ? (", " + std::to_string(report.patches) + " patches").c_str() : "",
                report.installerChecked ? ", installer digest matches" : "",
                report.signaturesChecked ? ", signatures valid" : "");
    return 0;
  }
  return Usage();
}
