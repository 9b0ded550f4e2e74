// Registration: the uninstall entry (registry), file versions and shortcuts
// (COM automation objects driven through IDispatch) and shell launches.
#include "engine/register/registration.h"

#include <shellapi.h>

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <utility>
#include <vector>

#include "engine/register/automation.h"
#include "engine/system/worker_pool.h"
#include "files.h"
#include "handles.h"
#include "text.h"

namespace zir {

constexpr char kDisplayNameUtf8[] = "Velmora网吧管理平台";
constexpr char kPublisher[] = "Velmora";
constexpr char kServerProgramUtf8[] = "服务端\\KTCoreServer.exe";
constexpr char kServerVersionSourceUtf8[] = "服务端\\ktcoreserver.exe";
constexpr char kConsoleAppUtf8[] = "控制台\\KTCoreApp.exe";
constexpr char kConsoleProgramUtf8[] = "控制台\\KTCoreConsole.exe";
constexpr char kNoExtensionIcon[] = "SHELL32.dll,4";
constexpr const char* kUninstallArgument = names::kUninstallArgument;
// Threads listing the installation's folders for its size.
constexpr int32_t kSizeWalkJobs = 4;

static LSTATUS SetUninstallValue(HKEY key, const char* name, const std::string& value);
static uint64_t ListFolder(const std::string& folder, std::vector<std::string>& subfolders);
static uint64_t BytesBelow(const std::string& folder);
static std::string TodayText();
static Result WriteUninstallDetails(HKEY key, const InstallContext& context);

static LSTATUS SetUninstallValue(HKEY key, const char* name, const std::string& value) {
  return RegSetValueExA(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                        static_cast<DWORD>(value.size() + 1));
}

// The files directly in `folder` (bytes) and its sub-folders, links left
// out.
static uint64_t ListFolder(const std::string& folder, std::vector<std::string>& subfolders) {
  uint64_t bytes = 0;
  WIN32_FIND_DATAA found{};
  UniqueFind find(FindFirstFileExA((folder + "*").c_str(), FindExInfoBasic, &found, FindExSearchNameMatch, nullptr,
                                   FIND_FIRST_EX_LARGE_FETCH));
  if (!find.valid()) return 0;
  do {
    const std::string name = found.cFileName;
    if (name == "." || name == "..") continue;
    if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
      if (!(found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) subfolders.push_back(folder + name + "\\");
    } else {
      bytes += (static_cast<uint64_t>(found.nFileSizeHigh) << 32) | found.nFileSizeLow;
    }
  } while (FindNextFileA(find.get(), &found));
  return bytes;
}

// Bytes of the files below `folder`, links not followed (what the
// installed-programs list shows as the installation's size). Its folders
// are listed on a few threads side by side, each taking the next folder
// found: a package of thousands of folders costs a listing each (under
// Wine a few trips to the Wine server), and they overlap well.
static uint64_t BytesBelow(const std::string& folder) {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> pending{folder};
  size_t listing = 0;  // folders being listed now
  uint64_t bytes = 0;
  // Each worker takes folders until none is left and none is being listed
  // (a listing under way may still find more).
  RunOnWorkers(kSizeWalkJobs, kSizeWalkJobs, [&](size_t) {
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) {
      changed.wait(lock, [&] { return !pending.empty() || listing == 0; });
      if (pending.empty()) break;
      const std::string next = std::move(pending.back());
      pending.pop_back();
      ++listing;
      lock.unlock();
      std::vector<std::string> subfolders;
      const uint64_t here = ListFolder(next, subfolders);
      lock.lock();
      --listing;
      bytes += here;
      for (std::string& subfolder : subfolders) pending.push_back(std::move(subfolder));
      changed.notify_all();
    }
    return true;
  });
  return bytes;
}

// Today's local date as the installed-programs list reads it: yyyymmdd.
static std::string TodayText() {
  SYSTEMTIME now{};
  GetLocalTime(&now);
  char text[16];
  std::snprintf(text, sizeof text, "%04u%02u%02u", now.wYear, now.wMonth, now.wDay);
  return text;
}

// The values beside the six the journal keeps: derived from the
// installation at each run, so an undone run's next run writes them again.
static Result WriteUninstallDetails(HKEY key, const InstallContext& context) {
  const std::string quiet =
      "\"" + context.installFolder + context.installerFileName + "\" " + kUninstallArgument + " /S";
  const uint64_t kib = (BytesBelow(context.installFolder) + 1023) / 1024;
  const DWORD size = kib > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<DWORD>(kib);
  // Nothing to change and no repair offered from the programs list: a
  // repair is the installer run again (/repair).
  const DWORD one = 1;
  struct Dword {
    const char* name;
    DWORD value;
  } const dwords[] = {{"EstimatedSize", size}, {"NoModify", one}, {"NoRepair", one}};
  Result first;
  for (const auto& [name, value] : {std::pair<const char*, std::string>{"QuietUninstallString", quiet},
                                    {"InstallDate", TodayText()}}) {
    const LSTATUS set = SetUninstallValue(key, name, value);
    if (set != ERROR_SUCCESS && first) first = Result::Fail("write uninstall value", name).Win32(set);
  }
  for (const Dword& d : dwords) {
    const LSTATUS set =
        RegSetValueExA(key, d.name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&d.value), sizeof d.value);
    if (set != ERROR_SUCCESS && first) first = Result::Fail("write uninstall value", d.name).Win32(set);
  }
  return first;
}

std::vector<std::string> UninstallEntryValues(const InstallContext& context) {
  const std::string installer = context.installFolder + context.installerFileName;
  return {
      installer,
      Utf8ToLocal(kDisplayNameUtf8),
      context.installFolder,
      FileVersion(context.installFolder + Utf8ToLocal(kServerVersionSourceUtf8)),
      installer + " " + kUninstallArgument,
      kPublisher,
  };
}

Result WriteUninstallEntry(const InstallContext& context) {
  UniqueRegKey key;
  LSTATUS opened = RegCreateKeyExA(HKEY_CURRENT_USER, kUninstallKeyPath, 0, nullptr, 0, KEY_WRITE, nullptr,
                                   key.put(), nullptr);
  if (opened != ERROR_SUCCESS) return Result::Fail("create uninstall key", kUninstallKeyPath).Win32(opened);
  const std::vector<std::string> values = UninstallEntryValues(context);
  Result first;
  for (size_t i = 0; i < std::size(kUninstallValueNames); ++i) {
    LSTATUS set = SetUninstallValue(key.get(), kUninstallValueNames[i], values[i]);
    if (set != ERROR_SUCCESS && first) first = Result::Fail("write uninstall value", kUninstallValueNames[i]).Win32(set);
  }
  if (Result details = WriteUninstallDetails(key.get(), context); !details && first) first = details;
  // On disk before the run commits: a power cut after the commit must not
  // leave the installation without its entry.
  if (first) {
    const LSTATUS flushed = RegFlushKey(key.get());
    if (flushed != ERROR_SUCCESS) first = Result::Fail("flush uninstall key", kUninstallKeyPath).Win32(flushed);
  }
  return first;
}

bool ReadUninstallEntry(std::vector<std::string>& values) {
  values.clear();
  UniqueRegKey key;
  if (RegOpenKeyExA(HKEY_CURRENT_USER, kUninstallKeyPath, 0, KEY_QUERY_VALUE, key.put()) != ERROR_SUCCESS)
    return false;
  for (const char* name : kUninstallValueNames) {
    DWORD size = 0;
    std::string value;
    if (RegGetValueA(key.get(), nullptr, name, RRF_RT_REG_SZ, nullptr, nullptr, &size) == ERROR_SUCCESS && size > 1) {
      value.resize(size);
      if (RegGetValueA(key.get(), nullptr, name, RRF_RT_REG_SZ, nullptr, value.data(), &size) != ERROR_SUCCESS)
        size = 1;
      value.resize(size > 0 ? size - 1 : 0);
    }
    values.push_back(value);
  }
  return true;
}

Result RestoreUninstallEntry(const std::vector<std::string>& values) {
  if (values.empty()) {
    {
      UniqueRegKey key;
      if (RegOpenKeyExA(HKEY_CURRENT_USER, kUninstallKeyPath, 0, KEY_SET_VALUE, key.put()) == ERROR_SUCCESS)
        for (const char* name : kUninstallValueNames) RegDeleteValueA(key.get(), name);
    }
    const LSTATUS removed = RegDeleteKeyA(HKEY_CURRENT_USER, kUninstallKeyPath);
    if (removed == ERROR_SUCCESS || removed == ERROR_FILE_NOT_FOUND) return Result::Ok();
    return Result::Fail("remove uninstall key", kUninstallKeyPath).Win32(removed);
  }
  UniqueRegKey key;
  const LSTATUS opened = RegCreateKeyExA(HKEY_CURRENT_USER, kUninstallKeyPath, 0, nullptr, 0, KEY_WRITE, nullptr,
                                         key.put(), nullptr);
  if (opened != ERROR_SUCCESS) return Result::Fail("create uninstall key", kUninstallKeyPath).Win32(opened);
  for (size_t i = 0; i < std::size(kUninstallValueNames) && i < values.size(); ++i) {
    const LSTATUS set = SetUninstallValue(key.get(), kUninstallValueNames[i], values[i]);
    if (set != ERROR_SUCCESS) return Result::Fail("write uninstall value", kUninstallValueNames[i]).Win32(set);
  }
  return Result::Ok();
}

std::string FileVersion(const std::string& path) {
  if (path.empty()) return std::string();
  ComScope com;
  ComPtr<IDispatch> fso = CreateAutomationObject(L"Scripting.FileSystemObject");
  if (!fso) return std::string();
  AutoVariant result;
  if (FAILED(InvokeMember(fso.get(), L"GetFileVersion", DISPATCH_METHOD, {path}, result.get())))
    return std::string();
  return TextOf(*result);
}

bool CreateShortcut(const std::string& linkPath, const std::string& targetPath,
                    const std::string& workingFolder, const std::string& arguments,
                    const std::string& iconLocation, int windowStyle,
                    const std::string& description, const std::string& hotkey) {
  ComScope com;
  ComPtr<IDispatch> shell = CreateAutomationObject(L"WScript.Shell");
  if (!shell) return false;

  AutoVariant made;
  if (FAILED(InvokeMember(shell.get(), L"CreateShortcut", DISPATCH_METHOD, {linkPath}, made.get()))) return false;
  ComPtr<IDispatch> link = TakeDispatch(made.get());
  if (!link) return false;

  if (FAILED(PutTextProperty(link.get(), L"TargetPath", targetPath))) return false;
  PutTextProperty(link.get(), L"WorkingDirectory",
          !workingFolder.empty() ? workingFolder : StripTrailingBackslash(ParentFolder(targetPath)));
  std::string icon = iconLocation;
  if (icon.empty()) icon = FileExtension(targetPath).empty() ? std::string(kNoExtensionIcon) : targetPath + ",0";
  PutTextProperty(link.get(), L"IconLocation", icon);
  PutIntegerProperty(link.get(), L"WindowStyle", windowStyle);
  PutTextProperty(link.get(), L"Description", description);
  PutTextProperty(link.get(), L"Arguments", arguments);
  // Some shells refuse an empty hotkey; that refusal changes nothing, so it is ignored.
  PutTextProperty(link.get(), L"Hotkey", hotkey);
  InvokeMember(link.get(), L"Save", DISPATCH_METHOD, {}, nullptr);
  return true;
}

void CreateInstallShortcuts(const InstallContext& context) {
  if (context.createShortcuts) {
    CreateShortcut(context.desktopFolder + Utf8ToLocal(kServerShortcutUtf8),
                   context.installFolder + Utf8ToLocal(kServerProgramUtf8));
    const std::string consoleLink = context.desktopFolder + Utf8ToLocal(kConsoleShortcutUtf8);
    const std::string consoleApp = context.installFolder + Utf8ToLocal(kConsoleAppUtf8);
    if (PathExists(consoleApp)) {
      // The icon lives inside the installation: the download cache it used to
      // sit in is removed at the end of the run, and the shortcut would lose it.
      const std::string icon = context.installFolder + Utf8ToLocal(names::kConsoleIconUtf8);
      EnsureFolderFor(icon);
      WriteWholeFile(icon, context.consoleIcon);
      CreateShortcut(consoleLink, consoleApp, std::string(), std::string(), icon + ",0");
    } else {
      CreateShortcut(consoleLink, context.installFolder + Utf8ToLocal(kConsoleProgramUtf8));
    }
  }
  CreateShortcut(context.installFolder + names::kUninstallShortcut, context.installFolder + context.installerFileName,
                 std::string(), kUninstallArgument);
}

intptr_t OpenWithShell(const std::string& file, const std::string& parameters, int showState, HWND owner,
                       const std::string& verb, const std::string& workingFolder) {
  // The shell may hand the verb to an extension it activates through COM;
  // the unattended run holds no apartment of its own, so this call opens one.
  ComScope com;
  HINSTANCE rc = ShellExecuteA(owner, verb.c_str(), file.c_str(), parameters.c_str(), workingFolder.c_str(),
                               showState);
  return reinterpret_cast<intptr_t>(rc);
}

}  // namespace zir
