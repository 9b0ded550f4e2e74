// The store's patches, "<out>/<channel>/patches/<sha256 old>-<sha256 new>.zst":
// for a file whose content changed since one of the last few releases, one
// zstd frame made with the old content as its prefix (long-distance
// matching, a window reaching back over the whole old content:
// engine/store/patch_decoder.h). An installer that holds the old content
// fetches the patch instead of the whole object. Like an object, a patch is
// written once under a temporary name, linked into place, never rewritten,
// and pruned when no kept release names it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "formats/file_index.h"

namespace zir::publish {

// Patches are made against the contents of this many earlier releases.
constexpr int kDefaultPatchFromReleases = 3;
// A patch is kept only when it is smaller than this share of the whole
// object: below that, the decoding and the second request are worth it.
constexpr double kPatchShareOfObject = 0.8;

// A content a member had in an earlier release.
struct EarlierContent {
  std::string sha256;
  uint64_t size = 0;
  std::string md5;
};

// The contents each member (by its name as the index reader keys it:
// lower-cased, in the manifest's code page) had in the newest `releases`
// releases of the channel before `stamp`, oldest first and without repeats.
// An index that cannot be read gives nothing (no patches against it).
std::map<std::string, std::vector<EarlierContent>> EarlierContents(const std::filesystem::path& channelFolder,
                                                                   const std::string& stamp, int releases);

// One patch to consider: from an earlier content to a file of this release.
struct PatchJob {
  EarlierContent from;
  std::string to;          // SHA-256 of the new content
  uint64_t toSize = 0;
  std::string toPath;      // the new file
  uint64_t objectBytes = 0;  // its whole object's size
};

struct PatchOutcome {
  StorePatch ref;        // ref.from empty: no patch (one would not pay, or no old object)
  bool written = false;  // false: the patch was there already
};

// Makes the patch of `job` in `channelFolder`'s patches/ (the old content
// comes from its object in the store), or takes the one already there.
// False with `error` only when something is broken (unreadable files, a
// failing encoder); a patch that does not pay is no error.
bool PutPatch(const std::filesystem::path& channelFolder, const PatchJob& job, PatchOutcome* outcome,
              std::string* error);

// A file of the release being built, as the patches see it.
struct PatchTarget {
  std::string id;  // the manifest member
  std::string sha256;
  uint64_t size = 0;
  std::string path;
  uint64_t objectBytes = 0;  // its whole object's size
};

struct PatchReport {
  int patches = 0, patchesWritten = 0;
  uint64_t patchBytes = 0, patchBytesWritten = 0;
  std::vector<std::filesystem::path> written;  // the patches this call wrote
};

// The patches of a release: for every file whose member held other content
// in the newest `releases` releases before `stamp`, a patch from each such
// content, `jobs` made at once. `byContent` gets, per new content's SHA-256,
// the patches that lead to it (what the index lists for every member with
// that content).
bool PublishPatches(const std::filesystem::path& channelFolder, const std::string& stamp, int releases, int jobs,
                    const std::vector<PatchTarget>& targets,
                    std::map<std::string, std::vector<StorePatch>>* byContent, PatchReport* report,
                    std::string* error);

// Checks the patch `ref` names: its own size and SHA-256, then, when its
// old object is still in the store (`*applied` true), applies it to that
// object and checks that the result has `size` bytes and SHA-256 `sha256`.
// Without the old object (pruned with its release) only the frame's header
// is checked against `size`.
bool CheckPatch(const std::filesystem::path& channelFolder, const StorePatch& ref, const std::string& sha256,
                uint64_t size, bool* applied, std::string* why);

// The content of the store's object of `sha256` (encoded or raw), `size`
// bytes as the bound. False when there is no sound object of it.
bool ReadObjectContent(const std::filesystem::path& storeFolder, const std::string& sha256, uint64_t size,
                       std::string* content, std::string* why);

}  // namespace zir::publish
