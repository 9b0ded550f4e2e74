// The installation's fixed names and waits: what the installer writes and
// reads on disk, in the registry and on the download server. The publisher
// tool (tools/zir-publish) builds the server's tree from the same names, so
// the two can never drift apart.
//
// Names are plain ASCII unless marked Utf8 (convert those with Utf8ToLocal
// before they touch a path).
#pragma once

#include <cstdint>

namespace zir::names {

// The installation: "<drive>:\tavrin\".
inline constexpr char kPlatformFolder[] = "tavrin";
inline constexpr char kInstallFolderTail[] = ":\\tavrin\\";
inline constexpr char kTempFolder[] = "temp\\";                         // in the installation
inline constexpr char kWebUpdateFolder[] = "WebService\\Html\\update\\";  // in the installation
inline constexpr char kCacheFolder[] = "cache\\";                       // beside the installer

// Files of the package and of the download server.
inline constexpr char kManifest[] = "md5.update";            // the package's file manifest
inline constexpr char kWebDigest[] = "md5_update.update";    // the web service's digest record
inline constexpr char kWebDigestSource[] = "ktupdate.dat";   // the package-root entry it is made from
inline constexpr char kPackageList[] = "setup.update";       // names the package's volumes
inline constexpr char kVolumeInfix[] = "_setup.7z.";         // time + infix + suffix
inline constexpr char kFirstVolume[] = "001";
inline constexpr char kInstallerName[] = "ZIRadazev.exe";
inline constexpr char kInstallerDigest[] = "ZIRadazev.update";  // the published installer's MD5 (older installers)
// The published installer's MD5, SHA-256, size and build time
// (installer_release.h): what this installer's self-update reads.
inline constexpr char kInstallerRelease[] = "ZIRadazev.release";
inline constexpr char kZipMarker[] = "zip.txt";              // an unpacked nested archive's marker
inline constexpr char kUpdateExtension[] = ".update";        // published, never installed
// The per-file store beside the volumes: one object per distinct content,
// "<store>/<sha256>" stored as it is or "<store>/<sha256>.xz" encoded, and
// one file index per release, time + ".files", named by the signed list.
inline constexpr char kStoreFolder[] = "files";
inline constexpr char kObjectEncodedExtension[] = ".xz";
// Beside the objects: "patches/<sha256 old>-<sha256 new>.zst", a zstd frame
// that turns one content into another (engine/store/patch_decoder.h).
inline constexpr char kPatchFolder[] = "patches";
inline constexpr char kPatchExtension[] = ".zst";
inline constexpr char kFileIndexSuffix[] = ".files";
inline constexpr char kListFileIndexKey[] = "files";  // the list's key naming the index
// The LZMA2 dictionary an object's xz blocks may declare. The publisher gives
// each object one just big enough for its file (the next power of two, at
// least the format's smallest, 4 KiB) and never more than its presets' largest
// (64 MiB); the installer's decoder refuses a larger one before allocating
// it: four objects decode at once in a 32-bit process, and an object must
// not choose how much memory that costs. The publisher's verify holds to
// the same bound.
inline constexpr uint64_t kMinObjectDictionary = 4096;
inline constexpr uint64_t kMaxObjectDictionary = uint64_t(64) << 20;
// The largest dictionary an object that decodes to `size` bytes may declare.
inline constexpr uint64_t ObjectDictionaryBound(uint64_t size) {
  uint64_t bound = kMinObjectDictionary;
  while (bound < size && bound < kMaxObjectDictionary) bound <<= 1;
  return bound;
}

// The installer beside itself.
inline constexpr char kConfigFile[] = "config.ini";
inline constexpr char kCurlLibrary[] = "libcurl.dll";
inline constexpr char kEngineLibrary[] = "node.dll";
inline constexpr char kArchiverLibrary[] = "7-zip32.dll";
inline constexpr char kUninstallArgument[] = "-un";
inline constexpr char kBackupSuffix[] = ".bak";    // the file a replaced program steps aside to
inline constexpr char kDownloadSuffix[] = ".dat";  // the downloaded installer: <md5>.dat
inline constexpr char kUpdateFolder[] = "ZIRadazev.new\\";  // beside the installer: its private download folder
inline constexpr char kChannel[] = "r";

// Programs of the platform the installer acts on.
inline constexpr char kStarterProgram[] = "VEDedadeRidezi.exe";
inline constexpr char kWebServerProgram[] = "nginx.exe";

// Registration.
inline constexpr char kUninstallKeyPath[] = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\tavrin";
inline constexpr char kInstallLocationValue[] = "InstallLocation";
inline constexpr char kServerShortcutUtf8[] = "Velmora服务端.lnk";   // on the desktop
inline constexpr char kConsoleShortcutUtf8[] = "Velmora控制台.lnk";  // on the desktop
inline constexpr char kUninstallShortcut[] = "Uninstall.lnk";        // in the installation
inline constexpr char kConsoleIconUtf8[] = "控制台\\ico_console.ico";  // in the installation

// Waits and attempts. The café's uplink drops often, and a scanner or the
// platform's web server holds a just-written file for a moment: the list,
// the volumes, nested archives and file writes get three attempts, three
// seconds apart; a carried library and the self-update check three, one
// second apart.
inline constexpr int kAttempts = 3;
inline constexpr uint32_t kRetryWaitMs = 3000;
inline constexpr uint32_t kShortRetryWaitMs = 1000;
inline constexpr int kCountdownFrom = 3;
inline constexpr uint32_t kCountdownStepMs = 1000;
// A replaced program gets this long to let go of its old file.
inline constexpr uint32_t kAfterTerminateWaitMs = 500;

}  // namespace zir::names
