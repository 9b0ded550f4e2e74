// The files a release no longer lists, removed through the run's journal.
//
// A removed file or folder steps aside to a backup at the installation's
// root (not beside it: its folder must be able to empty and go too), which
// the commit deletes and a rollback puts back. A folder goes only after the
// files in it, so a rollback (last change first) brings the folder back
// before its files.
#include "engine/placement/removed_files.h"

#include <windows.h>

#include <algorithm>
#include <set>
#include <vector>

#include "digest_service.h"
#include "engine/journal/install_journal.h"
#include "engine/placement/file_placement.h"
#include "engine/placement/placement_index.h"
#include "files.h"
#include "handles.h"
#include "install_names.h"
#include "text.h"

namespace zir {

// Backups of removed paths at the installation's root: "~removed.<n>.bak".
constexpr char kRemovedBackupPrefix[] = "~removed.";
constexpr int kRemovedBackupNames = 100000;

static std::string PathKey(const std::string& relative);
static std::set<std::string> ListedPaths(const std::vector<FileEntry>& entries);
static std::string PlacedMd5(const InstallContext& context, const std::string& path);
static bool IsEmptyFolder(const std::string& folder);
static Result RemoveOne(const InstallContext& context, const std::string& path, bool folder);

// A manifest path as compared: lower case, no trailing backslash.
static std::string PathKey(const std::string& relative) { return LowerAscii(StripTrailingBackslash(relative)); }

// Every path the release names, and every folder it needs for them.
static std::set<std::string> ListedPaths(const std::vector<FileEntry>& entries) {
  std::set<std::string> listed;
  for (const FileEntry& e : entries)
    for (std::string p = PathKey(e.path); !p.empty(); p = PathKey(ParentFolder(p)))
      if (!listed.insert(p).second) break;
  return listed;
}

// What the file holds now, as the placement knows it: the index's row when
// the file is unchanged since it was placed, otherwise its content hashed.
static std::string PlacedMd5(const InstallContext& context, const std::string& path) {
  if (context.placedIndex) return context.placedIndex->Md5Of(path);
  return context.digests ? LowerAscii(context.digests->Md5OfFile(path)) : std::string();
}

static bool IsEmptyFolder(const std::string& folder) {
  WIN32_FIND_DATAA found{};
  UniqueFind find(FindFirstFileA((EnsureTrailingBackslash(folder) + "*").c_str(), &found));
  if (!find.valid()) return false;
  do {
    const std::string name = found.cFileName;
    if (name != "." && name != "..") return false;
  } while (FindNextFileA(find.get(), &found));
  return true;
}

static Result RemoveOne(const InstallContext& context, const std::string& path, bool folder) {
  if (!context.journal) {
    // A run without a journal (the install benchmark's baseline) cannot undo.
    if (folder ? RemoveDirectoryA(path.c_str()) : DeleteFileA(path.c_str())) return Result::Ok();
    return Result::FailWithLastError(folder ? "remove folder" : "remove", path);
  }
  for (int n = 1; n < kRemovedBackupNames; ++n) {
    const std::string backup = context.installFolder + kRemovedBackupPrefix + std::to_string(n) + names::kBackupSuffix;
    if (PathExists(backup)) continue;
    return context.journal->MoveAside(path, backup);
  }
  return Result::Fail("no free backup name for", path);
}

Result RemoveDroppedFiles(const InstallContext& context, const std::string& installed, const std::string& release,
                          RemovalCounts& counts) {
  counts = RemovalCounts();
  std::vector<FileEntry> before, now;
  // A first installation has no manifest yet; one that does not read
  // vouches for nothing, and nothing is removed on its word.
  if (installed.empty() || !ReadManifestEntries(context, installed, before)) return Result::Ok();
  if (!ReadManifestEntries(context, release, now)) return Result::Fail("read the release's manifest");
  const std::set<std::string> listed = ListedPaths(now);
  Reporter& report = context.Report();
  std::set<std::string> folders;  // relative, of the installed release, no longer listed
  Result outcome;
  for (const FileEntry& e : before) {
    if (!e.refused || listed.count(PathKey(e.path))) continue;
    for (std::string p = PathKey(e.path); !p.empty(); p = PathKey(ParentFolder(p)))
      if (!listed.count(p) && (p != PathKey(e.path) || e.type == "d")) folders.insert(p);
    if (e.type != "f" || !InstallPlaces(context, e)) continue;
    const DWORD attributes = GetFileAttributesA(e.target.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) continue;
    // A link or a folder in its place is not what was placed there.
    if ((attributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) ||
        PlacedMd5(context, e.target) != e.md5) {
      ++counts.kept;
      report.Note("kept (no longer in the release, changed since it was placed): " + e.target);
      continue;
    }
    outcome = RemoveOne(context, e.target, false);
    if (!outcome) break;
    if (context.placedIndex) context.placedIndex->Forget(e.target);
    ++counts.files;
    report.Note("removed (no longer in the release): " + e.target);
  }
  // The deepest first: a parent can empty only once its children went.
  std::vector<std::string> order(folders.begin(), folders.end());
  std::sort(order.begin(), order.end(),
            [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  for (size_t k = 0; k < order.size() && outcome; ++k) {
    const std::string folder = StripTrailingBackslash(context.installFolder + order[k]);
    const DWORD attributes = GetFileAttributesA(folder.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_DIRECTORY) ||
        (attributes & FILE_ATTRIBUTE_REPARSE_POINT) || !IsEmptyFolder(folder))
      continue;
    outcome = RemoveOne(context, folder, true);
    if (outcome) ++counts.folders;
  }
  if (counts.files || counts.folders || counts.kept)
    report.Note("no longer in the release: " + std::to_string(counts.files) + " files and " +
                std::to_string(counts.folders) + " folders removed, " + std::to_string(counts.kept) + " kept");
  return outcome;
}

}  // namespace zir
