#include "engine/extract/archive_extract.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "digest_service.h"
#include "files.h"
#include "handles.h"
#include "install_names.h"
#include "library_loader.h"
#include "text.h"

namespace zir {

static std::string TrimSpaces(std::string_view text);
static UniqueModule& LoadedArchiver();
static BOOL WINAPI ObserverTrampoline(HWND window, UINT message, UINT state, void* info);
static BOOL WINAPI VolumeWaitTrampoline(void* user, UINT number, UINT request, ULONGLONG* size);
static std::string SpreadFolderOf(const std::string& path);
static std::string BytesOfHex(std::string_view hex);

// The observer of the extraction running on this thread and where it
// records what was written: the library's callback carries no user data, and
// calls back on the thread of the call.
static thread_local const ExtractObserver* currentObserver = nullptr;
static thread_local WrittenFiles* currentWritten = nullptr;
// Sub-folders of a spread extraction: 256, a few dozen files each in a
// package of ten thousand.
constexpr uint32_t kSpreadMask = 0xff;
// FNV-1a over the name's bytes picks the sub-folder.
constexpr uint32_t kFnvOffset = 2166136261u;
constexpr uint32_t kFnvPrime = 16777619u;

static std::string TrimSpaces(std::string_view text) {
  size_t begin = text.find_first_not_of(' ');
  if (begin == std::string_view::npos) return {};
  size_t end = text.find_last_not_of(' ');
  return std::string(text.substr(begin, end - begin + 1));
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

Result DeployArchiver(const InstallContext& context) {
  const std::string path = context.ownFolder + names::kArchiverLibrary;
  UniqueModule& module = LoadedArchiver();
  ArchiverFunctions& bound = BoundArchiver();
  bound = ArchiverFunctions();
  // The library is loaded only as it was checked: a copy that cannot be
  // replaced (a planted read-only file) is never loaded instead, and the
  // checked file is held unchangeable until the load is done.
  UniqueHandle held;
  const Result placed = PlaceCarriedLibrary(path, context.archiverImage, CarriedPolicy::kReplaceWhenDifferent,
                                            nullptr, &held);
  if (!placed) return placed;
  module.reset(LoadCarriedLibrary(std::wstring(AsWide(LocalToWide(path, kPathCodePage)))));
  if (!module) return Result::FailWithLastError("load archiver", path);
  HMODULE m = module.get();
  bound.setOwnerWindowEx =
      reinterpret_cast<decltype(bound.setOwnerWindowEx)>(GetProcAddress(m, "SevenZipSetOwnerWindowEx"));
  bound.sevenZip = reinterpret_cast<decltype(bound.sevenZip)>(GetProcAddress(m, "SevenZip"));
  bound.killOwnerWindowEx =
      reinterpret_cast<decltype(bound.killOwnerWindowEx)>(GetProcAddress(m, "SevenZipKillOwnerWindowEx"));
  bound.setDigestReport =
      reinterpret_cast<decltype(bound.setDigestReport)>(GetProcAddress(m, "SevenZipSetDigestReport"));
  bound.setVolumeWait =
      reinterpret_cast<decltype(bound.setVolumeWait)>(GetProcAddress(m, "SevenZipSetVolumeWait"));
  if (!bound.sevenZip) return Result::Fail("archiver has no SevenZip", path);
  return Result::Ok();
}

static BOOL WINAPI ObserverTrampoline(HWND, UINT, UINT state, void* info) {
  if (!info) return TRUE;
  if (state == kArchiverStateEnd && currentWritten) {
    const auto* end = static_cast<const ArchiverEndRecord*>(info);
    // A name the record had to cut short is not the file's.
    const size_t length = strnlen(end->destinationName, kArchiverNameSize);
    if (length + 1 < kArchiverNameSize)
      currentWritten->Add(std::string(end->destinationName, length),
                          LowerAscii(UpperHex(std::string_view(reinterpret_cast<const char*>(end->md5), sizeof end->md5))));
  }
  if (!currentObserver) return TRUE;
  return (*currentObserver)(state, *static_cast<const ArchiverProgressInfo*>(info)) ? TRUE : FALSE;
}

static BOOL WINAPI VolumeWaitTrampoline(void* user, UINT number, UINT request, ULONGLONG* size) {
  auto* volumes = static_cast<VolumeSource*>(user);
  if (request == kArchiverVolumeReady) return volumes->WaitFor(number) ? TRUE : FALSE;
  if (request == kArchiverVolumeArrived) return volumes->Arrived(number) ? TRUE : FALSE;
  uint64_t bytes = 0;
  if (request != kArchiverVolumeSize || !size || !volumes->SizeOf(number, bytes)) return FALSE;
  *size = bytes;
  return TRUE;
}

void WrittenFiles::SpreadFrom(const std::string& folder, const std::string& keep) {
  spreadFolder_ = LowerAscii(folder);
  spreadKeep_ = LowerAscii(keep);
}

// The bytes of even-length hexadecimal text; empty when it is not that.
static std::string BytesOfHex(std::string_view hex) {
  auto digit = [](char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
  };
  std::string bytes;
  if (hex.size() % 2 != 0) return bytes;
  for (size_t i = 0; i < hex.size(); i += 2) {
    const int high = digit(hex[i]), low = digit(hex[i + 1]);
    if (high < 0 || low < 0) return std::string();
    bytes.push_back(static_cast<char>(high * 16 + low));
  }
  return bytes;
}

// Where a spread file goes: the sub-folder by the name's own bytes, so the
// same name always lands in the same one, and MD5-named files share them
// out evenly.
static std::string SpreadFolderOf(const std::string& path) {
  const std::string name = FileNameOf(path);
  uint32_t hash = kFnvOffset;
  for (unsigned char c : LowerAscii(name)) hash = (hash ^ c) * kFnvPrime;
  char shard[8];
  std::snprintf(shard, sizeof shard, "%02x\\", hash & kSpreadMask);
  return path.substr(0, path.size() - name.size()) + kSpreadFolder + shard;
}

void WrittenFiles::Add(const std::string& path, std::string md5) {
  const std::string key = LowerAscii(path);
  File file;
  const std::string bytes = md5.size() == 2 * sizeof file.md5 ? BytesOfHex(md5) : std::string();
  file.hasMd5 = bytes.size() == sizeof file.md5;
  if (file.hasMd5) std::memcpy(file.md5, bytes.data(), sizeof file.md5);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    files_[key] = file;
  }
  // A file that leaves the folder again at once keeps it small by itself:
  // moving it into a sub-folder first would only cost a rename.
  if (onComplete_ && onComplete_(path, md5)) return;
  const std::string name = FileNameOf(path);
  if (spreadFolder_.empty() || LowerAscii(ParentFolder(path)) != spreadFolder_ || LowerAscii(name) == spreadKeep_)
    return;
  const std::string folder = SpreadFolderOf(path);
  if (!madeFolders_.count(folder)) {
    if (!EnsureFolderFor(folder)) return;
    madeFolders_.insert(folder);
  }
  // A file that cannot move stays where it was written.
  if (!MoveFileOver(path, folder + name)) return;
  std::lock_guard<std::mutex> lock(mutex_);
  files_[key].spread = true;
}

bool WrittenFiles::Md5Of(const std::string& path, std::string& md5) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto found = files_.find(LowerAscii(path));
  if (found == files_.end()) return false;
  const File& file = found->second;
  md5 = file.hasMd5 ? LowerAscii(UpperHex(std::string_view(reinterpret_cast<const char*>(file.md5), sizeof file.md5)))
                    : std::string();
  return true;
}

std::string WrittenFiles::LocationOf(const std::string& path) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto found = files_.find(LowerAscii(path));
  return found == files_.end() || !found->second.spread ? path : SpreadFolderOf(path) + FileNameOf(path);
}

size_t WrittenFiles::size() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return files_.size();
}

void WrittenFiles::Forget() {
  std::lock_guard<std::mutex> lock(mutex_);
  std::unordered_map<std::string, File>().swap(files_);
  std::unordered_set<std::string>().swap(madeFolders_);
}

Result ExtractArchive(HWND owner, const std::string& archivePath, const std::string& outFolder,
                      const std::string& switches, std::string* outputText, const ExtractObserver& observer,
                      WrittenFiles* written, VolumeSource* volumes) {
  if (outputText) outputText->clear();
  const std::string archive = TrimSpaces(archivePath);
  if (archive.empty()) return Result::Fail("extract: no archive named");
  std::string line = "x \"" + archive + "\"";
  const std::string trimmedSwitches = TrimSpaces(switches);
  if (!trimmedSwitches.empty()) line += " " + trimmedSwitches;
  const std::string folder = TrimSpaces(outFolder);
  if (!folder.empty()) line += " -o\"" + folder + "\"";

  const ArchiverFunctions& bound = BoundArchiver();
  // Without a loaded library there is nothing to call.
  if (!bound.sevenZip) return Result::Fail("extract: archiver not loaded", archive);
  // A library that cannot wait would read a set that is not there yet.
  if (volumes && (!bound.setOwnerWindowEx || !bound.setVolumeWait))
    return Result::Fail("extract: the archiver cannot wait for volumes", archive);
  const ExtractObserver* outer = currentObserver;
  WrittenFiles* outerWritten = currentWritten;
  currentObserver = observer ? &observer : nullptr;
  // Only a library that can say what it wrote is asked to.
  currentWritten = written && bound.setOwnerWindowEx && bound.setDigestReport ? written : nullptr;
  const bool watched = currentObserver || currentWritten;
  if (bound.setOwnerWindowEx) bound.setOwnerWindowEx(owner, watched ? ObserverTrampoline : nullptr);
  if (currentWritten && !bound.setDigestReport(owner, TRUE)) currentWritten = nullptr;
  std::string output(kArchiverOutputSize, ' ');
  // Our library refuses the wait only for an owner it does not know.
  const bool waits = !volumes || bound.setVolumeWait(owner, VolumeWaitTrampoline, volumes);
  const int rc = waits ? bound.sevenZip(owner, line.c_str(), &output[0], kArchiverOutputSize) : 0;
  if (bound.killOwnerWindowEx) bound.killOwnerWindowEx(owner);
  currentObserver = outer;
  currentWritten = outerWritten;
  if (outputText) *outputText = output.substr(0, output.find('\0'));
  if (!waits) return Result::Fail("extract: the archiver refused the volume wait", archive);
  if (rc != 0) return Result::Fail("extract", archive).Code(rc);
  return Result::Ok();
}

bool ExtractProgress::operator()(UINT state, const ArchiverProgressInfo& info) {
  // A close stops the library at its next notice: the shutdown waits for
  // this run, and a large package takes minutes.
  if (context_.Closing()) return false;
  if (state != kArchiverStateInProcess) return true;
  // A file of size 0 has no percentage: the bar stays where it is.
  if (info.fileSize == 0) return true;
  uint64_t written = std::min(info.writtenSize, info.fileSize);
  int32_t percent = static_cast<int32_t>(written * 100 / info.fileSize);
  if (percent > lastPercent_) context_.Report().Progress(static_cast<float>(percent) / 100.0f);
  lastPercent_ = percent;
  return true;
}

}  // namespace zir
