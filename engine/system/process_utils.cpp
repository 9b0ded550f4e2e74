// Process utilities: tool-help snapshots and CreateProcessA.
#include "engine/system/process_utils.h"

#include <tlhelp32.h>

#include <vector>

#include "handles.h"
#include "text.h"

namespace zir {

// The size field Windows expects for the ANSI STARTUPINFO.
constexpr DWORD kStartupInfoSize = 68;

// The criteria of one process search, lower-cased once by MakeFilter so that Matches has to fold
// only the process's side of each comparison.
struct ProcessFilter {
  std::string name;         // lower-cased
  std::string folder;       // lower-cased, one trailing backslash; empty: any
  uint32_t sparedId = 0;
  std::string sparedNames;  // ",a.exe,b.exe," lower-cased; empty: none
};

static ProcessFilter MakeFilter(const std::string& name, const std::string& folder,
                                uint32_t sparedId, const std::string& sparedNames);
static bool Matches(const ProcessFilter& filter, const PROCESSENTRY32& entry);
// Calls `onMatch` with each matching process's entry until it returns false.
template <typename OnMatch>
static void ForEachMatch(const ProcessFilter& filter, OnMatch onMatch);

int32_t StartProcess(const std::string& program, const std::string& commandLine, int showState,
                     bool inheritHandles, const std::string& workingFolder,
                     const STARTUPINFOA* startupInfo, PROCESS_INFORMATION* processInfo) {
  // Nothing to start; some CreateProcessA implementations fault on two nulls.
  if (program.empty() && commandLine.empty()) return -1;
  STARTUPINFOA si{};
  // The caller's structure is copied, but its size and show state are overwritten below. Its
  // dwFlags are kept, so `showState` takes effect only if they include STARTF_USESHOWWINDOW.
  if (startupInfo) {
    si = *startupInfo;
  } else {
    si.dwFlags = STARTF_USESHOWWINDOW;
  }
  si.cb = kStartupInfoSize;
  si.wShowWindow = static_cast<WORD>(showState);

  // CreateProcessA may write into the command line, so it gets its own copy.
  std::vector<char> line(commandLine.begin(), commandLine.end());
  line.push_back('\0');
  std::string folder = StripTrailingBackslash(workingFolder);

  PROCESS_INFORMATION pi{};
  // With a null program, Windows takes the executable from the first token of the command line. A
  // null folder starts the child in this process's current directory.
  BOOL ok = CreateProcessA(program.empty() ? nullptr : program.c_str(),
                           commandLine.empty() ? nullptr : line.data(), nullptr, nullptr,
                           inheritHandles ? TRUE : FALSE, 0, nullptr,
                           folder.empty() ? nullptr : folder.c_str(), &si, &pi);
  if (!ok) return -1;
  // A caller that passes `processInfo` takes over both handles and must close them. Otherwise they
  // are closed here, which does not end the child.
  if (processInfo) {
    *processInfo = pi;
  } else {
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
  }
  return static_cast<int32_t>(pi.dwProcessId);
}

static ProcessFilter MakeFilter(const std::string& name, const std::string& folder,
                                uint32_t sparedId, const std::string& sparedNames) {
  ProcessFilter f;
  f.name = LowerAscii(name);
  // The closing backslash makes the prefix test stop at a folder boundary: "C:\Game" becomes
  // "c:\game\", which "c:\game2\bin" does not start with.
  if (!folder.empty()) f.folder = EnsureTrailingBackslash(StripTrailingBackslash(LowerAscii(folder)));
  f.sparedId = sparedId;
  // Commas at both ends let Matches look for a whole name: ",a.exe," is found in ",a.exe,b.exe,",
  // while ",.exe," is not.
  if (!sparedNames.empty()) f.sparedNames = "," + LowerAscii(sparedNames) + ",";
  return f;
}

static bool Matches(const ProcessFilter& filter, const PROCESSENTRY32& entry) {
  // The default of 0 spares no ordinary process, as that id belongs to the system idle process.
  if (entry.th32ProcessID == filter.sparedId) return false;
  std::string exe = LowerAscii(entry.szExeFile);
  if (!filter.sparedNames.empty() && filter.sparedNames.find("," + exe + ",") != std::string::npos)
    return false;
  if (!filter.name.empty() && filter.name != exe) return false;
  // Tested last, so the folder is looked up only for processes that passed the name tests. It is a
  // prefix test, so programs in subfolders match too, while an empty lookup result cannot.
  if (!filter.folder.empty()) {
    std::string folder = LowerAscii(ProcessFolder(entry.th32ProcessID));
    if (folder.compare(0, filter.folder.size(), filter.folder) != 0) return false;
  }
  return true;
}

template <typename OnMatch>
static void ForEachMatch(const ProcessFilter& filter, OnMatch onMatch) {
  // The walk runs over a snapshot, so ending processes from `onMatch` does not disturb it, and
  // processes started later are not seen. If no snapshot can be taken, callers get the same result
  // as for no match.
  UniqueHandle snap(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snap.valid()) return;
  PROCESSENTRY32 entry{};
  // Process32First fails unless the structure's size is set beforehand.
  entry.dwSize = sizeof(entry);
  for (BOOL more = Process32First(snap.get(), &entry); more; more = Process32Next(snap.get(), &entry)) {
    if (Matches(filter, entry) && !onMatch(entry)) return;
  }
}

int32_t FindProcess(const std::string& name, const std::string& folder, uint32_t sparedId,
                    const std::string& sparedNames) {
  // An empty name and an empty folder each mean "any", so both together would match nearly every
  // process; the three searches refuse that.
  if (name.empty() && folder.empty()) return -1;
  int32_t found = -1;
  ForEachMatch(MakeFilter(name, folder, sparedId, sparedNames), [&](const PROCESSENTRY32& entry) {
    found = static_cast<int32_t>(entry.th32ProcessID);
    return false;
  });
  return found;
}

std::vector<std::string> MatchingPrograms(const std::string& name, const std::string& folder, uint32_t sparedId,
                                          const std::string& sparedNames) {
  std::vector<std::string> programs;
  if (name.empty() && folder.empty()) return programs;
  ForEachMatch(MakeFilter(name, folder, sparedId, sparedNames), [&](const PROCESSENTRY32& entry) {
    const std::string program = EnsureTrailingBackslash(ProcessFolder(entry.th32ProcessID)) + entry.szExeFile;
    bool known = false;
    // Several processes may run the same program; paths differing only in case count as one, and
    // the first spelling met is kept.
    for (const std::string& p : programs) known = known || LowerAscii(p) == LowerAscii(program);
    if (!known) programs.push_back(program);
    return true;
  });
  return programs;
}

// Ends matching processes in snapshot order, at most `maxCount` of them when it is positive,
// without limit otherwise. Failed attempts count toward the limit too. The result is that of the
// last attempt alone, and false when nothing matched.
bool TerminateProcesses(const std::string& name, const std::string& folder, int maxCount,
                        uint32_t sparedId, const std::string& sparedNames) {
  if (name.empty() && folder.empty()) return false;
  bool last = false;
  int count = 0;
  ForEachMatch(MakeFilter(name, folder, sparedId, sparedNames), [&](const PROCESSENTRY32& entry) {
    last = TerminateProcessById(static_cast<int32_t>(entry.th32ProcessID));
    ++count;
    return !(maxCount > 0 && count >= maxCount);
  });
  return last;
}

bool TerminateProcessById(int32_t processId) {
  // FindProcess's -1 for "not found" ends here, so its result can be passed on unchecked.
  if (processId < 0) return false;
  UniqueHandle process(OpenProcess(PROCESS_ALL_ACCESS, FALSE, static_cast<DWORD>(processId)));
  if (!process.valid()) return false;
  // The process ends with exit code 0. True means termination was started; the process may still
  // exist briefly after the return.
  return TerminateProcess(process.get(), 0) != FALSE;
}

}  // namespace zir
