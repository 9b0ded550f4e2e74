// What the installation's folders hold, each folder read in one enumeration
// (FileIdBothDirectoryInfo: every name comes with its file ID, size and
// times) instead of a look-up, an open and a query per file. A run asks it
// while it decides what to place, before it changes anything.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "engine/placement/placement_index.h"

namespace zir {

// One folder's entries.
class FolderListing {
 public:
  struct Entry {
    FileFacts facts;  // files only
    bool folder = false;
  };
  // False when the folder cannot be listed (missing, not a folder, refused).
  bool Read(const std::string& folder);
  // The entry named `name` (a plain name, letter case ignored), or null.
  const Entry* Find(const std::string& name) const;
  size_t size() const { return entries_.size(); }

 private:
  std::unordered_map<std::u16string, Entry> entries_;  // by upper-cased name
};

// The folders of one run, each listed the first time a path in it is asked
// about. A folder whose parent's listing does not show it is missing without
// being asked itself: a first install learns that every target is missing
// from one listing of the drive's root. Safe from several threads.
class FolderListings {
 public:
  enum class Kind { kMissing, kFile, kFolder };
  // What `path` (a file or a folder, with or without a trailing backslash)
  // names; `facts` receives a file's facts when its folder was listed. A
  // folder that exists but cannot be listed (refused, not on a drive) is
  // asked path by path, and gives no facts.
  Kind Look(const std::string& path, FileFacts* facts = nullptr);
  // Folders read so far.
  size_t Listed() const;
  // Drops every listing (their memory with them); a later look lists anew.
  void Forget();

 private:
  struct Folder {
    bool missing = false;
    std::unique_ptr<FolderListing> listing;  // null for a missing or unlistable folder
  };
  // What is known of `folder` (ending in a backslash), listed on first use.
  const Folder& FolderOf(const std::string& folder);

  mutable std::mutex mutex_;
  std::map<std::string, Folder> folders_;  // by lower-cased folder
  size_t listed_ = 0;
};

}  // namespace zir
