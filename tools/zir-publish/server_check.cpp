#include "server_check.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include "file_store.h"
#include "formats/file_index.h"
#include "formats/file_manifest.h"
#include "formats/installer_release.h"
#include "patch_store.h"
#include "formats/package_list.h"
#include "install_names.h"
#include "package_builder.h"
#include "publish_digest.h"
#include "publish_signature.h"
#include "release_names.h"
#include "text.h"

namespace fs = std::filesystem;

namespace zir::publish {

static std::string ReadFile(const fs::path& path);
static std::string Lower(std::string text);
// A GBK backslash path from the server, checked the way the builder checks its own.
static bool IsContainedGbkPath(const std::string& gbk, bool folder);
static void CheckManifest(const fs::path& unpacked, const std::string& manifestText, CheckReport* report);
static void CheckFileStore(const fs::path& dir, const PackageList& list, const std::string& manifestText,
                           CheckReport* report);

// A file that cannot be opened gives an empty string, the same as an empty file, so callers treat
// empty content as missing.
static std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Changes only ASCII letters and ignores the locale, which is enough for hexadecimal digests and
// keeps the result the same on every machine.
static std::string Lower(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return text;
}

static bool IsContainedGbkPath(const std::string& gbk, bool folder) {
  std::string utf8 = LocalToUtf8(gbk);
  if (folder) {
    if (utf8.empty() || utf8.back() != '\\') return false;
    utf8.pop_back();
  }
  if (utf8.find('/') != std::string::npos) return false;
  std::replace(utf8.begin(), utf8.end(), '\\', '/');
  return IsPublishablePath(utf8);
}

// The list's file index read and checked against the package's manifest by
// the installer's own readers, then every object it names decoded.
static void CheckFileStore(const fs::path& dir, const PackageList& list, const std::string& manifestText,
                           CheckReport* report) {
  auto problem = [&](const std::string& text) { report->problems.push_back(text); };
  if (Result listed = CheckListedFileIndex(list); !listed) {
    problem("\"files\": " + listed.Describe());
    return;
  }
  const std::string& name = list.files.name;
  const std::string text = ReadFile(dir / name);
  if (text.size() != list.files.size || text.empty()) problem(name + ": size differs from the list");
  if (Sha256HexOfBytes(text) != list.files.sha256) problem(name + ": SHA-256 differs from the list");
  if (!report->problems.empty()) return;
  FileIndex index;
  if (Result read = ParseFileIndex(text, index); !read) {
    problem(name + ": " + read.Describe());
    return;
  }
  if (index.time != list.time) problem(name + ": \"time\" is not the list's");
  std::string why;
  // The manifest's own object: the package's md5.update, byte for byte.
  const StoreObject& m = index.manifest;
  if (m.sha256 != Sha256HexOfBytes(manifestText))
    problem(name + ": \"manifest\" is not the package's md5.update");
  else if (!CheckObject(dir / names::kStoreFolder / m.name, m.size, m.sha256, "", &why))
    problem(name + ": manifest object " + m.name + " " + why);
  else
    ++report->objects;  // counted as build and prune count it
  if (Result agrees = CheckIndexAgainstManifest(index, manifestText); !agrees)
    problem(name + ": " + agrees.Describe());
  const fs::path store = dir / names::kStoreFolder;
  std::map<std::string, bool> checked;  // object -> sound (each is decoded once)
  // Damage is named by the file's path, as the publisher knows it.
  Manifest manifest;
  std::map<std::string, std::string> pathOf;
  if (ParseManifest(manifestText, manifest))
    for (const ManifestEntry& e : manifest.entries) pathOf[e.id] = LocalToUtf8(e.path);
  for (const auto& [member, file] : index.files) {
    if (file.folder) continue;
    const std::string entry = "entry \"" + LocalToUtf8(member) + "\"";
    const auto path = pathOf.find(member);
    const std::string where = name + ": " + (path == pathOf.end() ? entry : path->second + " (" + entry + ")") + ": ";
    const StoreObject& content = file.content;
    std::error_code ec;
    const fs::path object = store / content.name;
    if (fs::is_regular_file(object, ec) && fs::file_size(object, ec) != content.encodedSize) {
      problem(where + "object " + content.name + ": size differs from the index");
      continue;
    }
    auto done = checked.find(content.name);
    if (done == checked.end()) {
      const bool sound = CheckObject(object, content.size, content.sha256, file.md5, &why);
      if (!sound) problem(where + "object " + content.name + " " + why);
      done = checked.emplace(content.name, sound).first;
      report->objects += sound;
    }
    for (const StorePatch& patch : file.patches) {
      if (!checked.emplace(patch.name, true).second) continue;
      bool applied = false;
      if (!CheckPatch(dir, patch, content.sha256, content.size, &applied, &why))
        problem(where + "patch " + patch.name + " " + why);
      else
        ++(applied ? report->patches : report->patchesUnapplied);
    }
  }
}

// Every entry of the package's manifest: a usable name, type and path, and
// its stored file in the package with its MD5.
static void CheckManifest(const fs::path& unpacked, const std::string& manifestText, CheckReport* report) {
  auto problem = [&](const std::string& text) { report->problems.push_back(text); };
  Manifest manifest;
  if (!ParseManifest(manifestText, manifest)) {
    problem("the package's md5.update is missing or does not parse");
    return;
  }
  std::vector<std::string> paths;  // UTF-8, '/'-separated: the publisher's names
  for (const ManifestEntry& e : manifest.entries) {
    std::string path = LocalToUtf8(e.path);
    std::replace(path.begin(), path.end(), '\\', '/');
    if (e.Folder() && !path.empty() && path.back() == '/') path.pop_back();
    paths.push_back(path);
  }
  // What the installer would refuse to place, each name with its reason.
  for (const NameProblem& p : ReleaseNameProblems(paths)) problem("entry path " + p.path + ": " + p.reason);
  for (const std::string& key : manifest.unreadable)
    problem("entry \"" + LocalToUtf8(key) + "\": identifier must be lower case without '.', '[', ']' or '\\'");
  for (const ManifestEntry& e : manifest.entries) {
    const std::string where = "entry \"" + LocalToUtf8(e.key) + "\": ";
    if (e.key != e.id) {
      problem(where + "identifier must be lower case without '.', '[', ']' or '\\'");
      continue;
    }
    if (e.type != "f" && e.type != "d") problem(where + "type is neither \"f\" nor \"d\"");
    if (!e.zip.empty() && !IsContainedGbkPath(e.zip, true)) problem(where + "zip folder leaves the installation");
    if (e.ex.find_first_of("\\/:") != std::string::npos) problem(where + "ex is not a plain extension");
    if (e.type == "f" && !IsLowerHex(e.md5, kMd5Digits)) problem(where + "md5 is not 32 hexadecimal digits");
    // Names are GBK in the manifest, Unicode in the archive (UTF-8 here).
    const fs::path stored = unpacked / LocalToUtf8(e.StoredName());
    std::error_code ec;
    if (!fs::is_regular_file(stored, ec)) {
      problem(where + "stored file " + e.StoredName() + " is not in the package");
    } else if (e.type == "f" && Md5HexOfFile(stored.string()) != e.md5) {
      problem(where + "stored file does not match its md5");
    }
    ++report->entries;
  }
}

CheckReport CheckServerTree(const std::string& outFolder, const std::string& channel, const std::string& sevenZip,
                            const std::string& publicKey) {
  CheckReport report;
  auto problem = [&](const std::string& text) { report.problems.push_back(text); };
  const fs::path dir = fs::path(outFolder) / channel;
  SigningKeyPtr key;
  if (!publicKey.empty()) {
    std::string why;
    key = LoadVerifyingKey(publicKey, &why);
    if (!key) {
      problem(why);
      return report;
    }
  }
  // The installer checks a list's signature before it reads the list.
  auto checkSignature = [&](const std::string& name, const std::string& bytes) {
    if (!key) return;
    const fs::path sig = dir / (name + kSignatureSuffix);
    std::error_code ec;
    std::string why;
    if (!fs::is_regular_file(sig, ec))
      problem(name + ": no signature (" + sig.filename().string() + ")");
    else if (!VerifySignature(*key, bytes, ReadFile(sig), &why))
      problem(name + ": " + why);
    else
      ++report.signaturesChecked;
  };
  const std::string listText = ReadFile(dir / names::kPackageList);
  if (listText.empty()) {
    problem("no package list at " + (dir / names::kPackageList).string());
    return report;
  }
  checkSignature(names::kPackageList, listText);
  PackageList list;
  if (!ParsePackageList(listText, list)) {
    problem("setup.update does not parse");
    return report;
  }
  // The installer's own rules first: what it would refuse, verify refuses.
  if (Result names = CheckPackageListNames(list); !names) problem(names.Describe());
  if (!list.volumes.empty() && list.volumes.front().suffix != names::kFirstVolume)
    problem("the first volume's suffix is not \"001\"");
  if (!report.problems.empty()) return report;
  const std::string& time = list.time;
  for (const PackageVolume& v : list.volumes) {
    const std::string& s = v.suffix;
    const fs::path volume = dir / (time + names::kVolumeInfix + s);
    std::error_code ec;
    if (!fs::is_regular_file(volume, ec)) {
      problem("volume missing: " + volume.filename().string());
      continue;
    }
    if (Lower(Md5HexOfFile(volume.string())) != Lower(v.md5)) problem("volume " + s + ": MD5 differs from the list");
    const std::string sha256 = Lower(v.sha256);
    if (!sha256.empty() && (!IsLowerHex(sha256, kSha256Digits) || Sha256HexOfFile(volume.string()) != sha256))
      problem("volume " + s + ": SHA-256 differs from the list");
    if (static_cast<int64_t>(fs::file_size(volume, ec)) != v.size) problem("volume " + s + ": size differs from the list");
    ++report.volumes;
  }
  if (!report.problems.empty()) return report;

  // The package, unpacked the way the installer does.
  char tmpl[] = "/tmp/zir-verify-XXXXXX";
  if (!mkdtemp(tmpl)) {
    problem("no temporary folder");
    return report;
  }
  const fs::path unpacked = tmpl;
  const fs::path first = fs::absolute(dir / (time + names::kVolumeInfix + names::kFirstVolume));
  if (!RunProgram(unpacked.string(), {sevenZip, "x", "-y", "-bd", first.string()})) problem("7-Zip cannot extract the package");
  const std::string manifestText = ReadFile(unpacked / names::kManifest);
  CheckManifest(unpacked, manifestText, &report);
  std::error_code ec;
  fs::remove_all(unpacked, ec);
  if (list.files.listed)
    CheckFileStore(dir, list, manifestText, &report);

  if (fs::exists(dir / names::kInstallerName, ec)) {
    std::string published = ReadFile(dir / names::kInstallerDigest);
    checkSignature(names::kInstallerDigest, published);
    while (!published.empty() && (published.back() == '\n' || published.back() == '\r' || published.back() == ' '))
      published.pop_back();
    const std::string installer = (dir / names::kInstallerName).string();
    if (Lower(published) != Md5HexOfFile(installer)) problem("ZIRadazev.update does not hold the MD5 of ZIRadazev.exe");
    const std::string recordText = ReadFile(dir / names::kInstallerRelease);
    checkSignature(names::kInstallerRelease, recordText);
    InstallerRelease record;
    std::string why;
    if (!ParseInstallerRelease(recordText, &record, &why)) {
      problem(std::string(names::kInstallerRelease) + ": " + why);
    } else {
      int64_t built = 0;
      if (record.md5 != Md5HexOfFile(installer) || record.sha256 != Sha256HexOfFile(installer) ||
          record.size != fs::file_size(installer, ec))
        problem("ZIRadazev.release does not describe ZIRadazev.exe (MD5, SHA-256 or size)");
      else if (!FindBuildTime(ReadFile(dir / names::kInstallerName), &built, &why) || built != record.builtAt)
        problem("ZIRadazev.release names another build time than ZIRadazev.exe carries");
    }
    report.installerChecked = true;
  }
  return report;
}

}  // namespace zir::publish
