#include "package_builder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <atomic>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <thread>

#include "channel.h"
#include "file_store.h"
#include "formats/file_index.h"
#include "formats/file_manifest.h"
#include "formats/installer_release.h"
#include "formats/package_list.h"
#include "formats/release_stamp.h"
#include "patch_store.h"
#include "install_names.h"
#include "interruption.h"
#include "progress_line.h"
#include "publish_digest.h"
#include "publish_files.h"
#include "publish_rules.h"
#include "publish_signature.h"
#include "release_names.h"
#include "text.h"

namespace fs = std::filesystem;

namespace zir::publish {

// The names the installer looks for (base/install_names.h).
constexpr const char* kManifestName = names::kManifest;
constexpr const char* kListName = names::kPackageList;
constexpr const char* kInstallerName = names::kInstallerName;
constexpr const char* kInstallerDigestName = names::kInstallerDigest;
constexpr const char* kInstallerReleaseName = names::kInstallerRelease;
// Folder entries carry no content; they are stored as one empty file of this
// name with an empty md5, so an existing folder (which has no digest) counts
// as unchanged on the next installation.
constexpr char kFolderStoredExtension[] = ".dir";
constexpr size_t kIdentifierDigits = 16;
// The package's LZMA2 is cut into independent blocks of 96 MiB (each starts
// with a fresh dictionary), whatever the number of processors the publisher
// has, in one solid folder however small the level's dictionary (7-Zip cuts
// a new folder every 128 dictionaries: 32 MiB at level 1, each one block
// then). A 1 GiB release holds 11 blocks, which the installer's archiver
// decodes side by side once the download is ahead of it, each helper thread
// holding one whole block (two fit its 192 MiB budget). 7-Zip would
// otherwise cut 4 x the dictionary (128 MiB at level 5) on a machine with
// several processors, and one unbroken stream on a single processor. On
// tests/bench/blocks' corpus of Windows programs and libraries it packs 1.5%
// larger than 7-Zip's own blocks (64 MiB: 3.0%).
constexpr const char* kPackageBlocks[] = {"-m0=LZMA2:c=96m", "-ms=64g"};

struct SourceItem {
  std::string relative;  // UTF-8, "/"-separated
  bool folder = false;
  std::string md5, ex;
  std::string sha256;
  uint64_t size = 0;
  std::string id;  // the manifest member's name
};

static std::string ExpiryMs(int days);
static bool IsStampText(const std::string& text);
static std::string RefusedNames(const std::set<std::string>& folders, const std::map<std::string, std::string>& files);
static std::string Backslashed(const std::string& relative);
static std::string ExtensionOf(const std::string& relative);
static bool LinkOrCopy(const fs::path& from, const fs::path& to);
static std::string RefusedNames(const std::set<std::string>& folders, const std::map<std::string, std::string>& files);
static ManifestEntry EntryOf(const SourceItem& item, const EntryKeys& keys);
static bool StageList(const fs::path& staged, const std::string& bytes, const SigningKey* key, std::string* error);
static bool DescribeInstaller(const std::string& path, const SigningKey* key, InstallerRelease* release,
                              std::string* error);

namespace {
// One build between its steps: what it was given, what it found live, and
// what it has written so far (removed again unless the build completes).
struct BuildRun {
  explicit BuildRun(const BuildOptions& o) : options(o) {}
  ~BuildRun();
  const BuildOptions& options;
  fs::path channelDir, storeDir, staging;
  SigningKeyPtr key;
  RuleSet rules;
  bool hasInstaller = false;
  InstallerRelease installer;
  LiveChannel live;
  bool recordKey = false;
  std::string stamp;
  std::vector<SourceItem> items;
  std::map<std::string, std::string> realPathOf;  // relative (as written) -> source path
  std::vector<fs::path> volumes;                  // staged, in suffix order
  std::vector<fs::path> addedObjects;             // objects this build put into the store
  bool committed = false;
  Placement releaseFiles, liveFiles;
};
}  // namespace

static bool LoadInputs(BuildRun& run, std::string* error);
static bool OpenChannel(BuildRun& run, std::string* error);
static bool ReadSource(BuildRun& run, std::string* error);
static bool StagePackage(BuildRun& run, BuildReport* report, std::string* error);
static bool PackVolumes(BuildRun& run, std::string* error);
static bool ListVolumes(const BuildRun& run, PackageList* list, uint64_t* total, std::string* error);
static bool PublishStore(BuildRun& run, ListedFileIndex* listed, BuildReport* report, std::string* error);
static bool StageInstaller(BuildRun& run, std::string* error);
static bool CheckPlaced(const BuildRun& run, const PackageList& list, std::string* error);
static bool Stopped(std::string* error);
static bool RunBuild(BuildRun& run, BuildReport* report, std::string* error);

BuildRun::~BuildRun() {
  std::error_code ec;
  if (!committed) {
    releaseFiles.Revert();
    for (const fs::path& object : addedObjects) fs::remove(object, ec);
  }
  if (!staging.empty()) fs::remove_all(staging, ec);
}

// "expires" (Unix ms) `days` from now; empty for 0 days.
static std::string ExpiryMs(int days) {
  if (days <= 0) return {};
  constexpr long long kMsPerDay = 24LL * 60 * 60 * 1000;
  return std::to_string(static_cast<long long>(std::time(nullptr)) * 1000 + days * kMsPerDay);
}

static bool IsStampText(const std::string& text) {
  if (text.empty()) return false;
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '_';
  });
}

static std::string Backslashed(const std::string& relative) {
  std::string out = relative;
  std::replace(out.begin(), out.end(), '/', '\\');
  return out;
}

// The extension as the installer's shell function finds it: from the last
// dot of the last component, dot included; none for a leading-dot-only name.
static std::string ExtensionOf(const std::string& relative) {
  std::string name = relative.substr(relative.find_last_of('/') + 1);
  size_t dot = name.find_last_of('.');
  if (dot == std::string::npos || name.find(' ', dot) != std::string::npos) return std::string();
  return name.substr(dot);
}

bool IsPublishablePath(const std::string& relativeUtf8) { return ReleaseNameProblems({relativeUtf8}).empty(); }

// Every name of the release the installer would refuse, each with its
// reason, in one message; empty when there is none.
static std::string RefusedNames(const std::set<std::string>& folders, const std::map<std::string, std::string>& files) {
  std::vector<std::string> paths(folders.begin(), folders.end());
  for (const auto& [relative, real] : files) paths.push_back(relative);
  std::string refused;
  for (const NameProblem& p : ReleaseNameProblems(paths)) refused += "\n  " + p.path + ": " + p.reason;
  if (refused.empty()) return refused;
  return "the release holds names the installer cannot write on Windows (nothing was written):" + refused;
}

static bool LinkOrCopy(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  if (fs::exists(to, ec)) return true;  // the same content is stored once
  fs::create_hard_link(from, to, ec);
  if (!ec) return true;
  return fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
}

bool RunProgram(const std::string& workingFolder, const std::vector<std::string>& argv, bool quiet,
                std::string* output) {
  int pipeFds[2] = {-1, -1};
  if (quiet && output && pipe2(pipeFds, O_CLOEXEC) != 0) return false;
  pid_t pid = fork();
  if (pid < 0) return false;
  if (pid == 0) {
    ReleaseSignalsInChild();
    if (!workingFolder.empty() && chdir(workingFolder.c_str()) != 0) _exit(127);
    if (quiet) {
      int sink = pipeFds[1] >= 0 ? pipeFds[1] : open("/dev/null", O_WRONLY);
      if (sink >= 0) {
        dup2(sink, 1);
        dup2(sink, 2);
      }
    }
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  SetRunningChild(pid);
  if (pipeFds[1] >= 0) {
    close(pipeFds[1]);
    // The tail only: what a failing 7-Zip says last is its reason.
    constexpr size_t kKeptOutput = 4096;
    char buffer[4096];
    ssize_t n;
    while ((n = read(pipeFds[0], buffer, sizeof buffer)) != 0) {
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) break;
      output->append(buffer, static_cast<size_t>(n));
      if (output->size() > 2 * kKeptOutput) output->erase(0, output->size() - kKeptOutput);
    }
    close(pipeFds[0]);
  }
  int status = 0;
  pid_t waited;
  while ((waited = waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
  }
  SetRunningChild(0);
  return waited == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

static ManifestEntry EntryOf(const SourceItem& item, const EntryKeys& keys) {
  ManifestEntry e;
  static_cast<ManifestKeys&>(e) = keys;
  e.key = e.id = item.id;
  e.md5 = item.md5;
  e.path = Backslashed(item.relative);
  e.ex = item.ex;
  e.type = item.folder ? "d" : "f";
  return e;
}

// Writes one list and, with a key, its signature beside it, both under
// the staging names given (the list's name + ".sig" for the signature).
static bool StageList(const fs::path& staged, const std::string& bytes, const SigningKey* key, std::string* error) {
  if (!WriteNewFile(staged, bytes, error)) return false;
  return !key || SignFile(*key, staged.string(), error);
}

// The release record of the installer file at `path`: its digests, size
// and the build time it carries. An installer without that record is
// refused (the self-update could not tell it from an older build), and so
// is one that does not carry the key the lists are signed with (it would
// refuse them), or carries a key while the lists go unsigned.
static bool DescribeInstaller(const std::string& path, const SigningKey* key, InstallerRelease* release,
                              std::string* error) {
  std::string bytes, why;
  if (!ReadWholeFile(path, &bytes, &why)) {
    *error = "installer: " + why;
    return false;
  }
  if (bytes.empty()) why = "empty";
  else if (bytes.size() > kMaxInstallerBytes) why = "larger than an installer can be";
  else if (!FindBuildTime(bytes, &release->builtAt, &why)) why += " (not an installer of this source tree?)";
  else if (key && KeyCarriedBy(bytes, *key) != CarriedKey::kSame)
    why = KeyCarriedBy(bytes, *key) == CarriedKey::kNone
              ? "carries no publisher key: it would take the lists unchecked; build it with -DZIR_PUBLISHER_KEY"
              : "carries another publisher key than --sign's: it would refuse every list this build signs";
  else if (!key && bytes.find(std::string("ECS1\x20\0\0\0", 8)) != std::string::npos)
    why = "carries a publisher key: it refuses unsigned lists; give its key with --sign";
  if (!why.empty()) {
    *error = "installer " + path + ": " + why;
    return false;
  }
  release->md5 = Md5HexOfBytes(bytes);
  release->sha256 = Sha256HexOfBytes(bytes);
  release->size = bytes.size();
  return true;
}

// What a build needs before it touches the channel: the key, the rules and
// the installer, each refused here with its reason.
static bool LoadInputs(BuildRun& run, std::string* error) {
  const BuildOptions& o = run.options;
  std::error_code ec;
  if (!fs::is_directory(o.sourceFolder, ec)) {
    *error = "source folder not found: " + o.sourceFolder;
    return false;
  }
  if (!IsStampText(o.channel)) {
    *error = "channel must be letters, digits, '-' or '_'";
    return false;
  }
  if (o.expiresDays < 0) {
    *error = "expires-days must be 0 (never) or more";
    return false;
  }
  if (!o.signingKey.empty() && !(run.key = LoadSigningKey(o.signingKey, error, o.passFile))) return false;
  if (!o.rulesFile.empty()) {
    std::string text;
    if (!ReadWholeFile(o.rulesFile, &text, error)) {
      *error = "rules file not readable: " + *error;
      return false;
    }
    auto parsed = ParseRules(text, error);
    if (!parsed) return false;
    run.rules = std::move(*parsed);
  }
  run.hasInstaller = !o.installer.empty();
  return !run.hasInstaller || DescribeInstaller(o.installer, run.key.get(), &run.installer, error);
}

// Takes the channel's lock, clears what killed builds left, reads what is
// live and decides the stamp and the key against it; then makes the
// staging folder and checks the store can be written.
static bool OpenChannel(BuildRun& run, std::string* error) {
  const BuildOptions& o = run.options;
  if (!ReadLiveChannel(run.channelDir, &run.live, error)) return false;
  if (!CheckChannelKey(run.live, run.key.get(), o.newKey, o.signingKey, &run.recordKey, error)) return false;
  if (!NextStamp(run.live, o.time, NowMs(), &run.stamp, error)) return false;
  const fs::path staging = run.channelDir / (kStagingPrefix + std::to_string(getpid()));
  if (mkdir(staging.c_str(), 0755) != 0) {
    *error = SystemFailure("cannot create the staging folder", staging);
    return false;
  }
  run.staging = staging;
  for (const char* sub : {"package", "volumes", "put", "aside"})
    if (mkdir((staging / sub).c_str(), 0755) != 0) {
      *error = SystemFailure("cannot create", staging / sub);
      return false;
    }
  if (!o.files) return true;
  std::error_code ec;
  if (!fs::is_directory(run.storeDir, ec) && mkdir(run.storeDir.c_str(), 0755) != 0) {
    *error = SystemFailure("cannot create the store", run.storeDir);
    return false;
  }
  const fs::path probe = run.storeDir / (".tmp-probe-" + std::to_string(getpid()));
  if (!WriteNewFile(probe, "", error)) return false;
  fs::remove(probe, ec);
  return true;
}

// The platform's files and empty folders, in path order, each file hashed
// (with a progress line: this is the long read of a build).
static bool ReadSource(BuildRun& run, std::string* error) {
  std::error_code ec;
  const fs::path source = run.options.sourceFolder;
  std::set<std::string> folderPaths(run.rules.folders.begin(), run.rules.folders.end());
  uint64_t totalBytes = 0;
  for (auto it = fs::recursive_directory_iterator(source, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    const std::string relative = fs::relative(it->path(), source, ec).generic_string();
    if (it->is_directory(ec)) {
      if (fs::is_empty(it->path(), ec)) folderPaths.insert(relative);
      continue;
    }
    if (!it->is_regular_file(ec)) continue;
    run.realPathOf[relative] = it->path().string();
    totalBytes += it->file_size(ec);
  }
  if (ec) {
    *error = "cannot walk the source folder " + source.string() + ": " + ec.message();
    return false;
  }
  if (run.realPathOf.empty()) {
    *error = "the source folder holds no file";
    return false;
  }
  // A release the cafés cannot install is refused whole, with every name
  // at fault, before the channel is touched.
  if (const std::string refused = RefusedNames(folderPaths, run.realPathOf); !refused.empty()) {
    *error = refused;
    return false;
  }
  for (const std::string& folder : folderPaths) run.items.push_back({folder, true, "", kFolderStoredExtension, "", 0, ""});
  ProgressLine progress("hashing", totalBytes, run.realPathOf.size());
  for (const auto& [relative, real] : run.realPathOf) {
    if (Interrupted()) return false;
    std::string md5, sha256;
    if (!DigestsOfFile(real, &md5, &sha256, &progress.bytes)) {
      *error = SystemFailure("cannot read", real);
      return false;
    }
    ++progress.items;
    run.items.push_back({relative, false, md5, ExtensionOf(relative), sha256, fs::file_size(real, ec), ""});
  }
  return true;
}

// The package's content in staging: the manifest plus every stored name.
static bool StagePackage(BuildRun& run, BuildReport* report, std::string* error) {
  const fs::path package = run.staging / "package";
  std::vector<ManifestEntry> manifest;
  std::set<std::string> ids;
  std::vector<std::string> allPaths;
  for (SourceItem& item : run.items) {
    std::string lowered = item.relative;
    for (char& c : lowered)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    std::string id = (item.folder ? "d" : "f") + Md5HexOfBytes(lowered).substr(0, kIdentifierDigits);
    while (!ids.insert(id).second) id += "x";
    item.id = id;
    const fs::path stored = package / (item.md5 + item.ex);
    std::error_code ec;
    const bool placed = item.folder ? (fs::exists(stored, ec) || WriteNewFile(stored, "", error))
                                    : LinkOrCopy(run.realPathOf[item.relative], stored);
    if (!placed) {
      if (!item.folder) *error = SystemFailure("cannot stage " + item.relative + " as", stored);
      return false;
    }
    manifest.push_back(EntryOf(item, run.rules.KeysFor(item.relative)));
    allPaths.push_back(item.relative);
    (item.folder ? report->folders : report->files)++;
  }
  for (const std::string& unused : run.rules.UnusedPatterns(allPaths))
    *error += "warning: rule matches nothing: " + unused + "\n";
  std::string why;
  if (!WriteNewFile(package / kManifestName, Utf8ToLocal(FormatManifest(manifest)), &why)) {
    *error = why;
    return false;
  }
  return true;
}

// Packs the staged package into numbered volumes in staging, each flushed.
static bool PackVolumes(BuildRun& run, std::string* error) {
  const std::string base = run.stamp + "_setup.7z";
  const fs::path folder = run.staging / "volumes";
  const fs::path archive = fs::absolute(folder / base);
  std::string output;
  std::vector<std::string> argv = {run.options.sevenZip, "a", "-t7z", "-bd", "-y",
                                   "-mx=" + std::to_string(run.options.level), "-v" + run.options.volumeSize,
                                   archive.string(), "."};
  if (run.options.level > 0)  // after -mx; level 0 stores
    argv.insert(argv.begin() + 6, std::begin(kPackageBlocks), std::end(kPackageBlocks));
  // On a terminal 7-Zip shows its own progress; otherwise its reason is kept.
  const bool terminal = isatty(STDERR_FILENO);
  if (terminal) argv.insert(argv.begin() + 2, {"-bso0", "-bsp2"});
  if (!RunProgram((run.staging / "package").string(), argv, !terminal, &output)) {
    std::string said = output;
    while (!said.empty() && (said.back() == '\n' || said.back() == '\r' || said.back() == ' ')) said.pop_back();
    const size_t from = said.rfind("ERROR");
    said = from == std::string::npos ? said.substr(said.size() > 300 ? said.size() - 300 : 0) : said.substr(from);
    struct statvfs space {};
    const std::string room = statvfs(folder.c_str(), &space) == 0
                                 ? "; " + ByteText(uint64_t(space.f_bavail) * space.f_frsize) + " free there"
                                 : "";
    *error = "7-Zip could not pack the package into " + archive.string() + ".*" + room +
             (said.empty() ? "" : ": " + said);
    return false;
  }
  std::error_code ec;
  for (auto& entry : fs::directory_iterator(folder, ec))
    if (entry.path().filename().string().rfind(base + ".", 0) == 0) run.volumes.push_back(entry.path());
  std::sort(run.volumes.begin(), run.volumes.end());
  if (run.volumes.empty()) {
    *error = "7-Zip wrote no volume into " + folder.string();
    return false;
  }
  for (const fs::path& volume : run.volumes)
    if (!FlushPath(volume, error)) return false;
  return true;
}

// The list's volumes: every staged volume with its size and digests.
static bool ListVolumes(const BuildRun& run, PackageList* list, uint64_t* total, std::string* error) {
  const std::string base = run.stamp + "_setup.7z";
  std::error_code ec;
  *total = 0;
  for (const fs::path& volume : run.volumes) {
    const uint64_t size = fs::file_size(volume, ec);
    *total += size;
    std::string md5, sha256;  // one read for both
    if (!DigestsOfFile(volume.string(), &md5, &sha256)) {
      *error = SystemFailure("cannot read", volume);
      return false;
    }
    list->volumes.push_back({volume.filename().string().substr(base.size() + 1), md5, sha256,
                             static_cast<int64_t>(size)});
  }
  return true;
}

// Puts every distinct content into the store (several at once: encoding is
// the slow part of a build), then stages the release's file index and
// gives the list's "files" member that names it. The manifest goes in as
// one more object, so an installer updating from the store needs nothing
// else. Objects this build adds are noted: a build that does not complete
// takes them out again.
static bool PublishStore(BuildRun& run, ListedFileIndex* listed, BuildReport* report, std::string* error) {
  const fs::path& storeDir = run.storeDir;
  const BuildOptions& options = run.options;
  std::map<std::string, const SourceItem*> contents;  // SHA-256 -> the first file holding it
  uint64_t totalBytes = 0;
  for (const SourceItem& item : run.items)
    if (!item.folder && contents.emplace(item.sha256, &item).second) totalBytes += item.size;
  std::vector<std::pair<std::string, const SourceItem*>> work(contents.begin(), contents.end());
  std::vector<StoredObject> stored(work.size());
  std::vector<std::string> errors(work.size());
  std::atomic<size_t> next{0};
  ProgressLine progress("encoding", totalBytes, work.size());
  auto worker = [&]() {
    for (size_t k; (k = next.fetch_add(1)) < work.size();) {
      const SourceItem& item = *work[k].second;
      if (Interrupted()) {
        errors[k] = "interrupted";
        continue;
      }
      PutObject(storeDir, run.realPathOf.at(item.relative), item.sha256, item.size, options.level, &stored[k],
                &errors[k], &progress.bytes);
      ++progress.items;
    }
  };
  const int jobs = options.jobs > 0 ? options.jobs
                                    : std::clamp(static_cast<int>(std::thread::hardware_concurrency()), 1, kMaxJobs);
  std::vector<std::thread> threads;
  for (int t = 0; t < jobs; ++t) threads.emplace_back(worker);
  for (std::thread& t : threads) t.join();
  std::map<std::string, const StoredObject*> objectOf;
  auto count = [&](const StoredObject& object) {
    ++report->objects;
    report->objectBytes += object.encodedSize;
    if (!object.written) return;
    run.addedObjects.push_back(storeDir / object.name);
    ++report->objectsWritten;
    report->objectBytesWritten += object.encodedSize;
  };
  for (size_t k = 0; k < work.size(); ++k)
    if (errors[k].empty()) count(stored[k]);
  for (size_t k = 0; k < work.size(); ++k) {
    if (!errors[k].empty()) {
      *error = errors[k];
      return false;
    }
    objectOf[work[k].first] = &stored[k];
  }

  std::vector<PatchTarget> targets;
  for (const SourceItem& item : run.items)
    if (!item.folder)
      targets.push_back({item.id, item.sha256, item.size, run.realPathOf.at(item.relative),
                         objectOf.at(item.sha256)->encodedSize});
  std::map<std::string, std::vector<StorePatch>> patchesTo;
  PatchReport patched;
  const bool patchesMade =
      PublishPatches(run.channelDir, run.stamp, options.patchFromReleases, jobs, targets, &patchesTo, &patched, error);
  // Patches this build wrote go with its objects when it does not complete.
  run.addedObjects.insert(run.addedObjects.end(), patched.written.begin(), patched.written.end());
  if (!patchesMade) return false;
  report->patches = patched.patches;
  report->patchesWritten = patched.patchesWritten;
  report->patchBytes = patched.patchBytes;
  report->patchBytesWritten = patched.patchBytesWritten;

  const fs::path manifestPath = run.staging / "package" / kManifestName;
  FileIndex index;
  index.time = run.stamp;
  std::string manifestMd5;
  StoreObject& m = index.manifest;
  StoredObject manifestObject;
  std::error_code ec;
  if (!DigestsOfFile(manifestPath.string(), &manifestMd5, &m.sha256)) {
    *error = SystemFailure("cannot read", manifestPath);
    return false;
  }
  m.size = fs::file_size(manifestPath, ec);
  if (!PutObject(storeDir, manifestPath.string(), m.sha256, m.size, options.level, &manifestObject, error))
    return false;
  count(manifestObject);
  m.name = manifestObject.name;
  m.encodedSize = manifestObject.encodedSize;
  for (const SourceItem& item : run.items) {
    IndexedFile file;
    file.storedName = item.md5 + item.ex;
    file.md5 = item.md5;
    file.folder = item.folder;
    if (!item.folder) {
      const StoredObject& object = *objectOf.at(item.sha256);
      file.content = StoreObject{item.sha256, object.name, item.size, object.encodedSize};
      if (auto patches = patchesTo.find(item.sha256); patches != patchesTo.end()) file.patches = patches->second;
    }
    index.files.emplace(item.id, std::move(file));
    index.order.push_back(item.id);
  }
  const std::string indexName = run.stamp + names::kFileIndexSuffix;
  const std::string indexText = Utf8ToLocal(FormatFileIndex(index));
  if (!WriteNewFile(run.staging / "put" / indexName, indexText, error)) return false;
  run.releaseFiles.Add(run.staging / "put" / indexName, run.channelDir / indexName);
  *listed = ListedFileIndex{indexName, indexText.size(), Sha256HexOfBytes(indexText), true};
  return true;
}

// The installer's files in staging, signed, to go live with the list: the
// installer, its MD5 alone (for installers that read only that) and its
// release record (for those that check SHA-256, size and build time).
// Without --installer, an installer published earlier is still served: its
// digest files are signed again with this build's key.
static bool StageInstaller(BuildRun& run, std::string* error) {
  const fs::path put = run.staging / "put";
  const SigningKey* key = run.key.get();
  std::vector<std::string> signedNames;
  if (run.hasInstaller) {
    const fs::path exe = put / kInstallerName;
    std::error_code ec;
    if (!fs::copy_file(run.options.installer, exe, ec) || !FlushPath(exe, error)) {
      if (ec) *error = "cannot stage the installer as " + exe.string() + ": " + ec.message();
      return false;
    }
    run.liveFiles.Add(exe, run.channelDir / kInstallerName);
    if (!StageList(put / kInstallerDigestName, run.installer.md5, key, error) ||
        !StageList(put / kInstallerReleaseName, FormatInstallerRelease(run.installer), key, error))
      return false;
    signedNames = {kInstallerDigestName, kInstallerReleaseName};
    for (const std::string& name : signedNames) run.liveFiles.Add(put / name, run.channelDir / name);
  } else if (key) {
    std::error_code ec;
    for (const char* name : {kInstallerDigestName, kInstallerReleaseName})
      if (fs::exists(run.channelDir / name, ec)) {
        if (!SignFile(*key, (run.channelDir / name).string(), error, (put / name).string() + kSignatureSuffix))
          return false;
        signedNames.push_back(name);
      }
  }
  if (key)
    for (const std::string& name : signedNames)
      run.liveFiles.Add(put / (name + kSignatureSuffix), run.channelDir / (name + kSignatureSuffix));
  return true;
}

// Everything the list names, read back where it now is: each volume and
// the index with the listed size, each object the index names with its
// size, before the list that names them goes live.
static bool CheckPlaced(const BuildRun& run, const PackageList& list, std::string* error) {
  std::error_code ec;
  for (const PackageVolume& v : list.volumes) {
    const fs::path volume = run.channelDir / (run.stamp + names::kVolumeInfix + v.suffix);
    if (static_cast<int64_t>(fs::file_size(volume, ec)) != v.size || ec) {
      *error = "volume " + volume.string() + " is not in place with its listed size" +
               (ec ? ": " + ec.message() : "");
      return false;
    }
  }
  if (list.files.name.empty()) return true;
  std::string text;
  if (!ReadWholeFile(run.channelDir / list.files.name, &text, error)) return false;
  FileIndex index;
  const Result read = ParseFileIndex(text, index);
  if (Sha256HexOfBytes(text) != list.files.sha256 || !read) {
    *error = (run.channelDir / list.files.name).string() + " is not the index the list names" +
             (read ? std::string() : ": " + read.Describe());
    return false;
  }
  std::vector<StoreObject> objects = {index.manifest};
  for (const auto& [member, file] : index.files)
    if (!file.folder) objects.push_back(file.content);
  for (const StoreObject& o : objects) {
    const fs::path object = run.storeDir / o.name;
    if (fs::file_size(object, ec) != o.encodedSize || ec) {
      *error = "object " + object.string() + " is not in the store with its indexed size" +
               (ec ? ": " + ec.message() : "");
      return false;
    }
  }
  return true;
}

// A step that failed because a signal came says so, whatever it failed on.
static bool Stopped(std::string* error) {
  if (const int sig = Interrupted()) *error = "interrupted by signal " + std::to_string(sig) +
                                              ": the live channel is as it was, and what the build staged is removed";
  return false;
}

// The build's steps; BuildRun's end removes what a failed one staged.
static bool RunBuild(BuildRun& run, BuildReport* report, std::string* error) {
  const BuildOptions& options = run.options;
  std::string warnings;
  // The inputs first (they touch nothing of the channel), then the
  // channel's lock before anything of the channel is read or written.
  if (!LoadInputs(run, error) || !ReadSource(run, error)) return false;
  std::unique_ptr<ChannelLock> lock = ChannelLock::Take(run.channelDir, false, error);
  if (!lock) return false;
  RemoveLeftovers(run.channelDir, nullptr);
  if (!OpenChannel(run, error)) return false;
  if (!StagePackage(run, report, &warnings)) {
    *error = warnings;
    return false;
  }
  if (!PackVolumes(run, error)) return false;
  PackageList list;
  list.time = run.stamp;
  list.expires = ExpiryMs(options.expiresDays);
  if (!ListVolumes(run, &list, &report->packageBytes, error)) return false;
  // The store's new names on disk before a list can name them.
  if (options.files && (!PublishStore(run, &list.files, report, error) || !FlushPath(run.storeDir, error)))
    return false;
  const fs::path put = run.staging / "put";
  if (!StageInstaller(run, error)) return false;
  if (run.recordKey) {
    if (!WriteNewFile(put / kKeyRecordName, KeyFingerprint(*run.key) + "\n", error)) return false;
    run.liveFiles.Add(put / kKeyRecordName, run.channelDir / kKeyRecordName);
  }
  if (!StageList(put / kListName, FormatPackageList(list), run.key.get(), error)) return false;
  for (const fs::path& volume : run.volumes) run.releaseFiles.Add(volume, run.channelDir / volume.filename());
  const std::string sigName = std::string(kListName) + kSignatureSuffix;
  if (run.key) run.liveFiles.Add(put / sigName, run.channelDir / sigName);
  run.liveFiles.Add(put / kListName, run.channelDir / kListName);
  // The release's own files first (new names nothing live uses), checked
  // in place; then what goes live with it, the list last.
  if (Interrupted() || !run.releaseFiles.Commit(run.staging / "aside", error) || !CheckPlaced(run, list, error) ||
      !run.liveFiles.Commit(run.staging / "aside", error))
    return false;
  run.committed = true;
  report->stamp = run.stamp;
  report->expires = list.expires;
  report->previous = run.live.time;
  report->volumes = static_cast<int>(run.volumes.size());
  *error = warnings;
  return true;
}

bool BuildServerTree(const BuildOptions& options, BuildReport* report, std::string* error) {
  std::string scratch;
  if (!error) error = &scratch;
  BuildReport local;
  if (!report) report = &local;
  *report = BuildReport();
  BuildRun run(options);
  run.channelDir = fs::path(options.outFolder) / options.channel;
  run.storeDir = run.channelDir / names::kStoreFolder;
  return RunBuild(run, report, error) || Stopped(error);
}

}  // namespace zir::publish
