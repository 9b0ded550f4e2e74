/*
 * Puts the carried archiver library on disk, loads it and unpacks archives through its
 * command-line entry point. DeployArchiver has to run first: it fills the function table that
 * BoundArchiver hands out, and ExtractArchive returns false while that table has no SevenZip
 * entry. ExtractProgress has the form of the callback ExtractArchive accepts; it turns byte counts
 * into the position of the progress bar and shares lastPercent from one report to the next.
 */
#include "archive_extract.h"

#include <algorithm>
#include <string_view>

#include "blobs.h"
#include "digest_service.h"
#include "handles.h"
#include "install_driver.h"
#include "installer_state.h"
#include "text.h"

namespace zir {

std::atomic<int32_t> lastPercent{0};

// Writing the carried library: the file can be briefly held by a virus
// scanner or a previous installer that is still exiting.
static constexpr int kArchiverWriteAttempts = 3;
static constexpr DWORD kArchiverWriteRetryMs = 1000;
static constexpr char kArchiverFileName[] = "7-zip32.dll";

static std::string TrimSpaces(std::string_view text);
static bool WriteWholeFile(const std::string& path, std::string_view bytes);
static bool SameAsCarried(const std::string& path, std::string_view carried);
static UniqueModule& LoadedArchiver();

// Strips spaces only; tabs and inner spaces stay. For "  a b " begin is 2 and end is 4, which
// gives the 3 characters "a b"; text of spaces alone gives empty.
static std::string TrimSpaces(std::string_view text) {
  size_t begin = text.find_first_not_of(' ');
  if (begin == std::string_view::npos) return {};
  size_t end = text.find_last_not_of(' ');
  return std::string(text.substr(begin, end - begin + 1));
}

static bool WriteWholeFile(const std::string& path, std::string_view bytes) {
  std::u16string wide = LocalToWide(path);
  // Share mode 0 makes the open fail while another process holds the file, which is the case the
  // retries wait out. CREATE_ALWAYS empties an existing file, so each attempt starts from nothing.
  UniqueHandle file(CreateFileW(AsWide(wide), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) return false;
  DWORD written = 0;
  if (!WriteFile(file.get(), bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr)) return false;
  return written == bytes.size();
}

// False means "not proven equal": a missing file, a directory or an absent digest service all lead
// the caller to write the file.
static bool SameAsCarried(const std::string& path, std::string_view carried) {
  DWORD attributes = GetFileAttributesW(AsWide(LocalToWide(path)));
  if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY)) return false;
  DigestService* digests = State().digests;
  if (!digests) return false;
  std::string onDisk = digests->Md5OfFile(path);
  // An unreadable file gives no digest: write it afresh.
  return !onDisk.empty() && onDisk == digests->Md5OfBytes(carried);
}

// The library stays loaded for the rest of the process.
static UniqueModule& LoadedArchiver() {
  static UniqueModule module;
  return module;
}

ArchiverFunctions& BoundArchiver() {
  static ArchiverFunctions functions;
  return functions;
}

void DeployArchiver() {
  // The name is appended as it stands, so ownFolder must already end in a separator.
  const std::string path = State().ownFolder + kArchiverFileName;
  const std::string_view carried = GetBlob(BlobId::Archiver).bytes();
  if (!SameAsCarried(path, carried)) {
    for (int attempt = 1; attempt <= kArchiverWriteAttempts; ++attempt) {
      if (WriteWholeFile(path, carried)) break;
      // No pause after the last attempt: three attempts wait two seconds at most, and the calling
      // thread is blocked meanwhile.
      if (attempt < kArchiverWriteAttempts) Sleep(kArchiverWriteRetryMs);
    }
  }
  UniqueModule& module = LoadedArchiver();
  module.reset(LoadLibraryExW(AsWide(LocalToWide(path)), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH));
  ArchiverFunctions& bound = BoundArchiver();
  // Cleared before the load is tested, so a failed load leaves null entries instead of pointers
  // from an earlier one.
  bound = ArchiverFunctions();
  if (!module) return;
  HMODULE m = module.get();
  bound.setOwnerWindowEx =
      reinterpret_cast<decltype(bound.setOwnerWindowEx)>(GetProcAddress(m, "SevenZipSetOwnerWindowEx"));
  bound.sevenZip = reinterpret_cast<decltype(bound.sevenZip)>(GetProcAddress(m, "SevenZip"));
  bound.killOwnerWindowEx =
      reinterpret_cast<decltype(bound.killOwnerWindowEx)>(GetProcAddress(m, "SevenZipKillOwnerWindowEx"));
}

bool ExtractArchive(HWND owner, const std::string& archivePath, const std::string& outFolder,
                    const std::string& switches, std::string* outputText, ArchiverProc callback) {
  if (outputText) outputText->clear();
  const std::string archive = TrimSpaces(archivePath);
  if (archive.empty()) return false;
  // Quotes keep paths with spaces whole. Archive C:\a b.7z, switches -y and folder D:\out give: x
  // "C:\a b.7z" -y -o"D:\out"
  std::string line = "x \"" + archive + "\"";
  const std::string trimmedSwitches = TrimSpaces(switches);
  if (!trimmedSwitches.empty()) line += " " + trimmedSwitches;
  const std::string folder = TrimSpaces(outFolder);
  if (!folder.empty()) line += " -o\"" + folder + "\"";

  const ArchiverFunctions& bound = BoundArchiver();
  // Without a loaded library there is nothing to call.
  if (!bound.sevenZip) return false;
  if (bound.setOwnerWindowEx) bound.setOwnerWindowEx(owner, callback);
  std::string output(kArchiverOutputSize, ' ');
  int rc = bound.sevenZip(owner, line.c_str(), &output[0], kArchiverOutputSize);
  if (bound.killOwnerWindowEx) bound.killOwnerWindowEx(owner);
  // Cuts at the first zero byte; if there is none, find gives npos and the whole buffer is kept.
  // The text is handed over even when the call failed.
  if (outputText) *outputText = output.substr(0, output.find('\0'));
  return rc == 0;
}

BOOL WINAPI ExtractProgress(HWND window, UINT message, UINT state, void* info) {
  if (state != kArchiverStateInProcess || !info) return TRUE;
  const auto* progress = static_cast<const ArchiverProgressInfo*>(info);
  // A file of size 0 has no percentage: the bar stays where it is.
  if (progress->fileSize == 0) return TRUE;
  // Clamping holds the result at 100. Multiplying before dividing keeps the integer fraction: 1500
  // of 4000 bytes gives 150000 / 4000 = 37, and the bar is set to 0.37.
  uint64_t written = std::min(progress->writtenSize, progress->fileSize);
  int32_t percent = static_cast<int32_t>(written * 100 / progress->fileSize);
  if (percent > lastPercent.load()) SetProgress(static_cast<float>(percent) / 100.0f);
  // Stored even when lower: after 80, a report of 5 leaves the bar alone, but a following 6
  // exceeds the stored 5 and moves it.
  lastPercent.store(percent);
  return TRUE;
}

}  // namespace zir
