// File placement: the per-file decisions taken from the package's manifest
// ("md5.update"), and the two passes that put files into the installation
// (installQueue) and publish them for the platform's web service (webQueue).
// Placement is incremental: an entry whose target already holds the listed
// content is left alone.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "engine/install/install_context.h"
#include "result.h"

namespace zir {

struct FileEntry {
  std::string name;          // member name, lower-cased
  std::string md5;           // lower-cased
  std::string path;          // relative to installFolder
  std::string target;        // installFolder + path
  std::string source;        // tempFolder + storedName
  std::string state;         // "a" target missing, "m" target differs
  std::string extension;     // type "f": lower-cased, dot included
  std::string type;          // "f" file, "d" folder
  bool web = false;
  std::string ex;
  std::string storedName;    // md5 + ex
  bool one = false;
  std::string zip;
  std::string zipFolder;     // installFolder + zip, when zip is set
  bool hide = false;
  bool download = false;
  bool update = false;
  // Why the entry's names were refused (a path that would leave its folder,
  // a device, a stream, a trailing dot); ok for an entry that may be placed.
  Result refused;
  // No other queued entry uses this entry's extracted file: placing it moves
  // the file out of tempFolder instead of copying it.
  bool onlyUse = false;
};

// The marker of an unpacked archive: zipFolder + BaseNameOf(entry) + "\zip.txt".
std::string ZipMarkerOf(const FileEntry& entry);

// Names joined from an entry's fields when they are needed, not kept with
// each of a release's ten thousand entries: webUpdateFolder + storedName;
// the folder of target; the folder of path ("\" at the package root); the
// file name of target, and that name without its extension (an archive's
// unpack folder).
std::string WebTargetOf(const InstallContext& context, const FileEntry& entry);
std::string TargetFolderOf(const FileEntry& entry);
std::string PathFolderOf(const FileEntry& entry);
std::string FileNameOf(const FileEntry& entry);
std::string BaseNameOf(const FileEntry& entry);

// What one pass of placement decided, for the log: entries put in place,
// left as they were (already holding the listed content), and failed.
struct PlacementCounts {
  int32_t placed = 0;
  int32_t unchanged = 0;
  int32_t failed = 0;

  void Count(const Result& placement) { ++(placement ? placed : failed); }
};

// Reads the manifest text into the two queues (both cleared first), with the
// install and web decisions taken against what is on disk now. False when
// the text is empty or not JSON. An entry whose path, zip folder or stored
// name would lead outside installFolder, webUpdateFolder or tempFolder, or
// names what Windows would not write as given (a device such as "com1.txt",
// a stream, a trailing dot or space), goes into installQueue with its
// `refused` reason: placing it fails, and nothing of it is written.
// The counts given receive each pass's unchanged entries. An install entry
// whose extracted file no other queued entry (of either queue) uses is
// marked `onlyUse`.
// Every entry of the manifest `text`, filled in and checked (`refused`) but
// not decided: nothing on disk is read. False when the text is empty or not
// JSON.
bool ReadManifestEntries(const InstallContext& context, const std::string& text, std::vector<FileEntry>& entries);

// Whether the install pass places the entry at all: the installer never
// replaces itself, and hidden entries and ".update" files are the web
// pass's.
bool InstallPlaces(const InstallContext& context, const FileEntry& entry);

bool ReadManifest(const InstallContext& context, const std::string& text, std::vector<FileEntry>& installQueue,
                  std::vector<FileEntry>& webQueue, PlacementCounts* installCounts = nullptr,
                  PlacementCounts* webCounts = nullptr);

// Notes "<pass>: N placed, N unchanged, N failed" on the context's reporter.
void NotePlacementCounts(const InstallContext& context, const char* pass, const PlacementCounts& counts);

// Moves the ".exe" entries to the front, in their order, by swaps. `keepGoing`
// is asked before each position; false stops the walk and is returned.
bool OrderExecutablesFirst(std::vector<FileEntry>& queue, const std::function<bool()>& keepGoing);

// Places one entry of installQueue (folders, programs and libraries that may
// be running, nested archives, plain files). The reason names the path and
// the Win32 error of the step that failed.
Result PlaceEntry(const InstallContext& context, const FileEntry& entry);

// Where the web pass puts the entry (WebTargetOf, or its own relative path
// below webUpdateFolder for ".update" files and the web digest's source).
std::string WebPathOf(const InstallContext& context, const FileEntry& entry);

// Publishes one entry of webQueue into webUpdateFolder.
Result PublishEntry(const InstallContext& context, const FileEntry& entry);

}  // namespace zir
