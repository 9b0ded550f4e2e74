#include "server_check.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include "file_index.h"
#include "patch_store.h"
#include "file_store.h"
#include "package_builder.h"
#include "publish_digest.h"
#include "install_names.h"
#include "installer_release.h"
#include "publish_signature.h"
#include "text.h"
#ifdef ZIR_PUBLISH_HAS_JSON
#include "json_value.h"
#endif

namespace fs = std::filesystem;

namespace zir::publish {

static std::string ReadFile(const fs::path& path);
static std::string Lower(std::string text);
static bool IsIdentifier(const std::string& name);
static bool IsHexDigest(const std::string& text, size_t digits = 32);
// A GBK backslash path from the server, checked the way the builder checks its own.
static bool IsContainedGbkPath(const std::string& gbk, bool folder);

// What the file index must agree with: a manifest entry.
struct ManifestFacts {
  std::string storedName, md5;
  bool folder = false;
};
#ifdef ZIR_PUBLISH_HAS_JSON
static void CheckFileStore(const fs::path& dir, const JsonValue& list, const std::string& time,
                           const std::map<std::string, ManifestFacts>& manifest, const std::string& manifestSha256,
                           CheckReport* report);
#endif

static std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

static std::string Lower(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return text;
}

// Member names become the first segment of the installer's key paths, so
// they cannot hold the path syntax's own characters.
static bool IsIdentifier(const std::string& name) {
  if (name.empty() || Lower(name) != name) return false;
  return name.find_first_of(".[]\\") == std::string::npos;
}

static bool IsHexDigest(const std::string& text, size_t digits) {
  return text.size() == digits && text.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos;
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

#ifdef ZIR_PUBLISH_HAS_JSON
static void CheckFileStore(const fs::path& dir, const JsonValue& list, const std::string& time,
                           const std::map<std::string, ManifestFacts>& manifest, const std::string& manifestSha256,
                           CheckReport* report) {
  auto problem = [&](const std::string& text) { report->problems.push_back(text); };
  const std::string key = names::kListFileIndexKey;
  const std::string name = list.GetText(key + ".name");
  if (name != time + names::kFileIndexSuffix) {
    problem("\"files.name\" is not \"" + time + names::kFileIndexSuffix + "\"");
    return;
  }
  const std::string text = ReadFile(dir / name);
  if (static_cast<int64_t>(text.size()) != list.GetInteger(key + ".size") || text.empty())
    problem(name + ": size differs from the list");
  if (Sha256HexOfBytes(text) != Lower(list.GetText(key + ".sha256"))) problem(name + ": SHA-256 differs from the list");
  FileIndex index;
  std::string why;
  if (!report->problems.empty()) return;
  if (!ReadFileIndex(text, &index, &why)) {
    problem(name + ": " + why);
    return;
  }
  if (index.time != time) problem(name + ": \"time\" is not the list's");
  // The manifest's own object: the package's md5.update, byte for byte.
  {
    const FileIndexEntry& m = index.manifest;
    std::string sha256;
    if (m.sha256.empty()) {
      problem(name + ": no \"manifest\"");
    } else if (m.sha256 != manifestSha256) {
      problem(name + ": \"manifest\" is not the package's md5.update");
    } else if (!ParseObjectName(m.object, &sha256, nullptr) || sha256 != m.sha256) {
      problem(name + ": manifest object name \"" + m.object + "\" is not its SHA-256 (+ \".xz\")");
    } else if (!CheckObject(dir / names::kStoreFolder / m.object, m.size, m.sha256, "", &why)) {
      problem(name + ": manifest object " + m.object + " " + why);
    }
  }
  std::set<std::string> seen;
  const fs::path store = dir / names::kStoreFolder;
  std::map<std::string, bool> checked;  // object -> sound (each is decoded once)
  for (const FileIndexEntry& e : index.entries) {
    const std::string where = name + ": entry \"" + LocalToUtf8(e.id) + "\": ";
    auto facts = manifest.find(e.id);
    if (!seen.insert(e.id).second) {
      problem(where + "appears twice");
      continue;
    }
    if (facts == manifest.end()) {
      problem(where + "is not in the manifest");
      continue;
    }
    if (e.storedName != facts->second.storedName || Lower(e.md5) != facts->second.md5 || e.folder != facts->second.folder) {
      problem(where + "stored name, MD5 or type differs from the manifest");
      continue;
    }
    if (e.folder) {
      if (e.size != 0) problem(where + "a folder with a size");
      continue;
    }
    std::string sha256;
    if (!ParseObjectName(e.object, &sha256, nullptr) || sha256 != e.sha256) {
      problem(where + "object name \"" + e.object + "\" is not its SHA-256 (+ \".xz\")");
      continue;
    }
    std::error_code ec;
    const fs::path object = store / e.object;
    if (fs::is_regular_file(object, ec) && fs::file_size(object, ec) != e.encodedSize) {
      problem(where + "object " + e.object + ": size differs from the index");
      continue;
    }
    auto done = checked.find(e.object);
    if (done == checked.end()) {
      const bool sound = CheckObject(object, e.size, e.sha256, Lower(e.md5), &why);
      if (!sound) problem(where + "object " + e.object + " " + why);
      done = checked.emplace(e.object, sound).first;
      report->objects += sound;
    }
    for (const PatchRef& patch : e.patches) {
      const std::string patchName = PatchName(patch.from, e.sha256);
      if (!checked.emplace(patchName, true).second) continue;
      bool applied = false;
      if (!CheckPatch(dir, patch, e.sha256, e.size, &applied, &why))
        problem(where + "patch " + patchName + " " + why);
      else
        ++(applied ? report->patches : report->patchesUnapplied);
    }
  }
  for (const auto& [id, facts] : manifest)
    if (!seen.count(id)) problem(name + ": manifest entry \"" + LocalToUtf8(id) + "\" is missing");
}
#endif

CheckReport CheckServerTree(const std::string& outFolder, const std::string& channel, const std::string& sevenZip,
                            const std::string& publicKey) {
  CheckReport report;
  auto problem = [&](const std::string& text) { report.problems.push_back(text); };
  const fs::path dir = fs::path(outFolder) / channel;
#ifndef ZIR_PUBLISH_HAS_JSON
  problem("zir-publish was built without the installer's JSON library");
  return report;
#else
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
  JsonValue list;
  if (!list.Parse(std::string_view(listText))) {
    problem("setup.update does not parse");
    return report;
  }
  const std::string time = list.GetText("time");
  if (time.empty() || time.find_first_of("\\/:.") != std::string::npos) problem("\"time\" is empty or not a plain name");
  const int n = list.Count("7z");
  if (n < 1) problem("\"7z\" names no volume");
  if (n >= 1 && list.KeyOf("7z.[0]") != names::kFirstVolume) problem("the first volume's suffix is not \"001\"");
  for (int j = 0; j < n; ++j) {
    const std::string s = list.KeyOf("7z.[" + std::to_string(j) + "]");
    if (s.empty() || s.find_first_of(".[]\\/:") != std::string::npos) {
      problem("volume suffix not usable: \"" + s + "\"");
      continue;
    }
    const fs::path volume = dir / (time + names::kVolumeInfix + s);
    std::error_code ec;
    if (!fs::is_regular_file(volume, ec)) {
      problem("volume missing: " + volume.filename().string());
      continue;
    }
    if (Lower(Md5HexOfFile(volume.string())) != Lower(list.GetText("7z." + s + ".md5")))
      problem("volume " + s + ": MD5 differs from the list");
    const std::string sha256 = Lower(list.GetText("7z." + s + ".sha256"));
    if (!sha256.empty() && (!IsHexDigest(sha256, 64) || Sha256HexOfFile(volume.string()) != sha256))
      problem("volume " + s + ": SHA-256 differs from the list");
    if (static_cast<int64_t>(fs::file_size(volume, ec)) != list.GetInteger("7z." + s + ".size"))
      problem("volume " + s + ": size differs from the list");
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
  std::map<std::string, ManifestFacts> facts;
  JsonValue manifest;
  if (manifestText.empty() || !manifest.Parse(std::string_view(manifestText))) {
    problem("the package's md5.update is missing or does not parse");
  } else {
    const int entries = manifest.Count();
    for (int k = 0; k < entries; ++k) {
      const std::string name = manifest.KeyOf("[" + std::to_string(k) + "]");
      const std::string where = "entry \"" + LocalToUtf8(name) + "\": ";
      if (!IsIdentifier(name)) {
        problem(where + "identifier must be lower case without '.', '[', ']' or '\\'");
        continue;
      }
      const std::string md5 = Lower(manifest.GetText(name + ".md5"));
      const std::string path = manifest.GetText(name + ".path");
      const std::string ex = manifest.GetText(name + ".ex");
      const std::string type = manifest.GetText(name + ".type");
      const std::string zip = manifest.GetText(name + ".zip");
      if (type != "f" && type != "d") problem(where + "type is neither \"f\" nor \"d\"");
      if (!IsContainedGbkPath(path, false)) problem(where + "path leaves the installation");
      if (!zip.empty() && !IsContainedGbkPath(zip, true)) problem(where + "zip folder leaves the installation");
      if (ex.find_first_of("\\/:") != std::string::npos) problem(where + "ex is not a plain extension");
      if (type == "f" && !IsHexDigest(md5)) problem(where + "md5 is not 32 hexadecimal digits");
      facts[name] = {md5 + ex, md5, type == "d"};
      // Names are GBK in the manifest, Unicode in the archive (UTF-8 here).
      const fs::path stored = unpacked / LocalToUtf8(md5 + ex);
      std::error_code ec;
      if (!fs::is_regular_file(stored, ec)) {
        problem(where + "stored file " + md5 + ex + " is not in the package");
      } else if (type == "f" && Md5HexOfFile(stored.string()) != md5) {
        problem(where + "stored file does not match its md5");
      }
      ++report.entries;
    }
  }
  std::error_code ec;
  fs::remove_all(unpacked, ec);
  if (list.TypeOf(names::kListFileIndexKey) != JsonType::Raw)
    CheckFileStore(dir, list, time, facts, Sha256HexOfBytes(manifestText), &report);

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
#endif
}

}  // namespace zir::publish
