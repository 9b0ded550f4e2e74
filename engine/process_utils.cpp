// Process and path utilities: tool-help snapshots, CreateProcessA, the shell's
// path functions and whole-file reads and writes.
#include "process_utils.h"

#include <shlwapi.h>
#include <tlhelp32.h>

#include <vector>

#include "handles.h"
#include "text.h"

namespace zir {

// Three attempts, three seconds apart: long enough for a scanner or the web
// server to let go of the file, short enough not to stall the install.
constexpr int kWriteAttempts = 3;
constexpr DWORD kWriteRetryWaitMs = 3000;
// The size field Windows expects for the ANSI STARTUPINFO.
constexpr DWORD kStartupInfoSize = 68;

// The normalised form of a caller's search: MakeFilter lower-cases the texts once, so Matches only
// has to lower the process's side for each entry. An empty name or folder leaves that test out, so
// a filter with neither would match nearly every process; the functions that build one turn that
// case away first.
struct ProcessFilter {
  std::string name;         // lower-cased
  std::string folder;       // lower-cased, one trailing backslash; empty: any
  uint32_t sparedId = 0;
  std::string sparedNames;  // ",a.exe,b.exe," lower-cased; empty: none
};

static ProcessFilter MakeFilter(const std::string& name, const std::string& folder,
                                uint32_t sparedId, const std::string& sparedNames);
static bool Matches(const ProcessFilter& filter, const PROCESSENTRY32& entry);
// Calls `onMatch` for each matching process until it returns false.
template <typename OnMatch>
static void ForEachMatch(const ProcessFilter& filter, OnMatch onMatch);
static bool IsDotComponent(std::string_view component);

int32_t StartProcess(const std::string& program, const std::string& commandLine, int showState,
                     bool inheritHandles, const std::string& workingFolder,
                     const STARTUPINFOA* startupInfo, PROCESS_INFORMATION* processInfo) {
  // Nothing to start; some CreateProcessA implementations fault on two nulls.
  if (program.empty() && commandLine.empty()) return -1;
  STARTUPINFOA si{};
  if (startupInfo) {
    si = *startupInfo;
  } else {
    si.dwFlags = STARTF_USESHOWWINDOW;
  }
  si.cb = kStartupInfoSize;
  // Set after the copy, so showState wins over the caller's field. Windows reads this field only
  // when dwFlags has STARTF_USESHOWWINDOW: the default structure sets that flag, while a caller's
  // structure keeps the flags it came with.
  si.wShowWindow = static_cast<WORD>(showState);

  // CreateProcessA may write into the command line, so it gets its own copy.
  std::vector<char> line(commandLine.begin(), commandLine.end());
  line.push_back('\0');
  std::string folder = StripTrailingBackslash(workingFolder);

  PROCESS_INFORMATION pi{};
  BOOL ok = CreateProcessA(program.empty() ? nullptr : program.c_str(),
                           commandLine.empty() ? nullptr : line.data(), nullptr, nullptr,
                           inheritHandles ? TRUE : FALSE, 0, nullptr,
                           folder.empty() ? nullptr : folder.c_str(), &si, &pi);
  if (!ok) return -1;
  if (processInfo) {
    *processInfo = pi;
  } else {
    // Closing the handles does not end the program; they would otherwise stay open until this
    // process exits.
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
  }
  return static_cast<int32_t>(pi.dwProcessId);
}

static ProcessFilter MakeFilter(const std::string& name, const std::string& folder,
                                uint32_t sparedId, const std::string& sparedNames) {
  ProcessFilter f;
  f.name = LowerAscii(name);
  // Both "D:\Tavrin" and "D:\Tavrin\" become "d:\tavrin\", and the closing backslash makes the
  // prefix test in Matches stop at a whole folder name.
  if (!folder.empty()) f.folder = EnsureTrailingBackslash(StripTrailingBackslash(LowerAscii(folder)));
  f.sparedId = sparedId;
  // The outer commas let a plain search find whole names only: "A.exe,b.exe" becomes
  // ",a.exe,b.exe,", which contains ",b.exe," but not ",e.exe,". Spaces are kept, so a list
  // written "a.exe, b.exe" does not spare b.exe.
  if (!sparedNames.empty()) f.sparedNames = "," + LowerAscii(sparedNames) + ",";
  return f;
}

// The tests that need only the snapshot entry come first; the folder takes a lookup by process id,
// so it is left for entries that passed the others.
static bool Matches(const ProcessFilter& filter, const PROCESSENTRY32& entry) {
  if (entry.th32ProcessID == filter.sparedId) return false;
  std::string exe = LowerAscii(entry.szExeFile);
  if (!filter.sparedNames.empty() && filter.sparedNames.find("," + exe + ",") != std::string::npos)
    return false;
  if (!filter.name.empty() && filter.name != exe) return false;
  if (!filter.folder.empty()) {
    std::string folder = LowerAscii(ProcessFolder(entry.th32ProcessID));
    // A prefix test, so programs in subfolders match too: "d:\tavrin\" accepts "d:\tavrin\bin\".
    // An empty folder text fails the comparison, and the process is left alone.
    if (folder.compare(0, filter.folder.size(), filter.folder) != 0) return false;
  }
  return true;
}

template <typename OnMatch>
static void ForEachMatch(const ProcessFilter& filter, OnMatch onMatch) {
  UniqueHandle snap(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snap.valid()) return;
  PROCESSENTRY32 entry{};
  entry.dwSize = sizeof(entry);
  for (BOOL more = Process32First(snap.get(), &entry); more; more = Process32Next(snap.get(), &entry)) {
    if (Matches(filter, entry) && !onMatch(entry.th32ProcessID)) return;
  }
}

int32_t FindProcess(const std::string& name, const std::string& folder, uint32_t sparedId,
                    const std::string& sparedNames) {
  if (name.empty() && folder.empty()) return -1;
  int32_t found = -1;
  ForEachMatch(MakeFilter(name, folder, sparedId, sparedNames), [&](DWORD id) {
    found = static_cast<int32_t>(id);
    return false;
  });
  return found;
}

bool TerminateProcesses(const std::string& name, const std::string& folder, int maxCount,
                        uint32_t sparedId, const std::string& sparedNames) {
  if (name.empty() && folder.empty()) return false;
  bool last = false;
  int count = 0;
  ForEachMatch(MakeFilter(name, folder, sparedId, sparedNames), [&](DWORD id) {
    last = TerminateProcessById(static_cast<int32_t>(id));
    ++count;
    return !(maxCount > 0 && count >= maxCount);
  });
  return last;
}

bool TerminateProcessById(int32_t processId) {
  if (processId < 0) return false;
  UniqueHandle process(OpenProcess(PROCESS_ALL_ACCESS, FALSE, static_cast<DWORD>(processId)));
  if (!process.valid()) return false;
  // TerminateProcess only starts the ending and returns at once. The process may hold its files a
  // moment longer, so a true result does not mean they can be replaced yet.
  return TerminateProcess(process.get(), 0) != FALSE;
}

bool EnsureFolderFor(const std::string& path) {
  if (path.empty()) return false;
  std::string stripped = StripTrailingBackslash(path);
  // "D:\" stripped is "D:", a drive root: always there.
  if (stripped.empty() || stripped.back() == '\\' || (stripped.size() == 2 && stripped[1] == ':'))
    return true;
  bool namesFolder = path.back() == '\\' && FileExtension(path).empty();
  std::string folder = StripTrailingBackslash(namesFolder ? path : ParentFolder(path));
  if (folder.empty() || (folder.size() == 2 && folder[1] == ':')) return true;
  if (FolderExists(folder)) return true;
  if (!EnsureFolderFor(ParentFolder(folder))) return false;
  CreateDirectoryA(folder.c_str(), nullptr);
  return true;
}

std::string FileExtension(const std::string& path) {
  if (path.empty()) return std::string();
  return PathFindExtensionA(path.c_str());
}

std::string FileNameOf(const std::string& path) {
  if (path.empty()) return std::string();
  return PathFindFileNameA(path.c_str());
}

std::string RemoveExtension(const std::string& path) {
  if (path.empty()) return std::string();
  std::vector<char> copy(path.begin(), path.end());
  copy.push_back('\0');
  PathRemoveExtensionA(copy.data());
  return copy.data();
}

bool WriteFileWithRetry(const std::string& path, std::string_view bytes) {
  for (int attempt = 0; attempt < kWriteAttempts; ++attempt) {
    if (WriteWholeFile(path, bytes)) return true;
    Sleep(kWriteRetryWaitMs);
  }
  return false;
}

static bool IsDotComponent(std::string_view component) {
  return component == "." || component == "..";
}

bool IsContainedRelativePath(std::string_view path, bool allowTrailingBackslash) {
  if (path.empty()) return false;
  if (path.front() == '\\' || path.front() == '/') return false;
  if (allowTrailingBackslash && path.back() == '\\') path.remove_suffix(1);
  if (path.empty()) return false;
  size_t start = 0;
  for (size_t i = 0; i <= path.size(); ++i) {
    unsigned char c = i < path.size() ? static_cast<unsigned char>(path[i]) : '\\';
    // A GBK lead byte owns the next byte, which may be 0x5C.
    if (i < path.size() && c >= 0x81 && c <= 0xFE && i + 1 < path.size()) { ++i; continue; }
    if (c == ':' || c == '/' || c < 0x20) return false;
    if (c == '\\') {
      std::string_view component = path.substr(start, i - start);
      if (component.empty() || IsDotComponent(component)) return false;
      // Windows drops trailing dots and spaces, so "..." or ".. " would climb too.
      size_t last = component.find_last_not_of(". ");
      if (last == std::string_view::npos) return false;
      start = i + 1;
    }
  }
  return true;
}

bool PathExists(const std::string& path) {
  return !path.empty() && GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

bool FolderExists(const std::string& path) {
  if (path.empty()) return false;
  DWORD a = GetFileAttributesA(StripTrailingBackslash(path).c_str());
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY);
}

std::string ReadWholeFile(const std::string& path) {
  UniqueHandle file(CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.valid()) return std::string();
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(file.get(), &size) || size.QuadPart > 0x7fffffff) return std::string();
  std::string bytes(static_cast<size_t>(size.QuadPart), '\0');
  DWORD got = 0;
  if (!bytes.empty() && (!ReadFile(file.get(), bytes.data(), static_cast<DWORD>(bytes.size()), &got, nullptr)))
    return std::string();
  bytes.resize(got);
  return bytes;
}

bool WriteWholeFile(const std::string& path, std::string_view bytes) {
  UniqueHandle file(CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.valid()) return false;
  DWORD written = 0;
  if (bytes.empty()) return true;
  return WriteFile(file.get(), bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) &&
         written == bytes.size();
}

bool RemoveFolderTree(const std::string& folder) {
  std::string base = StripTrailingBackslash(folder);
  if (base.empty()) return false;
  WIN32_FIND_DATAA fd{};
  {
    UniqueFind find(FindFirstFileA((base + "\\*").c_str(), &fd));
    if (find.valid()) {
      do {
        std::string name = fd.cFileName;
        if (name == "." || name == "..") continue;
        std::string child = base + "\\" + name;
        if (fd.dwFileAttributes & FILE_ATTRIBUTE_READONLY)
          SetFileAttributesA(child.c_str(), fd.dwFileAttributes & ~FILE_ATTRIBUTE_READONLY);
        if ((fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) && !(fd.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT))
          RemoveFolderTree(child);
        else if (fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
          RemoveDirectoryA(child.c_str());
        else
          DeleteFileA(child.c_str());
      } while (FindNextFileA(find.get(), &fd));
    }
  }
  RemoveDirectoryA(base.c_str());
  return !PathExists(base);
}

}  // namespace zir
