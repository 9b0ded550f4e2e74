#include "test_support.h"

#include <atomic>

#include "blobs.h"
#include "engine/system/process_utils.h"
#include "text.h"

namespace zir::test {

ScratchFolder::ScratchFolder(const std::string& tag) {
  static std::atomic<int> counter{0};
  char temp[MAX_PATH] = {};
  GetTempPathA(MAX_PATH, temp);
  path_ = EnsureTrailingBackslash(temp) + "zir-" + tag + "-" + std::to_string(GetCurrentProcessId()) + "-" +
          std::to_string(counter++) + "\\";
  RemoveFolderTree(path_);
  CreateDirectoryA(StripTrailingBackslash(path_).c_str(), nullptr);
}

ScratchFolder::~ScratchFolder() { RemoveFolderTree(path_); }

std::string ScratchFolder::operator/(const std::string& utf8Relative) const {
  return path_ + Utf8ToLocal(utf8Relative);
}

StartedProcesses::~StartedProcesses() {
  for (auto& [id, handle] : started_) {
    if (WaitForSingleObject(handle, 0) == WAIT_TIMEOUT) TerminateProcess(handle, 0);
    // TerminateProcess returns before the process is gone, and until then its program file cannot
    // be deleted; five seconds bound the wait.
    WaitForSingleObject(handle, 5000);
    CloseHandle(handle);
  }
}

int32_t StartedProcesses::Start(const std::string& program, const std::string& arguments) {
  PROCESS_INFORMATION pi{};
  std::string line = "\"" + program + "\"" + (arguments.empty() ? "" : " " + arguments);
  int32_t id = StartProcess(program, line, SW_HIDE, false, std::string(), nullptr, &pi);
  if (id > 0) {
    // The process handle is kept: while it is open, Windows does not give the id to another
    // process.
    CloseHandle(pi.hThread);
    started_.emplace_back(id, pi.hProcess);
  }
  return id;
}

bool StartedProcesses::IsRunning(int32_t id) const {
  for (const auto& [pid, handle] : started_)
    if (pid == id) return WaitForSingleObject(handle, 0) == WAIT_TIMEOUT;
  // An id this object did not start counts as not running.
  return false;
}

bool StartedProcesses::WaitEnded(int32_t id, DWORD timeoutMs) const {
  for (const auto& [pid, handle] : started_)
    if (pid == id) return WaitForSingleObject(handle, timeoutMs) == WAIT_OBJECT_0;
  return false;
}

PrivateCurrentUser::PrivateCurrentUser()
    : keyPath_("Software\\ZirTests\\user-" + std::to_string(GetCurrentProcessId())) {
  // A key left by an earlier process with the same id starts out empty.
  RegDeleteTreeA(HKEY_CURRENT_USER, keyPath_.c_str());
  if (RegCreateKeyExA(HKEY_CURRENT_USER, keyPath_.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, key_.put(),
                      nullptr) != ERROR_SUCCESS)
    return;
  ok_ = RegOverridePredefKey(HKEY_CURRENT_USER, key_.get()) == ERROR_SUCCESS;
}

PrivateCurrentUser::~PrivateCurrentUser() {
  // The redirection has to end first; otherwise the deletes below would look for keyPath_ inside
  // the private key itself.
  if (ok_) RegOverridePredefKey(HKEY_CURRENT_USER, nullptr);
  key_.reset();
  RegDeleteTreeA(HKEY_CURRENT_USER, keyPath_.c_str());
  RegDeleteKeyA(HKEY_CURRENT_USER, keyPath_.c_str());
}

std::string TestBinaryFolder() {
  char self[MAX_PATH] = {};
  GetModuleFileNameA(nullptr, self, MAX_PATH);
  return ParentFolder(self);
}

bool PlaceTestProgram(const char* fileName, const std::string& path) {
  EnsureFolderFor(path);
  return CopyFileA((TestBinaryFolder() + fileName).c_str(), path.c_str(), FALSE) != FALSE;
}

std::string L(const char* utf8) { return Utf8ToLocal(utf8); }

bool UnderWine() { return GetProcAddress(GetModuleHandleA("ntdll.dll"), "wine_get_version") != nullptr; }

DigestService& Digests() {
  static DigestService service;
  return service;
}

std::string ServerBase() { return "https://localhost:" + EnvironmentText("ZIR_TEST_HTTPS_PORT") + "/"; }

std::string Www(const std::string& relative) {
  // With ZIR_TEST_WWW=/srv/www, "a/b.txt" becomes Z:\srv\www\a\b.txt.
  std::string path = "Z:" + EnvironmentText("ZIR_TEST_WWW") + "/" + relative;
  for (char& c : path)
    if (c == '/') c = '\\';
  return path;
}

InstallContext TestContext(const std::string& ownFolder, const std::string& installFolder) {
  InstallContext context;
  context.ownFolder = ownFolder;
  context.exeFileName = names::kInstallerName;
  context.processId = GetCurrentProcessId();
  context.digests = &Digests();
  context.baseUrl = ServerBase();
  if (!installFolder.empty()) SetInstallFolder(context, installFolder);
  return context;
}

void AddCarriedImages(InstallContext& context) {
  context.archiverImage = GetBlob(BlobId::Archiver).bytes();
  context.consoleIcon = GetBlob(BlobId::ConsoleIcon).bytes();
}

}  // namespace zir::test
