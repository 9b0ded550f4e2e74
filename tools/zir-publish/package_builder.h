// Building the download server's tree from a platform folder:
//
//   <out>/<channel>/setup.update               the package list
//   <out>/<channel>/<time>_setup.7z.001 ...    the package's 7z volumes
//   <out>/<channel>/ZIRadazev.exe, .update     with an installer given
//   <out>/<channel>/setup.update.sig,          with a signing key given: the
//                   ZIRadazev.update.sig       lists' signatures (publish_signature.h)
//   <out>/<channel>/files/<sha256>[.xz]        the per-file store (file_store.h)
//   <out>/<channel>/<time>.files               the release's file index (file_index.h)
//   <out>/<channel>/patches/<old>-<new>.zst    the store's patches (patch_store.h)
//
// The list names each volume with its size, MD5 and SHA-256; installers
// that know only "md5" ignore "sha256". With the store, the list's "files"
// key names the file index: {"name":"<time>.files","size":N,"sha256":"..."}.
//
// The package holds "md5.update" (the file manifest) and every file of the
// platform stored at its root under md5 + extension.
//
// A build is all or nothing: it holds the channel's lock (channel.h) from
// before it reads the channel to its end, writes everything under a
// staging folder or temporary names, flushed, and puts the signed list in
// place last, by rename, once everything it names is in place and checked.
// A build that fails or is refused leaves the channel as it was and removes
// what it wrote; a killed one leaves only temporary names, which the next
// build or prune removes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zir::publish {

struct BuildOptions {
  std::string sourceFolder;   // the platform as it is to be installed
  std::string rulesFile;      // optional
  std::string outFolder;
  std::string channel = "r";
  std::string time;           // package stamp; empty: the clock's Unix milliseconds (channel.h)
  // Days from now after which installers refuse the list ("expires" in it,
  // Unix milliseconds); 0: the list never expires.
  int expiresDays = 0;
  std::string installer;      // optional: ZIRadazev.exe to publish
  std::string volumeSize = "8m";  // 7-Zip's -v size
  int level = 5;              // 7-Zip's -mx level
  std::string sevenZip = "7zz";
  std::string signingKey;     // optional: PEM EC P-256 private key that signs the lists
  std::string passFile;       // optional: the key's passphrase (publish_signature.h)
  bool newKey = false;        // the key may differ from the one the channel was signed with
  bool files = true;          // the per-file store and the release's file index
  int jobs = 0;               // files encoded at once; 0: one per processor, at most kMaxJobs
  // Patches against the contents of this many earlier releases (0: none).
  int patchFromReleases = 3;
};

constexpr int kMaxJobs = 8;

struct BuildReport {
  std::string stamp;
  std::string expires;  // Unix ms; empty: never
  std::string previous;  // the release that was live before, empty: none
  int files = 0, folders = 0, volumes = 0;
  uint64_t packageBytes = 0;
  // The store: the release's distinct contents, those this build added, and
  // the bytes of the release's objects and of the added ones.
  int objects = 0, objectsWritten = 0;
  uint64_t objectBytes = 0, objectBytesWritten = 0;
  // The patches this release's index names, and those this build made.
  int patches = 0, patchesWritten = 0;
  uint64_t patchBytes = 0, patchBytesWritten = 0;
};

// False with `error` set when anything fails or is refused; `error` also
// gathers warnings ("warning: ..." lines) when the build succeeds.
bool BuildServerTree(const BuildOptions& options, BuildReport* report, std::string* error);

// Runs a program with arguments in `workingFolder`; true when it exits
// with 0. Its output is discarded when `quiet` (the last lines it wrote
// then go to `output` when given), else it goes to this program's.
bool RunProgram(const std::string& workingFolder, const std::vector<std::string>& argv, bool quiet = true,
                std::string* output = nullptr);

// A relative "/"-separated UTF-8 path is publishable when every component is
// a plain name (no ".", "..", ":", "\" or control characters) and the whole
// path survives the trip to GBK and back.
bool IsPublishablePath(const std::string& relativeUtf8);

}  // namespace zir::publish
