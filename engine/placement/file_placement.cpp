// File placement over the ANSI file calls; decisions compare MD5 values from
// `digests` with the manifest's, lower-cased on both sides.
#include "engine/placement/file_placement.h"

#include <windows.h>

#include <cstring>
#include <unordered_map>
#include <vector>

#include "digest_service.h"
#include "engine/extract/archive_extract.h"
#include "engine/journal/install_journal.h"
#include "engine/placement/folder_listing.h"
#include "engine/placement/placement_index.h"
#include "engine/placement/placement_run.h"
#include "engine/system/process_utils.h"
#include "engine/system/worker_pool.h"
#include "files.h"
#include "formats/file_index.h"
#include "formats/file_manifest.h"
#include "handles.h"
#include "install_names.h"
#include "release_names.h"
#include "text.h"

namespace zir {

// A replaced program gets a moment to let go of its old file before the
// ".bak" copy is deleted.
constexpr DWORD kAfterTerminateWaitMs = names::kAfterTerminateWaitMs;
// The copied archive settles (scanners) before it is unpacked.
constexpr DWORD kBeforeUnpackWaitMs = 500;
// A new version of an unpacked archive is unpacked beside the old one, into
// unpacked + this suffix, and swapped in; the old one steps aside to
// unpacked + ".old" until the new one is in place.
constexpr char kStagingSuffix[] = ".unpacking\\";
constexpr char kRetiredSuffix[] = ".old";
constexpr int kUnpackAttempts = names::kAttempts;
constexpr DWORD kUnpackRetryWaitMs = names::kRetryWaitMs;
constexpr DWORD kAfterMarkerWaitMs = 100;
// What a copy keeps of the source's attributes (as CopyFile does).
constexpr DWORD kCopiedAttributes =
    FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE;
constexpr DWORD kCopyBufferBytes = 1 << 20;
// Threads taking a run's decisions: a decision that hashes its file waits on
// the read and then on the CPU, and a few of them overlap both (under Wine
// the opens still pass one at a time through the wineserver).
constexpr int32_t kDecisionJobs = 4;

static std::string Md5Lower(const InstallContext& context, const std::string& path, const FileFacts* facts = nullptr);
struct OnDisk;
static OnDisk Look(const InstallContext& context, const std::string& path);
static OnDisk LookByOpening(const InstallContext& context, const std::string& path);
static bool IsWebDigestEntry(const FileEntry& e);
static void FillEntry(const InstallContext& context, const ManifestEntry& listed, FileEntry& e);
static void RefuseCaseTwins(std::vector<FileEntry>& entries);
static bool InstallCompares(const FileEntry& e);
static bool DecideInstall(const InstallContext& context, FileEntry& e, const OnDisk& installed);
static bool DecideWeb(const InstallContext& context, FileEntry& e, const OnDisk& published);
struct Decided;
static void Decide(const InstallContext& context, const FileEntry& e, Decided& d);
static Result CopyOver(const std::string& from, const std::string& to);
static Result PutInPlace(const InstallContext& context, const FileEntry& e, UniqueHandle* held = nullptr);
static void JournalWrote(const InstallContext& context, const std::string& path, UniqueHandle held = UniqueHandle());
static std::string SourceOf(const InstallContext& context, const FileEntry& e);
static void MarkOnlyUses(std::vector<FileEntry>& installQueue, const std::vector<FileEntry>& webQueue);
static Result ReplaceWithBackup(const InstallContext& context, const FileEntry& e, bool isLibrary);
static Result UnpackArchive(const InstallContext& context, const FileEntry& e);
static bool EnsureFolderOf(const InstallContext& context, const std::string& path);
static Result UnpackInto(const InstallContext& context, const FileEntry& e, const std::string& folder);
static Result SwapInUnpacked(const InstallContext& context, const FileEntry& e, const std::string& staging);
static Result CheckSource(const InstallContext& context, const FileEntry& e);
static Result PrepareFolderOf(const InstallContext& context, const std::string& path);
static Result MakeWay(const InstallContext& context, const std::string& path);
static Result CopyInto(const InstallContext& context, const std::string& from, const std::string& to);
static Result ReplaceJournalled(const InstallContext& context, const FileEntry& e, bool isLibrary);
static Result UnpackBeside(const InstallContext& context, const FileEntry& e);

static std::string Md5Lower(const InstallContext& context, const std::string& path, const FileFacts* facts) {
  // The extracted package is written anew each run: only installed files
  // go through the index.
  if (context.placedIndex && path.compare(0, context.tempFolder.size(), context.tempFolder) != 0)
    return context.placedIndex->Md5Of(path, facts);
  const DigestService* digests = context.digests;
  return digests ? LowerAscii(digests->Md5OfFile(path)) : std::string();
}

// What the run knows of a path on disk: whether it names a file or a folder,
// and a file's facts when its folder's listing gave them.
struct OnDisk {
  bool exists = false;
  bool listed = false;
  FileFacts facts;
  bool hashed = false;  // md5 holds the file's MD5, taken as it was looked at
  std::string md5;
  const FileFacts* Facts() const { return listed ? &facts : nullptr; }
};

static OnDisk Look(const InstallContext& context, const std::string& path) {
  OnDisk seen;
  if (!context.listings) {
    seen.exists = PathExists(path);
    return seen;
  }
  const FolderListings::Kind kind = context.listings->Look(path, &seen.facts);
  seen.exists = kind != FolderListings::Kind::kMissing;
  seen.listed = kind == FolderListings::Kind::kFile;
  return seen;
}

// A target nothing vouches for (a repair, a damaged index) is opened to be
// hashed anyway: that one open also tells whether it is there, so its folder
// is not listed for it (a package with a folder per file would otherwise
// list as many folders as it has files, on top of opening each file).
static OnDisk LookByOpening(const InstallContext& context, const std::string& path) {
  UniqueHandle file(CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
  if (!file.valid()) {
    const DWORD error = GetLastError();
    // Missing; anything else (a folder, a file a writer holds) is looked at
    // as usual.
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return OnDisk();
    return Look(context, path);
  }
  OnDisk seen;
  seen.exists = true;
  seen.hashed = true;
  seen.md5 = context.placedIndex->Md5OfOpened(path, file.get());
  return seen;
}

static bool EnsureFolderOf(const InstallContext& context, const std::string& path) {
  return context.knownFolders ? context.knownFolders->EnsureFor(path) : EnsureFolderFor(path);
}

// The folder holding `path`, made if missing. Under a journal each new
// folder is written down first (and a failure to do so fails the entry);
// without one a folder that cannot be made shows in the write that follows.
static Result PrepareFolderOf(const InstallContext& context, const std::string& path) {
  if (context.journal) return context.journal->EnsureFolder(ParentFolder(path));
  EnsureFolderOf(context, path);
  return Result::Ok();
}

// Under a journal, what is at `path` steps aside as its backup before a new
// file is written there (or the new file is written down as created).
static Result MakeWay(const InstallContext& context, const std::string& path) {
  return context.journal ? context.journal->MakeWay(path) : Result::Ok();
}

static Result CopyInto(const InstallContext& context, const std::string& from, const std::string& to) {
  if (Result way = MakeWay(context, to); !way) return way;
  return CopyOver(from, to);
}

static bool IsWebDigestEntry(const FileEntry& e) {
  return LowerAscii(FileNameOf(e)) == names::kWebDigestSource && PathFolderOf(e) == "\\";
}

static void FillEntry(const InstallContext& context, const ManifestEntry& listed, FileEntry& e) {
  e.name = listed.id;
  e.md5 = listed.md5;
  e.path = listed.path;
  e.ex = listed.ex;
  e.type = listed.type;
  e.web = listed.web;
  e.one = listed.one;
  e.update = listed.update;
  e.zip = listed.zip;
  e.hide = listed.hide;
  e.download = listed.download;

  // Everything below is joined to the installation, the web folder or the
  // extracted package: a server-given path that climbs out, names a drive,
  // starts at a root or names a device refuses the entry.
  e.storedName = e.md5 + e.ex;
  // A folder's path may end in a backslash (publishers write "logs\"): that
  // names the folder, it climbs nowhere. A folder needs nothing stored.
  const bool folder = e.type == "d";
  e.refused = CheckContainedPath(context.installFolder, e.path, folder);
  // The names a publisher may not give (release_names.h): beyond what
  // Windows refuses, a path the installer's calls cannot reach.
  if (e.refused) e.refused = CheckInstalledPath(e.path);
  if (e.refused && !(folder && e.storedName.empty()) && !IsStoredName(e.storedName))
    e.refused = Result::Fail("stored name refused", e.storedName);
  if (e.refused && !e.zip.empty()) e.refused = CheckContainedPath(context.installFolder, e.zip, true);

  e.target = context.installFolder + e.path;
  e.source = context.tempFolder + e.storedName;
  e.extension = e.type == "f" ? LowerAscii(FileExtension(e.target)) : std::string();
  if (!e.zip.empty()) e.zipFolder = context.installFolder + e.zip;
  // A nested archive unpacks into a folder named after it.
  if (e.refused && !e.zip.empty() && !IsContainedRelativePath(BaseNameOf(e)))
    e.refused = Result::Fail("unpack folder refused", BaseNameOf(e));
}

std::string ZipMarkerOf(const FileEntry& entry) { return entry.zipFolder + BaseNameOf(entry) + "\\zip.txt"; }

std::string WebTargetOf(const InstallContext& context, const FileEntry& entry) {
  return context.webUpdateFolder + entry.storedName;
}

std::string TargetFolderOf(const FileEntry& entry) { return ParentFolder(entry.target); }

std::string PathFolderOf(const FileEntry& entry) { return ParentFolder(entry.path); }

std::string FileNameOf(const FileEntry& entry) { return FileNameOf(entry.target); }

std::string BaseNameOf(const FileEntry& entry) { return RemoveExtension(FileNameOf(entry.target)); }

// Whether an existing target is compared with the manifest (and replaced
// when it differs): a "one" entry, and an "update" entry without
// "download", are left as they are.
static bool InstallCompares(const FileEntry& e) { return !e.one && !(e.update && !e.download); }

// `installed`: what is at e.target now.
static bool DecideInstall(const InstallContext& context, FileEntry& e, const OnDisk& installed) {
  if (!InstallPlaces(context, e)) return false;
  if (!installed.exists) {
    e.state = "a";
    return true;
  }
  if (!InstallCompares(e)) return false;
  const std::string onDisk = installed.hashed ? installed.md5 : Md5Lower(context, e.target, installed.Facts());
  if (onDisk != e.md5 || (!e.zip.empty() && !Look(context, ZipMarkerOf(e)).exists)) {
    e.state = "m";
    return true;
  }
  return false;
}

// Where the web pass puts the entry. An ".update" file is published under
// its own relative path wherever it lies in the package, so that is also
// where the decision looks (otherwise one below the root would be copied
// again on every run).
std::string WebPathOf(const InstallContext& context, const FileEntry& e) {
  if (e.extension == names::kUpdateExtension || IsWebDigestEntry(e)) return context.webUpdateFolder + e.path;
  return WebTargetOf(context, e);
}

// `published`: what is at WebPathOf(e) now.
static bool DecideWeb(const InstallContext& context, FileEntry& e, const OnDisk& published) {
  const std::string webPath = WebPathOf(context, e);
  if (!published.exists) {
    e.state = "a";
    return true;
  }
  if (e.one) return false;
  if (e.update && !e.download) return false;
  if (Md5Lower(context, webPath, published.Facts()) != e.md5) {
    e.state = "m";
    return true;
  }
  return false;
}

// One manifest entry's decisions, taken on a worker: whether each pass
// queues it, with the state it is queued in, or finds it unchanged.
struct Decided {
  bool install = false, installUnchanged = false;
  bool web = false, webUnchanged = false;
  std::string installState, webState;
};

static void Decide(const InstallContext& context, const FileEntry& e, Decided& d) {
  // Each place is looked at once, for the decision and the count alike.
  FileEntry forInstall = e;
  const bool byOpening = e.type == "f" && context.placedIndex && context.placedIndex->HashesEverything() &&
                         InstallPlaces(context, e) && InstallCompares(e) &&
                         e.target.compare(0, context.tempFolder.size(), context.tempFolder) != 0;
  const OnDisk installed = byOpening ? LookByOpening(context, e.target) : Look(context, e.target);
  d.install = DecideInstall(context, forInstall, installed);
  d.installState = forInstall.state;
  // Unchanged: a target that is there and stays as it is (an entry this
  // pass never places is not counted).
  d.installUnchanged = !d.install && installed.exists;
  if (!e.web) return;
  FileEntry forWeb = e;
  const OnDisk published = Look(context, WebPathOf(context, e));
  d.web = DecideWeb(context, forWeb, published);
  d.webState = forWeb.state;
  d.webUnchanged = !d.web && published.exists;
}

bool ReadManifestEntries(const InstallContext& context, const std::string& text, std::vector<FileEntry>& entries) {
  entries.clear();
  // A member whose name holds path syntax is no entry (the reader's
  // `unreadable`).
  Manifest manifest;
  if (!ParseManifest(text, manifest)) return false;
  // One allocation for every entry.
  entries.reserve(manifest.entries.size());
  for (const ManifestEntry& listed : manifest.entries) {
    FileEntry e;
    FillEntry(context, listed, e);
    if (e.refused && (e.extension == names::kUpdateExtension || IsWebDigestEntry(e))) e.web = true;
    entries.push_back(std::move(e));
  }
  RefuseCaseTwins(entries);
  return true;
}

// Two entries whose paths differ only in case are one file on Windows: the
// second would silently replace the first. Both names cannot be what the
// release means, so the later entry is refused with the earlier one named.
static void RefuseCaseTwins(std::vector<FileEntry>& entries) {
  CaseTwinFinder twins;
  for (size_t k = 0; k < entries.size(); ++k) {
    FileEntry& e = entries[k];
    std::u16string wide;
    if (!e.refused || !LocalToWideStrict(e.path, kGbkCodePage, wide)) continue;
    if (!wide.empty() && wide.back() == u'\\') wide.pop_back();
    const size_t twin = twins.Add(wide, k);
    if (twin != CaseTwinFinder::kNone)
      e.refused = Result::Fail("path refused (differs only in case from " + entries[twin].path + ")", e.path);
  }
}

bool InstallPlaces(const InstallContext& context, const FileEntry& e) {
  const std::string target = LowerAscii(e.target);
  if (target == LowerAscii(context.ownFolder + context.exeFileName) ||
      target == LowerAscii(context.ownFolder + context.installerFileName))
    return false;
  return !e.hide && e.extension != names::kUpdateExtension;
}

bool ReadManifest(const InstallContext& context, const std::string& text, std::vector<FileEntry>& installQueue,
                  std::vector<FileEntry>& webQueue, PlacementCounts* installCounts, PlacementCounts* webCounts) {
  PlacementCounts ignored;
  PlacementCounts& installed = installCounts ? *installCounts : ignored;
  PlacementCounts& published = webCounts ? *webCounts : ignored;
  webQueue.clear();
  // The queue holds every entry while they are decided, and then only those
  // to place.
  if (!ReadManifestEntries(context, text, installQueue)) return false;
  // Each decision may hash a file (a /repair, a damaged index): they are
  // taken on a few threads, and the queues then kept in the manifest's order.
  std::vector<Decided> decided(installQueue.size());
  RunOnWorkers(installQueue.size(), kDecisionJobs, [&](size_t k) {
    if (installQueue[k].refused) Decide(context, installQueue[k], decided[k]);
    return true;
  });
  size_t kept = 0;
  for (size_t k = 0; k < installQueue.size(); ++k) {
    FileEntry& e = installQueue[k];
    const Decided& d = decided[k];
    // Named once, where it happens: placing a refused entry fails with the reason.
    bool keep = !e.refused;
    if (e.refused) {
      if (d.web) {
        webQueue.push_back(e);
        webQueue.back().state = d.webState;
      }
      if (d.installUnchanged) ++installed.unchanged;
      if (d.webUnchanged) ++published.unchanged;
      e.state = d.installState;
      keep = d.install;
    }
    if (!keep) continue;
    if (kept != k) installQueue[kept] = std::move(e);
    ++kept;
  }
  installQueue.erase(installQueue.begin() + static_cast<std::ptrdiff_t>(kept), installQueue.end());
  MarkOnlyUses(installQueue, webQueue);
  return true;
}

void NotePlacementCounts(const InstallContext& context, const char* pass, const PlacementCounts& counts) {
  context.Report().Note(std::string(pass) + ": " + std::to_string(counts.placed) + " placed, " +
                        std::to_string(counts.unchanged) + " unchanged, " + std::to_string(counts.failed) + " failed");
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

// Copies as CopyFile does (overwriting; the source's attributes and
// last-write time kept) with nothing more: Wine's CopyFile also asks for the
// volume's serial number, which its mount manager answers in milliseconds,
// and opens the destination once more to see whether it is the source.
static Result CopyOver(const std::string& from, const std::string& to) {
  UniqueHandle in(CreateFileA(from.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                              FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
  if (!in.valid()) return Result::FailWithLastError("open " + from + " to copy it to", to);
  FILE_BASIC_INFO basic{};
  if (!GetFileInformationByHandleEx(in.get(), FileBasicInfo, &basic, sizeof basic))
    return Result::FailWithLastError("read the attributes of", from);
  const DWORD attributes = basic.FileAttributes & kCopiedAttributes;
  UniqueHandle out(CreateFileA(to.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                               (attributes ? attributes : FILE_ATTRIBUTE_NORMAL) | FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
  if (!out.valid()) return Result::FailWithLastError("copy " + from + " to", to);
  // One buffer per placing thread, made once. A plain array, nothing to
  // destroy: a thread_local std::vector here crashed in its destructor as
  // worker threads ended under load (MinGW's thread-local storage).
  thread_local char buffer[kCopyBufferBytes];
  Result copied = Result::Ok();
  for (;;) {
    DWORD got = 0, put = 0;
    if (!ReadFile(in.get(), buffer, kCopyBufferBytes, &got, nullptr)) {
      copied = Result::FailWithLastError("read " + from + " to copy it to", to);
      break;
    }
    if (got == 0) break;
    if (!WriteFile(out.get(), buffer, got, &put, nullptr) || put != got) {
      copied = Result::FailWithLastError("copy " + from + " to", to);
      break;
    }
  }
  if (copied) {
    // Only the write time is set; zero leaves the other fields alone.
    FILE_BASIC_INFO times{};
    times.LastWriteTime = basic.LastWriteTime;
    if (!SetFileInformationByHandle(out.get(), FileBasicInfo, &times, sizeof times))
      copied = Result::FailWithLastError("keep the write time of", to);
  }
  out.reset();
  // A cut copy never stays under the real name.
  if (!copied) DeleteFileA(to.c_str());
  return copied;
}

// Where the extracted file lies now: the extraction may have spread the
// package's files into sub-folders of tempFolder.
static std::string SourceOf(const InstallContext& context, const FileEntry& e) {
  return context.extracted ? context.extracted->LocationOf(e.source) : e.source;
}

// An extracted file nothing else needs moves into place (the package is
// extracted anew on every run, nothing reads it back); a move that fails
// (another volume behind a junction, a scanner holding the file) copies. A
// moved file keeps its facts: the extracted package's listing gives them to
// the index without a look at the file. With `held`, the move goes through
// a handle that is kept for the journal's flush, and the facts are read
// through it: one open, one query and the rename per file.
static Result PutInPlace(const InstallContext& context, const FileEntry& e, UniqueHandle* held) {
  const std::string from = SourceOf(context, e);
  if (held && e.onlyUse && MoveFileHeld(from, e.target, *held)) {
    FileFacts facts;
    if (context.placedIndex && ReadOpenFileFacts(held->get(), e.target, facts))
      context.placedIndex->Moved(e.target, e.md5, facts);
    return Result::Ok();
  }
  // Only a listing gives the facts; a look without one would cost a call
  // for nothing.
  OnDisk source;
  if (context.listings) source = Look(context, from);
  if (e.onlyUse && MoveFileOver(from, e.target)) {
    if (source.listed && context.placedIndex) context.placedIndex->Moved(e.target, e.md5, source.facts);
    return Result::Ok();
  }
  return CopyOver(from, e.target);
}

// Under a journal a placed file's data is flushed before the commit:
// through `held` when the placement kept its handle, else by its path.
static void JournalWrote(const InstallContext& context, const std::string& path, UniqueHandle held) {
  if (context.journal) context.journal->Wrote(path, std::move(held));
}

static void MarkOnlyUses(std::vector<FileEntry>& installQueue, const std::vector<FileEntry>& webQueue) {
  std::unordered_map<std::string, int> uses;
  for (const FileEntry& e : installQueue) ++uses[LowerAscii(e.storedName)];
  for (const FileEntry& e : webQueue) ++uses[LowerAscii(e.storedName)];
  for (FileEntry& e : installQueue) e.onlyUse = e.type == "f" && uses[LowerAscii(e.storedName)] == 1;
}

// The old file steps aside as ".bak", the new one is copied in, and only then
// are the programs still running the old code ended. A leftover ".bak" makes
// the rename fail: the entry then stays as it was, so nothing is lost.
static Result ReplaceWithBackup(const InstallContext& context, const FileEntry& e, bool isLibrary) {
  const std::string backup = e.target + names::kBackupSuffix;
  // A target found missing when the manifest was read needs no second look.
  const bool present = e.state != "a" && PathExists(e.target);
  if (present && !MoveFileA(e.target.c_str(), backup.c_str()))
    return Result::FailWithLastError("move aside", e.target);
  Result copied = PutInPlace(context, e);
  // Nothing stepped aside: no program runs old code from it.
  if (!present) return copied;
  if (copied) {
    if (isLibrary)
      TerminateProcesses(std::string(), TargetFolderOf(e), 0, context.processId, context.exeFileName);
    else
      TerminateProcesses(FileNameOf(e), context.installFolder, 0, context.processId);
    context.Pause(kAfterTerminateWaitMs);
    DeleteFileA(backup.c_str());
  } else {
    MoveFileA(backup.c_str(), e.target.c_str());
  }
  return copied;
}

// Under a journal the old file steps aside as its backup and stays until the
// run commits (the run's undo puts it back); the programs still running the
// old code are written down, then ended, once the new file is in place.
static Result ReplaceJournalled(const InstallContext& context, const FileEntry& e, bool isLibrary) {
  const bool present = e.state != "a" && PathExists(e.target);
  if (Result way = context.journal->MakeWay(e.target); !way) return way;
  if (Result copied = PutInPlace(context, e); !copied) return copied;
  // Flushed by its path: a program is never kept from starting by a handle
  // open for writing on its file.
  JournalWrote(context, e.target);
  if (!present) return Result::Ok();
  const std::vector<std::string> running =
      isLibrary ? MatchingPrograms(std::string(), TargetFolderOf(e), context.processId, context.exeFileName)
                : MatchingPrograms(FileNameOf(e), context.installFolder, context.processId);
  if (running.empty()) return Result::Ok();
  if (Result noted = context.journal->WillEnd(running); !noted) return noted;
  if (isLibrary)
    TerminateProcesses(std::string(), TargetFolderOf(e), 0, context.processId, context.exeFileName);
  else
    TerminateProcesses(FileNameOf(e), context.installFolder, 0, context.processId);
  context.Pause(kAfterTerminateWaitMs);
  return Result::Ok();
}

// Up to three attempts to unpack the archive into `folder`, then the marker
// inside the archive's top folder there.
static Result UnpackInto(const InstallContext& context, const FileEntry& e, const std::string& folder) {
  Result extracted;
  for (int attempt = 0; attempt < kUnpackAttempts; ++attempt) {
    extracted = ExtractArchive(context.owner, e.target, folder, kArchiverSwitches);
    if (extracted) break;
    context.Report().Note(extracted.Describe());
    if (!context.Pause(kUnpackRetryWaitMs)) break;
  }
  if (!extracted) return extracted;
  // The archive holds one top folder named like the archive itself.
  const std::string marker = folder + BaseNameOf(e) + "\\" + names::kZipMarker;
  if (!FolderExists(folder + BaseNameOf(e))) return Result::Fail("archive has no top folder " + BaseNameOf(e), e.target);
  Result marked = WriteFileWithRetry(marker, std::string_view(), context.closing);
  if (marked) context.Pause(kAfterMarkerWaitMs);
  return marked;
}

// The unpacked new version replaces the old one: its programs stop, the old
// folder steps aside, the new one moves in, and only then is the old one
// removed. Any failure on the way leaves the old folder where it was.
static Result SwapInUnpacked(const InstallContext& context, const FileEntry& e, const std::string& staging) {
  const std::string unpacked = e.zipFolder + BaseNameOf(e);
  const std::string retired = unpacked + kRetiredSuffix;
  if (context.journal) {
    const std::vector<std::string> running =
        MatchingPrograms(std::string(), unpacked + "\\", context.processId, context.exeFileName);
    if (Result noted = context.journal->WillEnd(running); !noted) return noted;
  }
  TerminateProcesses(std::string(), unpacked + "\\", 0, context.processId, context.exeFileName);
  context.Pause(kAfterTerminateWaitMs);
  RemoveFolderTree(retired);
  Result aside;
  for (int attempt = 0; attempt < kUnpackAttempts; ++attempt) {
    // Under a journal the old folder is the backup: it stays until commit.
    if (context.journal)
      aside = context.journal->MoveAside(unpacked, retired);
    else if (MoveFileA(unpacked.c_str(), retired.c_str()))
      aside = Result::Ok();
    else
      aside = Result::FailWithLastError("move the unpacked folder aside", unpacked);
    if (aside) break;
    // A program that was just ended may still hold a file for a moment.
    if (!context.Pause(kUnpackRetryWaitMs)) break;
  }
  if (!aside) return aside;
  if (!MoveFileA((staging + BaseNameOf(e)).c_str(), unpacked.c_str())) {
    Result moved = Result::FailWithLastError("move the new unpacked folder in", unpacked);
    MoveFileA(retired.c_str(), unpacked.c_str());
    return moved;
  }
  if (!context.journal) RemoveFolderTree(retired);
  return Result::Ok();
}

// The new version is unpacked beside the unpacked folder and swapped in, so
// a failure leaves the old module working. Under a journal the staging
// folder is written down first (a run killed while unpacking leaves none).
static Result UnpackBeside(const InstallContext& context, const FileEntry& e) {
  const std::string staging = e.zipFolder + BaseNameOf(e) + kStagingSuffix;
  RemoveFolderTree(staging);
  Result done;
  if (context.journal) done = context.journal->WillCreate(staging, true);
  if (done) done = UnpackInto(context, e, staging);
  if (done) done = SwapInUnpacked(context, e, staging);
  RemoveFolderTree(staging);
  return done;
}

static Result UnpackArchive(const InstallContext& context, const FileEntry& e) {
  const std::string unpacked = e.zipFolder + BaseNameOf(e);
  context.Pause(kBeforeUnpackWaitMs);
  Result done;
  if (PathExists(ZipMarkerOf(e))) {
    // A new version of an archive unpacked earlier.
    done = UnpackBeside(context, e);
  } else if (context.journal && FolderExists(unpacked)) {
    // An unmarked folder the undo could not restore if the archive were
    // unpacked over it: it is swapped like a marked one.
    done = UnpackBeside(context, e);
  } else {
    // Nothing marked there yet: unpacked in place, over what may be there
    // (under a journal, into a folder written down as the run's).
    if (context.journal) done = context.journal->EnsureFolder(e.zipFolder);
    if (done && context.journal) done = context.journal->WillCreate(unpacked, true);
    if (done) done = UnpackInto(context, e, e.zipFolder);
  }
  // Without the new version in place the next run must find the archive
  // missing and try again.
  if (!done) DeleteFileA(e.target.c_str());
  return done;
}

// The extracted file is what the manifest lists: a half-written or
// tampered file in temp\ is never installed.
// A file this run's extraction wrote was hashed as it was written: that MD5
// is compared, the file is not read again, nor looked for (it lies where
// the report put it; one gone since fails its copy or move, named there).
static Result CheckSource(const InstallContext& context, const FileEntry& e) {
  const std::string source = SourceOf(context, e);
  std::string written;
  if (e.type == "f" && context.extracted && context.extracted->Md5Of(e.source, written)) {
    if (written != e.md5) return Result::Fail("extracted file differs from the manifest's MD5", source);
    return Result::Ok();
  }
  if (!PathExists(source)) return Result::Fail("placement source missing", source);
  if (e.type == "f" && Md5Lower(context, source) != e.md5)
    return Result::Fail("extracted file differs from the manifest's MD5", source);
  return Result::Ok();
}

Result PlaceEntry(const InstallContext& context, const FileEntry& e) {
  if (!e.refused) return e.refused;
  // A folder is made whether or not the package stores anything for it
  // (the ".dir" file of our own publisher, or nothing at all).
  if (e.type == "d") {
    if (context.journal) return context.journal->EnsureFolder(e.target);
    EnsureFolderFor(e.target);
    if (CreateDirectoryA(StripTrailingBackslash(e.target).c_str(), nullptr) || FolderExists(e.target))
      return Result::Ok();
    return Result::FailWithLastError("create folder", e.target);
  }
  if (Result checked = CheckSource(context, e); !checked) return checked;
  if (Result folder = PrepareFolderOf(context, e.target); !folder) return folder;
  if (e.type != "f") return Result::Ok();
  if (context.journal && (e.extension == ".exe" || e.extension == ".dll"))
    return ReplaceJournalled(context, e, e.extension == ".dll");
  if (e.extension == ".exe") {
    if (FindProcess(FileNameOf(e), context.installFolder) < 1) return PutInPlace(context, e);
    return ReplaceWithBackup(context, e, false);
  }
  if (e.extension == ".dll") return ReplaceWithBackup(context, e, true);
  // A nested archive is read by the archiver once in place: no handle open
  // for writing may stand in its way, and it is flushed when unpacked.
  UniqueHandle held;
  const bool hold = (context.journal || context.placedIndex) && e.zip.empty();
  Result copied = MakeWay(context, e.target);
  if (copied) copied = PutInPlace(context, e, hold ? &held : nullptr);
  if (copied && !e.zip.empty()) copied = UnpackArchive(context, e);
  if (copied) JournalWrote(context, e.target, std::move(held));
  return copied;
}

Result PublishEntry(const InstallContext& context, const FileEntry& e) {
  if (!e.refused) return e.refused;
  if (e.type == "d") return Result::Ok();
  if (Result folder = PrepareFolderOf(context, WebTargetOf(context, e)); !folder) return folder;
  if (e.type != "f") return Result::Ok();
  if (Result checked = CheckSource(context, e); !checked) return checked;
  if (e.extension == names::kUpdateExtension) {
    const std::string published = WebPathOf(context, e);
    // An ".update" below the root needs its folder.
    if (Result folder = PrepareFolderOf(context, published); !folder) return folder;
    return CopyInto(context, SourceOf(context, e), published);
  }
  if (IsWebDigestEntry(e)) {
    Result copied = CopyInto(context, SourceOf(context, e), context.webUpdateFolder + e.path);
    if (!copied) return copied;
    // The installation's own copy of the digest is best effort, as before.
    const std::string localDigest = context.installFolder + names::kWebDigest;
    if (Result way = MakeWay(context, localDigest); !way) return way;
    WriteFileWithRetry(localDigest, e.md5, context.closing);
    const std::string webDigest = context.webUpdateFolder + names::kWebDigest;
    if (Result way = MakeWay(context, webDigest); !way) return way;
    if (context.journal) context.journal->Wrote(localDigest);
    if (!WriteWholeFile(webDigest, e.md5)) {
      // The platform's web server may hold the file open.
      if (context.journal)
        if (Result noted = context.journal->WillEnd(
                MatchingPrograms(names::kWebServerProgram, context.ownFolder, context.processId));
            !noted)
          return noted;
      TerminateProcesses(names::kWebServerProgram, context.ownFolder, 0, context.processId);
      context.Pause(kAfterTerminateWaitMs);
      if (Result written = WriteFileWithRetry(webDigest, e.md5, context.closing); !written) return written;
    }
    if (context.journal) context.journal->Wrote(webDigest);
    return Result::Ok();
  }
  return CopyInto(context, SourceOf(context, e), WebTargetOf(context, e));
}

}  // namespace zir
