#include "package_builder.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <thread>

#include "file_store.h"
#include "formats/file_index.h"
#include "formats/file_manifest.h"
#include "formats/installer_release.h"
#include "formats/package_list.h"
#include "formats/release_stamp.h"
#include "install_names.h"
#include "publish_digest.h"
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

struct SourceItem {
  std::string relative;  // UTF-8, "/"-separated
  bool folder = false;
  std::string md5, ex;
  std::string sha256;
  uint64_t size = 0;
  std::string id;  // the manifest member's name
};

static std::string CurrentStamp();
static std::string PublishedStamp(const fs::path& list);
static std::string ExpiryText(int days);
static bool IsStampText(const std::string& text);
static std::string RefusedNames(const std::set<std::string>& folders, const std::map<std::string, std::string>& files);
static std::string Backslashed(const std::string& relative);
static std::string ExtensionOf(const std::string& relative);
static bool LinkOrCopy(const fs::path& from, const fs::path& to);
static bool WriteText(const fs::path& path, const std::string& bytes);
static ManifestEntry EntryOf(const SourceItem& item, const EntryKeys& keys);
static bool PublishList(const fs::path& path, const std::string& bytes, const SigningKey* key, std::string* error);
static bool DescribeInstaller(const std::string& path, InstallerRelease* release, std::string* error);
static bool PublishStore(const fs::path& channelDir, const std::string& stamp, const std::vector<SourceItem>& items,
                         const std::map<std::string, std::string>& realPathOf, const fs::path& manifestPath,
                         const BuildOptions& options, ListedFileIndex* listed, BuildReport* report, std::string* error);

namespace {
// A folder removed with everything in it when the owner goes.
struct RemovedAtEnd {
  fs::path folder;
  ~RemovedAtEnd() {
    std::error_code ec;
    fs::remove_all(folder, ec);
  }
};
}  // namespace

static std::string CurrentStamp() {
  std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%d%H%M%S", &utc);
  return buf;
}

// The "time" of the list the channel serves now; empty when there is none.
static std::string PublishedStamp(const fs::path& list) {
  std::ifstream in(list, std::ios::binary);
  if (!in) return {};
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  PackageList served;
  if (!ParsePackageList(text, served)) return {};
  return served.time;
}

// The list's "expires" (Unix ms), `days` from now; empty for 0 days.
static std::string ExpiryText(int days) {
  if (days <= 0) return {};
  constexpr long long kMsPerDay = 24LL * 60 * 60 * 1000;
  const long long expires = static_cast<long long>(std::time(nullptr)) * 1000 + days * kMsPerDay;
  return std::to_string(expires);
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

static bool WriteText(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out);
}

bool RunProgram(const std::string& workingFolder, const std::vector<std::string>& argv, bool quiet) {
  pid_t pid = fork();
  if (pid < 0) return false;
  if (pid == 0) {
    if (!workingFolder.empty() && chdir(workingFolder.c_str()) != 0) _exit(127);
    if (quiet) {
      int null = open("/dev/null", O_WRONLY);
      if (null >= 0) {
        dup2(null, 1);
        dup2(null, 2);
      }
    }
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return false;
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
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

// Writes one list and, with a key, its signature; without one, a signature
// left from an earlier signed build goes, so it never stands beside a list
// it does not sign.
static bool PublishList(const fs::path& path, const std::string& bytes, const SigningKey* key, std::string* error) {
  if (!WriteText(path, bytes)) {
    *error = "cannot write " + path.string();
    return false;
  }
  if (key) return SignFile(*key, path.string(), error);
  std::error_code ec;
  fs::remove(path.string() + kSignatureSuffix, ec);
  return true;
}

// The release record of the installer file at `path`: its digests, size
// and the build time it carries. An installer without that record is
// refused: the self-update could not tell it from an older build.
static bool DescribeInstaller(const std::string& path, InstallerRelease* release, std::string* error) {
  std::ifstream in(path, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::string why;
  if (!in.good() && !in.eof()) why = "not readable";
  else if (bytes.empty()) why = "empty";
  else if (bytes.size() > kMaxInstallerBytes) why = "larger than an installer can be";
  else if (!FindBuildTime(bytes, &release->builtAt, &why)) why += " (not an installer of this source tree?)";
  if (!why.empty()) {
    *error = "installer " + path + ": " + why;
    return false;
  }
  release->md5 = Md5HexOfBytes(bytes);
  release->sha256 = Sha256HexOfFile(path);
  release->size = bytes.size();
  return true;
}

// Puts every distinct content into the store (several at once: encoding is
// the slow part of a build), then writes the release's file index and
// gives what the list's "files" names it by. The manifest goes in as
// one more object, so an installer updating from the store needs nothing
// else. The store stays locked until the index names the new objects, so a
// prune cannot take them.
static bool PublishStore(const fs::path& channelDir, const std::string& stamp, const std::vector<SourceItem>& items,
                         const std::map<std::string, std::string>& realPathOf, const fs::path& manifestPath,
                         const BuildOptions& options, ListedFileIndex* listed, BuildReport* report, std::string* error) {
  const fs::path storeDir = channelDir / names::kStoreFolder;
  std::error_code ec;
  fs::create_directories(storeDir, ec);
  StoreLock lock(storeDir);
  if (ec || !lock.Held()) {
    *error = "cannot create or lock the store " + storeDir.string();
    return false;
  }
  std::map<std::string, const SourceItem*> contents;  // SHA-256 -> the first file holding it
  for (const SourceItem& item : items)
    if (!item.folder) contents.emplace(item.sha256, &item);
  std::vector<std::pair<std::string, const SourceItem*>> work(contents.begin(), contents.end());
  std::vector<StoredObject> stored(work.size());
  std::vector<std::string> errors(work.size());
  std::atomic<size_t> next{0};
  auto worker = [&]() {
    for (size_t k; (k = next.fetch_add(1)) < work.size();) {
      const SourceItem& item = *work[k].second;
      PutObject(storeDir, realPathOf.at(item.relative), item.sha256, item.size, options.level, &stored[k], &errors[k]);
    }
  };
  const int jobs = options.jobs > 0 ? options.jobs
                                    : std::clamp(static_cast<int>(std::thread::hardware_concurrency()), 1, kMaxJobs);
  std::vector<std::thread> threads;
  for (int t = 0; t < jobs; ++t) threads.emplace_back(worker);
  for (std::thread& t : threads) t.join();
  std::map<std::string, const StoredObject*> objectOf;
  for (size_t k = 0; k < work.size(); ++k) {
    if (!errors[k].empty()) {
      *error = errors[k];
      return false;
    }
    objectOf[work[k].first] = &stored[k];
    ++report->objects;
    report->objectBytes += stored[k].encodedSize;
    if (stored[k].written) {
      ++report->objectsWritten;
      report->objectBytesWritten += stored[k].encodedSize;
    }
  }

  FileIndex index;
  index.time = stamp;
  std::string manifestMd5;
  StoreObject& m = index.manifest;
  StoredObject manifestObject;
  if (!DigestsOfFile(manifestPath.string(), &manifestMd5, &m.sha256)) {
    *error = "cannot read " + manifestPath.string();
    return false;
  }
  m.size = fs::file_size(manifestPath, ec);
  if (!PutObject(storeDir, manifestPath.string(), m.sha256, m.size, options.level, &manifestObject, error))
    return false;
  m.name = manifestObject.name;
  m.encodedSize = manifestObject.encodedSize;
  for (const SourceItem& item : items) {
    IndexedFile file;
    file.storedName = item.md5 + item.ex;
    file.md5 = item.md5;
    file.folder = item.folder;
    if (!item.folder) {
      const StoredObject& object = *objectOf.at(item.sha256);
      file.content = StoreObject{item.sha256, object.name, item.size, object.encodedSize};
    }
    index.files.emplace(item.id, std::move(file));
    index.order.push_back(item.id);
  }
  const std::string indexName = stamp + names::kFileIndexSuffix;
  const std::string indexText = Utf8ToLocal(FormatFileIndex(index));
  if (!WriteText(channelDir / indexName, indexText)) {
    *error = "cannot write " + (channelDir / indexName).string();
    return false;
  }
  *listed = ListedFileIndex{indexName, indexText.size(), Sha256HexOfBytes(indexText), true};
  return true;
}

bool BuildServerTree(const BuildOptions& options, BuildReport* report, std::string* error) {
  auto fail = [&](const std::string& why) {
    if (error) *error = why;
    return false;
  };
  std::error_code ec;
  const fs::path source = options.sourceFolder;
  if (!fs::is_directory(source, ec)) return fail("source folder not found: " + options.sourceFolder);
  if (!IsStampText(options.channel)) return fail("channel must be letters, digits, '-' or '_'");
  const std::string stamp = options.time.empty() ? CurrentStamp() : options.time;
  if (!IsStampText(stamp)) return fail("time must be letters, digits, '-' or '_'");
  if (options.expiresDays < 0) return fail("expires-days must be 0 (never) or more");
  // Installers take a list only when its stamp is not older than the release
  // they hold, and order stamps as whole numbers: one that is not a number,
  // or older than what the channel lists now, is refused by every
  // installation that holds the newer release.
  if (error && !IsOrderedStamp(stamp))
    *error += "warning: time " + stamp + " is not a whole number: installers cannot order it against another release\n";
  const std::string published = PublishedStamp(fs::path(options.outFolder) / options.channel / kListName);
  if (error && !published.empty() && IsOrderedStamp(stamp) && CompareStamps(stamp, published) == StampOrder::kOlder)
    *error += "warning: time " + stamp + " is older than the published " + published +
              ": installations of the newer release refuse this list\n";

  SigningKeyPtr key;
  if (!options.signingKey.empty()) {
    std::string why;
    key = LoadSigningKey(options.signingKey, &why);
    if (!key) return fail(why);
  }

  RuleSet rules;
  if (!options.rulesFile.empty()) {
    std::ifstream in(options.rulesFile, std::ios::binary);
    if (!in) return fail("rules file not readable: " + options.rulesFile);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::string why;
    auto parsed = ParseRules(text, &why);
    if (!parsed) return fail(why);
    rules = std::move(*parsed);
  }

  // The platform's files and empty folders, in path order.
  std::vector<SourceItem> items;
  std::set<std::string> folderPaths(rules.folders.begin(), rules.folders.end());
  std::map<std::string, std::string> realPathOf;  // relative (as written) -> source path
  for (auto it = fs::recursive_directory_iterator(source, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    const fs::path rel = fs::relative(it->path(), source, ec);
    std::string relative = rel.generic_string();
    if (it->is_directory(ec)) {
      if (fs::is_empty(it->path(), ec)) folderPaths.insert(relative);
      continue;
    }
    if (!it->is_regular_file(ec)) continue;
    realPathOf[relative] = it->path().string();
  }
  if (ec) return fail("cannot walk the source folder: " + ec.message());
  // Before anything is written: a release the cafés cannot install is
  // refused whole, with every name at fault.
  if (const std::string refused = RefusedNames(folderPaths, realPathOf); !refused.empty()) return fail(refused);

  for (const std::string& folder : folderPaths) items.push_back({folder, true, "", kFolderStoredExtension, "", 0, ""});
  for (const auto& [relative, real] : realPathOf) {
    std::string md5, sha256;
    if (!DigestsOfFile(real, &md5, &sha256)) return fail("cannot read " + real);
    items.push_back({relative, false, md5, ExtensionOf(relative), sha256, fs::file_size(real, ec), ""});
  }
  if (realPathOf.empty()) return fail("the source folder holds no file");

  // Stage the package: the manifest plus every stored name.
  const fs::path channelDir = fs::path(options.outFolder) / options.channel;
  const fs::path staging = fs::path(options.outFolder) / (".staging-" + stamp);
  fs::remove_all(staging, ec);
  fs::create_directories(staging, ec);
  // The staged package goes on every way out; the store takes the manifest
  // from it after the volumes are packed.
  const RemovedAtEnd stagingGone{staging};
  fs::create_directories(channelDir, ec);
  if (ec) return fail("cannot create " + channelDir.string() + ": " + ec.message());

  std::vector<ManifestEntry> manifest;
  std::set<std::string> ids;
  std::vector<std::string> allPaths;
  int files = 0, folders = 0;
  for (SourceItem& item : items) {
    std::string lowered = item.relative;
    for (char& c : lowered)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    std::string id = (item.folder ? "d" : "f") + Md5HexOfBytes(lowered).substr(0, kIdentifierDigits);
    while (!ids.insert(id).second) id += "x";
    item.id = id;
    const std::string stored = item.md5 + item.ex;
    bool placed = item.folder ? (fs::exists(staging / stored) || WriteText(staging / stored, ""))
                              : LinkOrCopy(realPathOf[item.relative], staging / stored);
    if (!placed) return fail("cannot stage " + item.relative);
    manifest.push_back(EntryOf(item, rules.KeysFor(item.relative)));
    allPaths.push_back(item.relative);
    (item.folder ? folders : files)++;
  }
  for (const std::string& unused : rules.UnusedPatterns(allPaths))
    if (error) *error += "warning: rule matches nothing: " + unused + "\n";
  if (!WriteText(staging / kManifestName, Utf8ToLocal(FormatManifest(manifest)))) return fail("cannot write the manifest");

  // Pack into numbered volumes; earlier volumes of the same stamp go first.
  const std::string base = stamp + "_setup.7z";
  for (auto& entry : fs::directory_iterator(channelDir, ec))
    if (entry.path().filename().string().rfind(base + ".", 0) == 0) fs::remove(entry.path(), ec);
  const fs::path archive = fs::absolute(channelDir / base);
  if (!RunProgram(staging.string(), {options.sevenZip, "a", "-t7z", "-bd", "-y", "-mx=" + std::to_string(options.level),
                                     "-v" + options.volumeSize, archive.string(), "."}))
    return fail("7-Zip could not pack the package");

  std::vector<fs::path> volumes;
  for (auto& entry : fs::directory_iterator(channelDir, ec))
    if (entry.path().filename().string().rfind(base + ".", 0) == 0) volumes.push_back(entry.path());
  std::sort(volumes.begin(), volumes.end());
  if (volumes.empty()) return fail("7-Zip wrote no volume");

  PackageList list;
  list.time = stamp;
  list.expires = ExpiryText(options.expiresDays);
  uint64_t total = 0;
  for (const fs::path& volume : volumes) {
    const uint64_t size = fs::file_size(volume, ec);
    total += size;
    list.volumes.push_back({volume.filename().string().substr(base.size() + 1), Md5HexOfFile(volume.string()),
                            Sha256HexOfFile(volume.string()), static_cast<int64_t>(size)});
  }
  BuildReport store;
  if (options.files) {
    if (!PublishStore(channelDir, stamp, items, realPathOf, staging / kManifestName, options, &list.files, &store,
                      error))
      return false;
  } else {
    // A release published without the store has no index; one left from an
    // earlier build of the same stamp would count as a release to prune by.
    fs::remove(channelDir / (stamp + names::kFileIndexSuffix), ec);
  }
  std::string why;
  if (!PublishList(channelDir / kListName, FormatPackageList(list), key.get(), &why)) return fail(why);

  if (!options.installer.empty()) {
    InstallerRelease release;
    if (!DescribeInstaller(options.installer, &release, &why)) return fail(why);
    fs::copy_file(options.installer, channelDir / kInstallerName, fs::copy_options::overwrite_existing, ec);
    if (ec) return fail("cannot publish the installer: " + ec.message());
    // The MD5 alone for installers that read only that; the release record
    // for those that check SHA-256, size and build time.
    if (!PublishList(channelDir / kInstallerDigestName, release.md5, key.get(), &why)) return fail(why);
    if (!PublishList(channelDir / kInstallerReleaseName, FormatInstallerRelease(release), key.get(), &why))
      return fail(why);
  } else if (key) {
    // An installer published earlier is still served: its digest files are
    // signed with this build's key too.
    for (const char* name : {kInstallerDigestName, kInstallerReleaseName})
      if (fs::exists(channelDir / name, ec) && !SignFile(*key, (channelDir / name).string(), &why)) return fail(why);
  }
  if (report) {
    *report = store;
    report->files = files;
    report->folders = folders;
    report->volumes = static_cast<int>(volumes.size());
    report->packageBytes = total;
  }
  return true;
}

}  // namespace zir::publish
