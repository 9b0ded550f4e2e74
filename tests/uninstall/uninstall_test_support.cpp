/*
 * Gives the tests thin wrappers over shared file helpers, plus a wait that finds this process's
 * cmd.exe children in a process snapshot, opens a handle to each and then waits on the handles in
 * turn.
 */
#include "uninstall_test_support.h"

#include <tlhelp32.h>

#include "engine/system/process_utils.h"
#include "text.h"

namespace zir::test {

bool PlaceWaiter(const std::string& path) { return PlaceTestProgram(ZIR_TEST_WAITER, path); }

bool WriteText(const std::string& path, const std::string& text) {
  EnsureFolderFor(path);
  return WriteWholeFile(path, text).ok();
}

bool FileExists(const std::string& path) { return PathExists(path); }

bool WaitForStartedCommands(DWORD timeoutMs) {
  std::vector<UniqueHandle> commands;
  {
    UniqueHandle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof(entry);
    for (BOOL more = snapshot ? Process32FirstW(snapshot.get(), &entry) : FALSE; more;
         more = Process32NextW(snapshot.get(), &entry)) {
      if (entry.th32ParentProcessID != GetCurrentProcessId() || lstrcmpiW(entry.szExeFile, L"cmd.exe") != 0) continue;
      // One that ended since the snapshot cannot be opened: nothing to wait for.
      if (HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, entry.th32ProcessID)) commands.emplace_back(process);
    }
  }
  // The timeout starts anew for each command: with 1000 ms, three commands may take almost 3000 ms
  // together. With none found the loop is skipped and the answer is true.
  for (const UniqueHandle& command : commands)
    if (WaitForSingleObject(command.get(), timeoutMs) != WAIT_OBJECT_0) return false;
  return true;
}


}  // namespace zir::test
