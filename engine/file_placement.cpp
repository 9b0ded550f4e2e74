// File placement over the ANSI file calls; decisions compare MD5 values from
// `digests` with the manifest's, lower-cased on both sides.
#include "file_placement.h"

#include <windows.h>

#include "archive_extract.h"
#include "digest_service.h"
#include "files.h"
#include "install_names.h"
#include "json_value.h"
#include "process_utils.h"
#include "text.h"

namespace zir {

// A replaced program gets a moment to let go of its old file before the
// ".bak" copy is deleted.
constexpr DWORD kAfterTerminateWaitMs = names::kAfterTerminateWaitMs;
// The copied archive settles (scanners) before it is unpacked.
constexpr DWORD kBeforeUnpackWaitMs = 500;
// The old unpacked folder's programs need time to end before it is removed.
constexpr DWORD kAfterFolderRemovalWaitMs = 3000;
constexpr int kUnpackAttempts = names::kAttempts;
constexpr DWORD kUnpackRetryWaitMs = names::kRetryWaitMs;
constexpr DWORD kAfterMarkerWaitMs = 100;

static std::string Md5Lower(const InstallContext& ctx, const std::string& path);
static bool IsWebDigestEntry(const FileEntry& e);
static bool IsStoredName(const std::string& name);
static bool FillEntry(const InstallContext& ctx, const JsonValue& manifest, const std::string& name, FileEntry& e);
static bool DecideInstall(const InstallContext& ctx, FileEntry& e);
static bool DecideWeb(const InstallContext& ctx, FileEntry& e);
static std::string WebPathOf(const InstallContext& ctx, const FileEntry& e);
static Result CopyOver(const std::string& from, const std::string& to);
static Result ReplaceWithBackup(const InstallContext& ctx, const FileEntry& e, bool isLibrary);
static Result UnpackArchive(const InstallContext& ctx, const FileEntry& e);

static std::string Md5Lower(const InstallContext& ctx, const std::string& path) {
  const DigestService* digests = ctx.digests;
  return digests ? LowerAscii(digests->Md5OfFile(path)) : std::string();
}

static bool IsWebDigestEntry(const FileEntry& e) {
  return LowerAscii(e.fileName) == names::kWebDigestSource && e.pathFolder == "\\";
}

// md5 + ex names one file at the package root: a plain name, nothing more.
static bool IsStoredName(const std::string& name) {
  return !name.empty() && name.find_first_of("\\/:") == std::string::npos && IsContainedRelativePath(name);
}

static bool FillEntry(const InstallContext& s, const JsonValue& manifest, const std::string& name, FileEntry& e) {
  e.name = name;
  e.md5 = LowerAscii(manifest.GetText(name + ".md5"));
  e.path = manifest.GetText(name + ".path");
  e.ex = manifest.GetText(name + ".ex");
  e.type = manifest.GetText(name + ".type");
  e.web = manifest.GetBool(name + ".web");
  e.one = manifest.GetBool(name + ".one");
  e.update = manifest.GetBool(name + ".update");
  e.zip = manifest.GetText(name + ".zip");
  e.hide = manifest.GetBool(name + ".hide");
  e.download = manifest.GetBool(name + ".download");

  // Everything below is joined to the installation, the web folder or the
  // extracted package: a server-given path that climbs out, names a drive,
  // starts at a root or names a device refuses the entry.
  e.storedName = e.md5 + e.ex;
  e.refused = CheckContainedPath(s.installFolder, e.path);
  if (e.refused && !IsStoredName(e.storedName)) e.refused = Result::Fail("stored name refused", e.storedName);
  if (e.refused && !e.zip.empty()) e.refused = CheckContainedPath(s.installFolder, e.zip, true);

  e.target = s.installFolder + e.path;
  e.source = s.tempFolder + e.storedName;
  e.webTarget = s.webUpdateFolder + e.storedName;
  e.extension = e.type == "f" ? LowerAscii(FileExtension(e.target)) : std::string();
  e.fileName = FileNameOf(e.target);
  e.targetFolder = ParentFolder(e.target);
  if (!e.zip.empty()) e.zipFolder = s.installFolder + e.zip;
  e.pathFolder = ParentFolder(e.path);
  e.baseName = RemoveExtension(e.fileName);
  // A nested archive unpacks into a folder named after it.
  if (e.refused && !e.zip.empty() && !IsContainedRelativePath(e.baseName))
    e.refused = Result::Fail("unpack folder refused", e.baseName);
  return true;
}

std::string ZipMarkerOf(const FileEntry& entry) { return entry.zipFolder + entry.baseName + "\\zip.txt"; }

static bool DecideInstall(const InstallContext& s, FileEntry& e) {
  // The installer never replaces itself.
  const std::string target = LowerAscii(e.target);
  if (target == LowerAscii(s.ownFolder + s.exeFileName) || target == LowerAscii(s.ownFolder + s.installerFileName))
    return false;
  if (e.hide || e.extension == names::kUpdateExtension) return false;
  if (!PathExists(e.target)) {
    e.state = "a";
    return true;
  }
  if (e.one) return false;
  if (e.update && !e.download) return false;
  if (Md5Lower(s, e.target) != e.md5 || (!e.zip.empty() && !PathExists(ZipMarkerOf(e)))) {
    e.state = "m";
    return true;
  }
  return false;
}

// Where the web pass puts the entry. An ".update" file is published under
// its own relative path wherever it lies in the package, so that is also
// where the decision looks (otherwise one below the root would be copied
// again on every run).
static std::string WebPathOf(const InstallContext& ctx, const FileEntry& e) {
  if (e.extension == names::kUpdateExtension || IsWebDigestEntry(e)) return ctx.webUpdateFolder + e.path;
  return e.webTarget;
}

static bool DecideWeb(const InstallContext& ctx, FileEntry& e) {
  const std::string webPath = WebPathOf(ctx, e);
  if (!PathExists(webPath)) {
    e.state = "a";
    return true;
  }
  if (e.one) return false;
  if (e.update && !e.download) return false;
  if (Md5Lower(ctx, webPath) != e.md5) {
    e.state = "m";
    return true;
  }
  return false;
}

bool ReadManifest(const InstallContext& ctx, const std::string& text, std::vector<FileEntry>& installQueue,
                  std::vector<FileEntry>& webQueue) {
  installQueue.clear();
  webQueue.clear();
  if (text.empty()) return false;
  JsonValue manifest;
  if (!manifest.Parse(std::string_view(text))) return false;
  const int32_t n = manifest.Count();
  for (int32_t k = 0; k < n; ++k) {
    const std::string name = LowerAscii(manifest.KeyOf("[" + std::to_string(k) + "]"));
    // A name with path syntax in it cannot be read back through key paths.
    if (name.empty() || name.find_first_of(".[]\\") != std::string::npos) continue;
    FileEntry e;
    if (!FillEntry(ctx, manifest, name, e)) continue;
    if (!e.refused) {
      // Named once, where it happens: placing the entry fails with the reason.
      installQueue.push_back(e);
      continue;
    }
    if (e.extension == names::kUpdateExtension || IsWebDigestEntry(e)) e.web = true;
    FileEntry forInstall = e;
    if (DecideInstall(ctx, forInstall)) installQueue.push_back(forInstall);
    if (e.web) {
      FileEntry forWeb = e;
      if (DecideWeb(ctx, forWeb)) webQueue.push_back(forWeb);
    }
  }
  return true;
}

bool OrderExecutablesFirst(std::vector<FileEntry>& queue, const std::function<bool()>& keepGoing) {
  size_t c = 0;
  for (size_t k = 0; k < queue.size(); ++k) {
    if (keepGoing && !keepGoing()) return false;
    if (queue[k].extension == ".exe") {
      if (c != k) std::swap(queue[c], queue[k]);
      ++c;
    }
  }
  return true;
}

static Result CopyOver(const std::string& from, const std::string& to) {
  if (CopyFileA(from.c_str(), to.c_str(), FALSE)) return Result::Ok();
  return Result::FailWithLastError("copy " + from + " to", to);
}

// The old file steps aside as ".bak", the new one is copied in, and only then
// are the programs still running the old code ended. A leftover ".bak" makes
// the rename fail: the entry then stays as it was, so nothing is lost.
static Result ReplaceWithBackup(const InstallContext& s, const FileEntry& e, bool isLibrary) {
  const std::string backup = e.target + names::kBackupSuffix;
  if (PathExists(e.target) && !MoveFileA(e.target.c_str(), backup.c_str()))
    return Result::FailWithLastError("move aside", e.target);
  Result copied = CopyOver(e.source, e.target);
  if (copied) {
    if (isLibrary)
      TerminateProcesses(std::string(), e.targetFolder, 0, s.processId, s.exeFileName);
    else
      TerminateProcesses(e.fileName, s.installFolder, 0, s.processId);
    Sleep(kAfterTerminateWaitMs);
    DeleteFileA(backup.c_str());
  } else {
    MoveFileA(backup.c_str(), e.target.c_str());
  }
  return copied;
}

static Result UnpackArchive(const InstallContext& s, const FileEntry& e) {
  const std::string marker = ZipMarkerOf(e);
  const std::string unpacked = e.zipFolder + e.baseName;
  Sleep(kBeforeUnpackWaitMs);
  if (PathExists(marker)) {
    // A new version of an archive unpacked earlier: its programs stop and
    // its folder goes before the new content comes.
    DeleteFileA(marker.c_str());
    TerminateProcesses(std::string(), unpacked + "\\", 0, s.processId, s.exeFileName);
    Sleep(kAfterTerminateWaitMs);
    RemoveFolderTree(unpacked);
    Sleep(kAfterFolderRemovalWaitMs);
  }
  Result extracted;
  for (int attempt = 0; attempt < kUnpackAttempts; ++attempt) {
    extracted = ExtractArchive(s.owner, e.target, e.zipFolder, kArchiverSwitches);
    if (extracted) {
      WriteFileWithRetry(marker, std::string_view());
      Sleep(kAfterMarkerWaitMs);
      break;
    }
    Sleep(kUnpackRetryWaitMs);
  }
  // Without the marker the next run must find the archive missing and try again.
  if (!PathExists(marker)) {
    DeleteFileA(e.target.c_str());
    return extracted ? Result::Fail("write marker", marker) : extracted;
  }
  return Result::Ok();
}

Result PlaceEntry(const InstallContext& s, const FileEntry& e) {
  if (!e.refused) return e.refused;
  if (!PathExists(e.source)) return Result::Fail("placement source missing", e.source);
  EnsureFolderFor(e.target);
  if (e.type == "d") {
    if (CreateDirectoryA(e.target.c_str(), nullptr) || FolderExists(e.target)) return Result::Ok();
    return Result::FailWithLastError("create folder", e.target);
  }
  if (e.type != "f") return Result::Ok();
  if (e.extension == ".exe") {
    if (FindProcess(e.fileName, s.installFolder) < 1) return CopyOver(e.source, e.target);
    return ReplaceWithBackup(s, e, false);
  }
  if (e.extension == ".dll") return ReplaceWithBackup(s, e, true);
  Result copied = CopyOver(e.source, e.target);
  if (copied && !e.zip.empty()) return UnpackArchive(s, e);
  return copied;
}

Result PublishEntry(const InstallContext& s, const FileEntry& e) {
  if (!e.refused) return e.refused;
  if (e.type == "d") return Result::Ok();
  EnsureFolderFor(e.webTarget);
  if (e.type != "f") return Result::Ok();
  if (e.extension == names::kUpdateExtension) {
    const std::string published = WebPathOf(s, e);
    EnsureFolderFor(published);  // an ".update" below the root needs its folder
    return CopyOver(e.source, published);
  }
  if (IsWebDigestEntry(e)) {
    Result copied = CopyOver(e.source, s.webUpdateFolder + e.path);
    if (!copied) return copied;
    WriteFileWithRetry(s.installFolder + names::kWebDigest, e.md5);
    const std::string webDigest = s.webUpdateFolder + names::kWebDigest;
    if (!WriteWholeFile(webDigest, e.md5)) {
      // The platform's web server may hold the file open.
      TerminateProcesses(names::kWebServerProgram, s.ownFolder, 0, s.processId);
      Sleep(kAfterTerminateWaitMs);
      return WriteFileWithRetry(webDigest, e.md5);
    }
    return Result::Ok();
  }
  return CopyOver(e.source, e.webTarget);
}

}  // namespace zir
