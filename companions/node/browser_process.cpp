#include "browser_process.h"

#include "cdp_json.h"
#include "pipe_transport.h"
#include "web_socket.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace node {

// A cold start of the browser (its font cache built on first use) on a busy
// two-core machine takes seconds; a browser that is missing or crashes is
// seen at once, so only a hanging one waits this long.
constexpr DWORD kStartTimeoutMs = 60000;
constexpr DWORD kPollIntervalMs = 25;
// After Browser.close the browser needs a moment to write its profile and go.
constexpr DWORD kStopTimeoutMs = 10000;
// At process exit the host is waiting for us: hand the end to the watchdog
// and wait only this long.
constexpr DWORD kExitWaitMs = 3000;
constexpr int kDeleteAttempts = 5;
constexpr DWORD kDeleteRetryWaitMs = 200;

// Kept off the network and away from anything a person's browser would do.
static const wchar_t* const kBrowserFlags[] = {
    L"--headless=new",
    L"--disable-gpu",
    L"--no-first-run",
    L"--no-default-browser-check",
    L"--disable-background-networking",
    L"--disable-component-update",
    L"--disable-sync",
    L"--disable-extensions",
    L"--disable-default-apps",
    L"--disable-features=Translate,MediaRouter,OptimizationHints",
    L"--metrics-recording-only",
    L"--password-store=basic",
    L"--use-mock-keychain",
    L"--mute-audio",
    L"--force-device-scale-factor=1",
};

// DevTools over pipes: fds 3 (the browser reads) and 4 (it writes) on Linux,
// inherited handles named by --remote-debugging-io-pipes on Windows.
constexpr wchar_t kPipeFlag[] = L"--remote-debugging-pipe";
// The FIFOs a Linux browser under Wine talks through, in its profile folder.
constexpr wchar_t kFifoToBrowser[] = L"\\devtools-in";
constexpr wchar_t kFifoFromBrowser[] = L"\\devtools-out";

// Ends the browser when its owner (the program) is gone or asks for it, then
// removes the private profile folder. Run by /bin/sh.
//
// The program's own Linux process cannot be named from inside Wine: Wine's
// server opens every file, /proc/self included, on behalf of its programs.
// So the program holds the file "lifeline" open, created delete-on-close:
// whenever the program ends (returns, crashes, is killed), the server closes
// its handles and removes the file. The pid the watchdog is given is that of
// the server the program lives in: when the server is gone, so is it.
static const char kWatchdogScript[] =
    "# Watchdog of the web engine library's headless browser.\n"
    "server=$1 profile=$2 stop=$3 lifeline=$4 channel=$5\n"
    "shift 5\n"
    "rm -f \"$0\"\n"
    "# Hold none of the program's streams: whoever reads them waits for us.\n"
    "exec </dev/null >/dev/null 2>&1\n"
    "# The browser's sandbox refuses to run as root.\n"
    "[ \"$(id -u)\" = 0 ] && set -- \"$@\" --no-sandbox\n"
    "# Its own session, so that the whole process group can be ended at once.\n"
    "if [ \"$channel\" = pipe ]; then\n"
    "  # DevTools over two FIFOs only this user can open: the browser reads\n"
    "  # devtools-in on fd 3 and writes devtools-out on fd 4. Wine's server opens\n"
    "  # files for the program, and a FIFO open that waited for its other end\n"
    "  # would stop every Wine program: so this script holds both open, for\n"
    "  # reading and writing, before they get the names the program looks for,\n"
    "  # and until the end.\n"
    "  in=$profile/devtools-in out=$profile/devtools-out\n"
    "  if ! mkfifo -m 600 \"$in.new\" \"$out.new\" || ! exec 5<>\"$in.new\" 6<>\"$out.new\" ||\n"
    "     ! mv \"$in.new\" \"$in\" || ! mv \"$out.new\" \"$out\"; then\n"
    "    rm -rf \"$profile\"\n"
    "    exit 1\n"
    "  fi\n"
    "  setsid \"$@\" \"--user-data-dir=$profile\" 3<&5 4>&6 5<&- 6<&- &\n"
    "else\n"
    "  setsid \"$@\" \"--user-data-dir=$profile\" &\n"
    "fi\n"
    "browser=$!\n"
    "while kill -0 \"$browser\" 2>/dev/null && kill -0 \"$server\" 2>/dev/null && [ -e \"$lifeline\" ] &&\n"
    "      [ ! -e \"$stop\" ]; do\n"
    "  sleep 0.2\n"
    "done\n"
    "grace=10\n"
    "if [ -e \"$stop\" ]; then\n"
    "  # Asked politely (Browser.close was sent): let it end by itself first.\n"
    "  i=0\n"
    "  while kill -0 \"$browser\" 2>/dev/null && [ $i -lt 15 ]; do sleep 0.2; i=$((i + 1)); done\n"
    "  grace=25\n"
    "fi\n"
    "# Whatever is left of the browser gets a short moment, then is killed. With\n"
    "# the program gone nobody waits for a clean end: the profile goes anyway.\n"
    "kill -TERM \"-$browser\" 2>/dev/null\n"
    "i=0\n"
    "while kill -0 \"-$browser\" 2>/dev/null && [ $i -lt $grace ]; do sleep 0.2; i=$((i + 1)); done\n"
    "kill -KILL \"-$browser\" 2>/dev/null\n"
    "rm -rf \"$profile\"\n";

static std::wstring EnvText(const wchar_t* name);
static bool FileExists(const std::wstring& path);
static std::string UnixPath(const std::wstring& windowsPath);
static std::wstring WindowsPathOfUnix(const std::wstring& unixPath);
static unsigned long WineServerProcessId();
static std::wstring Quote(const std::wstring& arg);
static std::wstring Widen(const std::string& text);
static std::wstring DevToolsFlags(bool pipe);
static bool DevToolsPortAsked(uint16_t* port);
static bool WriteTextFile(const std::wstring& path, const std::string& text);
static bool ReadTextFile(const std::wstring& path, std::string* out);
static void DeleteTree(const std::wstring& path);
static std::wstring FindWindowsBrowser();
static void RemoveOrphanedProfiles(const std::wstring& temp);

bool RunningUnderWine() {
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

BrowserProcess::~BrowserProcess() {
  if (job_) CloseHandle(job_);  // the job ends a Windows browser with it
  if (process_) CloseHandle(process_);
}

bool BrowserProcess::Start() {
  wchar_t temp[MAX_PATH + 1];
  DWORD n = GetTempPathW(MAX_PATH, temp);
  if (n == 0 || n > MAX_PATH) return false;
  // A program killed on Windows leaves its profile behind (under Wine the
  // watchdog removes it, unless it was killed too).
  RemoveOrphanedProfiles(temp);
  static LONG counter = 0;
  wchar_t name[96];
  std::swprintf(name, 96, L"zir-node-%lu-%lu-%ld", GetCurrentProcessId(), GetTickCount(),
                InterlockedIncrement(&counter));
  profile_ = std::wstring(temp) + name;
  if (!CreateDirectoryW(profile_.c_str(), nullptr)) return false;
  stopFile_ = profile_ + L"\\zir-stop";
  // A port only when asked for: any local process could attach to it.
  uint16_t ignored;
  pipe_ = !DevToolsPortAsked(&ignored);

  std::wstring chosen = EnvText(L"ZIR_BROWSER");
  bool wine = RunningUnderWine();
  bool started = false;
  if (chosen.find(L'"') != std::wstring::npos) {
    // No program path holds a quote: refuse to build a command line from it.
  } else if (!chosen.empty()) {
    bool unixProgram = wine && chosen[0] == L'/';
    started = unixProgram ? StartUnderWine(chosen) : StartWindowsProcess(chosen);
  } else if (wine) {
    for (const wchar_t* candidate : {L"/usr/bin/chromium", L"/usr/bin/chromium-browser", L"/usr/bin/google-chrome"}) {
      if (FileExists(WindowsPathOfUnix(candidate))) {
        started = StartUnderWine(candidate);
        break;
      }
    }
  } else {
    std::wstring browser = FindWindowsBrowser();
    if (!browser.empty()) started = StartWindowsProcess(browser);
  }
  if (!started || !WaitForEndpoint()) {
    Stop();
    return false;
  }
  return true;
}

bool BrowserProcess::StartUnderWine(const std::wstring& browser) {
  std::wstring script = profile_ + L"\\watchdog.sh";
  std::wstring lifeline = profile_ + L"\\zir-lifeline";
  std::string unixScript = UnixPath(script), unixProfile = UnixPath(profile_), unixStop = UnixPath(stopFile_),
              unixLifeline = UnixPath(lifeline);
  unsigned long server = WineServerProcessId();
  if (unixScript.empty() || unixProfile.empty() || unixLifeline.empty() || server == 0) return false;
  // Never inherited and never closed before the browser is stopped: only the
  // end of this process removes it.
  lifeline_.reset(CreateFileW(lifeline.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_DELETE_ON_CLOSE, nullptr));
  if (!lifeline_) return false;
  if (!WriteTextFile(script, kWatchdogScript)) return false;
  std::wstring command = L"/bin/sh " + Quote(Widen(unixScript)) + L" " + std::to_wstring(server) + L" " +
                         Quote(Widen(unixProfile)) + L" " + Quote(Widen(unixStop)) + L" " +
                         Quote(Widen(unixLifeline)) + (pipe_ ? L" pipe " : L" port ") + Quote(browser);
  for (const wchar_t* flag : kBrowserFlags) command += L" " + std::wstring(flag);
  command += L" " + DevToolsFlags(pipe_) + L" about:blank";
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  std::vector<wchar_t> line(command.begin(), command.end());
  line.push_back(0);
  // Wine runs a Linux program directly; its process handle tells nothing
  // about the real process, so the watchdog and the profile folder do.
  if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) return false;
  if (pi.hThread) CloseHandle(pi.hThread);
  if (pi.hProcess) CloseHandle(pi.hProcess);
  watched_ = true;
  return true;
}

bool BrowserProcess::StartWindowsProcess(const std::wstring& browser) {
  job_ = CreateJobObjectW(nullptr, nullptr);
  if (job_) {
    // The browser must never outlive the program, even when it is killed.
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    SetInformationJobObject(job_, JobObjectExtendedLimitInformation, &limits, sizeof limits);
  }
  // Pipes: the browser's two ends are made inheritable and handed over by
  // value on its command line; ours are not inheritable. The handle list
  // lets the browser inherit those two and nothing else the host left
  // inheritable.
  zir::UniqueHandle browserReads, browserWrites;
  std::vector<uint8_t> attributeBuffer;
  LPPROC_THREAD_ATTRIBUTE_LIST attributes = nullptr;
  HANDLE inherited[2] = {};
  std::wstring devtools = DevToolsFlags(pipe_);
  if (pipe_) {
    SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
    HANDLE read = nullptr, write = nullptr;
    if (!CreatePipe(&read, &write, &inheritable, 0)) return false;
    browserReads.reset(read);
    toBrowser_.reset(write);
    if (!CreatePipe(&read, &write, &inheritable, 0)) return false;
    fromBrowser_.reset(read);
    browserWrites.reset(write);
    if (!SetHandleInformation(toBrowser_.get(), HANDLE_FLAG_INHERIT, 0) ||
        !SetHandleInformation(fromBrowser_.get(), HANDLE_FLAG_INHERIT, 0)) {
      return false;
    }
    inherited[0] = browserReads.get();
    inherited[1] = browserWrites.get();
    // Handle values fit 32 bits (they are so on 64-bit Windows too); the
    // browser reads them as decimal numbers, its reading end first.
    devtools += L" --remote-debugging-io-pipes=" +
                std::to_wstring(static_cast<unsigned long>(reinterpret_cast<uintptr_t>(inherited[0]))) + L"," +
                std::to_wstring(static_cast<unsigned long>(reinterpret_cast<uintptr_t>(inherited[1])));
    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    attributeBuffer.resize(size);
    attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attributeBuffer.data());
    if (size == 0 || !InitializeProcThreadAttributeList(attributes, 1, 0, &size)) return false;
    if (!UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited, sizeof inherited,
                                   nullptr, nullptr)) {
      DeleteProcThreadAttributeList(attributes);
      return false;
    }
  }
  std::wstring command = Quote(browser);
  for (const wchar_t* flag : kBrowserFlags) command += L" " + std::wstring(flag);
  command += L" " + Quote(L"--user-data-dir=" + profile_) + L" " + devtools + L" about:blank";
  STARTUPINFOEXW si{};
  si.StartupInfo.cb = attributes ? sizeof si : sizeof si.StartupInfo;
  si.lpAttributeList = attributes;
  PROCESS_INFORMATION pi{};
  std::vector<wchar_t> line(command.begin(), command.end());
  line.push_back(0);
  DWORD flags = CREATE_SUSPENDED | CREATE_NO_WINDOW | (attributes ? EXTENDED_STARTUPINFO_PRESENT : 0);
  BOOL created = CreateProcessW(nullptr, line.data(), nullptr, nullptr, attributes ? TRUE : FALSE, flags, nullptr,
                                nullptr, &si.StartupInfo, &pi);
  if (attributes) DeleteProcThreadAttributeList(attributes);
  // The browser holds its own copies now; with ours closed, its end shows
  // as the end of the pipe.
  browserReads.reset();
  browserWrites.reset();
  if (!created) return false;
  if (job_) AssignProcessToJobObject(job_, pi.hProcess);
  ResumeThread(pi.hThread);
  CloseHandle(pi.hThread);
  process_ = pi.hProcess;
  return true;
}

bool BrowserProcess::WaitForEndpoint() {
  DWORD start = GetTickCount();
  while (GetTickCount() - start < kStartTimeoutMs) {
    // Windows pipes are ready as soon as the browser runs: it reads what we
    // write when it gets to it.
    if (pipe_ && (!watched_ || OpenFifos())) return true;
    if (!pipe_ && FindPortEndpoint()) return true;
    if (watched_ && !FileExists(profile_)) return false;  // the watchdog saw the browser end
    if (process_ && WaitForSingleObject(process_, 0) == WAIT_OBJECT_0) return false;
    Sleep(kPollIntervalMs);
  }
  return false;
}

// The watchdog gives the FIFOs their names only once it holds them, the one
// we read last; so opening them never waits. (Wine answers no attributes
// for a FIFO: trying to open it is how to see that it is there.)
bool BrowserProcess::OpenFifos() {
  std::wstring in = profile_ + kFifoToBrowser, out = profile_ + kFifoFromBrowser;
  fromBrowser_.reset(CreateFileW(out.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                 OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!fromBrowser_) return false;
  toBrowser_.reset(CreateFileW(in.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                               FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!toBrowser_) {
    fromBrowser_.reset();
    return false;
  }
  fromBrowserFifo_ = out;
  return true;
}

// One try at the loopback endpoint: a port of our choosing answers over
// HTTP; a port the browser picked is named in its profile folder.
bool BrowserProcess::FindPortEndpoint() {
  uint16_t fixed = 0;
  DevToolsPortAsked(&fixed);
  std::string text;
  if (fixed) {
    // On a port of our choosing the browser writes no port file.
    Json version;
    const std::string prefix = "ws://127.0.0.1:" + std::to_string(fixed);
    if (HttpGetLoopback(fixed, "/json/version", &text) && Json::Parse(text, &version) &&
        version["webSocketDebuggerUrl"].Str().rfind(prefix + "/devtools/", 0) == 0) {
      port_ = fixed;
      path_ = version["webSocketDebuggerUrl"].Str().substr(prefix.size());
      return true;
    }
  } else if (ReadTextFile(profile_ + L"\\DevToolsActivePort", &text)) {
    // "port\n/devtools/browser/<id>\n"; the file may still be half written.
    size_t nl = text.find('\n');
    if (nl != std::string::npos) {
      int port = std::atoi(text.substr(0, nl).c_str());
      std::string path = text.substr(nl + 1);
      while (!path.empty() && (path.back() == '\n' || path.back() == '\r')) path.pop_back();
      if (port > 0 && port < 65536 && path.rfind("/devtools/", 0) == 0) {
        port_ = static_cast<uint16_t>(port);
        path_ = path;
        return true;
      }
    }
  }
  return false;
}

std::unique_ptr<DevToolsTransport> BrowserProcess::Connect() {
  if (pipe_) {
    if (!toBrowser_ || !fromBrowser_) return nullptr;
    return std::make_unique<PipeTransport>(std::move(toBrowser_), std::move(fromBrowser_), fromBrowserFifo_);
  }
  auto socket = std::make_unique<WebSocket>();
  if (!socket->Connect(port_, path_)) return nullptr;
  return socket;
}

void BrowserProcess::RequestStop() {
  if (watched_) {
    WriteTextFile(stopFile_, "stop\n");
  }
}

bool BrowserProcess::WaitProfileGone(DWORD timeoutMs) {
  DWORD start = GetTickCount();
  while (FileExists(profile_)) {
    if (GetTickCount() - start >= timeoutMs) return false;
    Sleep(kPollIntervalMs);
  }
  return true;
}

void BrowserProcess::Stop() {
  if (profile_.empty()) return;
  RequestStop();
  if (watched_) {
    if (!WaitProfileGone(kStopTimeoutMs)) DeleteTree(profile_);
  } else {
    if (process_ && WaitForSingleObject(process_, kStopTimeoutMs) != WAIT_OBJECT_0 && job_) {
      TerminateJobObject(job_, 1);
      WaitForSingleObject(process_, kStopTimeoutMs);
    }
    if (job_) {
      TerminateJobObject(job_, 0);  // helper processes that linger
    }
    DeleteTree(profile_);
  }
  if (process_) CloseHandle(process_);
  if (job_) CloseHandle(job_);
  process_ = job_ = nullptr;
  watched_ = false;
  toBrowser_.reset();
  fromBrowser_.reset();
  lifeline_.reset();
  profile_.clear();
}

void BrowserProcess::StopAtExit() {
  if (profile_.empty()) return;
  RequestStop();
  if (watched_) {
    WaitProfileGone(kExitWaitMs);
  } else if (process_) {
    WaitForSingleObject(process_, kExitWaitMs);
    if (job_) TerminateJobObject(job_, 0);
    DeleteTree(profile_);
  }
  profile_.clear();
}

static std::wstring EnvText(const wchar_t* name) {
  wchar_t buf[1024];
  DWORD n = GetEnvironmentVariableW(name, buf, 1024);
  if (n == 0 || n >= 1024) return {};
  return std::wstring(buf, n);
}

// ZIR_DEVTOOLS_PORT set to a port number (0: the browser picks one) asks for
// a loopback endpoint that tests and developers can attach to.
static bool DevToolsPortAsked(uint16_t* port) {
  std::wstring text = EnvText(L"ZIR_DEVTOOLS_PORT");
  wchar_t* end = nullptr;
  long value = text.empty() ? -1 : std::wcstol(text.c_str(), &end, 10);
  if (value < 0 || value > 65535 || (end && *end)) return false;
  *port = static_cast<uint16_t>(value);
  return true;
}

static std::wstring DevToolsFlags(bool pipe) {
  if (pipe) return kPipeFlag;
  uint16_t port = 0;
  DevToolsPortAsked(&port);
  return L"--remote-debugging-address=127.0.0.1 --remote-debugging-port=" + std::to_wstring(port);
}

static bool FileExists(const std::wstring& path) {
  return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

static std::string UnixPath(const std::wstring& windowsPath) {
  using UnixNameFn = char*(__cdecl*)(const wchar_t*);
  auto fn = reinterpret_cast<UnixNameFn>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
  if (!fn) return {};
  char* name = fn(windowsPath.c_str());
  if (!name) return {};
  std::string out(name);
  HeapFree(GetProcessHeap(), 0, name);
  return out;
}

static std::wstring WindowsPathOfUnix(const std::wstring& unixPath) {
  std::wstring out = L"Z:" + unixPath;
  for (auto& c : out) {
    if (c == L'/') c = L'\\';
  }
  return out;
}

static unsigned long WineServerProcessId() {
  // Wine's server opens files for its programs, so /proc/self read through
  // the Z: drive is the server's own process.
  std::string status;
  if (!ReadTextFile(L"Z:\\proc\\self\\status", &status)) return 0;
  size_t at = status.find("\nPid:");
  if (at == std::string::npos) return 0;
  return std::strtoul(status.c_str() + at + 5, nullptr, 10);
}

static std::wstring Quote(const std::wstring& arg) {
  // Our arguments are paths and flags without quotes of their own.
  return L"\"" + arg + L"\"";
}

static std::wstring Widen(const std::string& text) {
  if (text.empty()) return {};
  int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
  return out;
}

static bool WriteTextFile(const std::wstring& path, const std::string& text) {
  HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  DWORD written = 0;
  bool ok = WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr) && written == text.size();
  CloseHandle(file);
  return ok;
}

static bool ReadTextFile(const std::wstring& path, std::string* out) {
  HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  out->clear();
  char buf[4096];
  DWORD got = 0;
  while (ReadFile(file, buf, sizeof buf, &got, nullptr) && got > 0) out->append(buf, got);
  CloseHandle(file);
  return true;
}

static void DeleteTreeOnce(const std::wstring& path) {
  WIN32_FIND_DATAW data;
  HANDLE find = FindFirstFileW((path + L"\\*").c_str(), &data);
  if (find != INVALID_HANDLE_VALUE) {
    do {
      std::wstring name = data.cFileName;
      if (name == L"." || name == L"..") continue;
      std::wstring full = path + L"\\" + name;
      if ((data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) && !(data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
        DeleteTreeOnce(full);
      } else {
        SetFileAttributesW(full.c_str(), FILE_ATTRIBUTE_NORMAL);
        if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
          RemoveDirectoryW(full.c_str());
        } else {
          DeleteFileW(full.c_str());
        }
      }
    } while (FindNextFileW(find, &data));
    FindClose(find);
  }
  RemoveDirectoryW(path.c_str());
}

static void DeleteTree(const std::wstring& path) {
  // The browser's helpers may hold files for a moment after it has ended.
  for (int attempt = 0; attempt < kDeleteAttempts && FileExists(path); ++attempt) {
    if (attempt) Sleep(kDeleteRetryWaitMs);
    DeleteTreeOnce(path);
  }
}

static void RemoveOrphanedProfiles(const std::wstring& temp) {
  WIN32_FIND_DATAW data;
  HANDLE find = FindFirstFileW((temp + L"zir-node-*").c_str(), &data);
  if (find == INVALID_HANDLE_VALUE) return;
  std::vector<std::wstring> orphans;
  do {
    if (!(data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) continue;
    // "zir-node-<owner pid>-...": an owner that no longer runs left it.
    DWORD owner = std::wcstoul(data.cFileName + 9, nullptr, 10);
    if (owner == 0 || owner == GetCurrentProcessId()) continue;
    HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, owner);
    bool gone;
    if (process) {
      gone = WaitForSingleObject(process, 0) == WAIT_OBJECT_0;
      CloseHandle(process);
    } else {
      gone = GetLastError() == ERROR_INVALID_PARAMETER;  // no such process; "access denied" means it runs
    }
    if (gone) orphans.push_back(temp + data.cFileName);
  } while (FindNextFileW(find, &data));
  FindClose(find);
  for (const std::wstring& dir : orphans) DeleteTree(dir);
}

static std::wstring FindWindowsBrowser() {
  const wchar_t* roots[] = {L"ProgramFiles(x86)", L"ProgramFiles", L"ProgramW6432", L"LocalAppData"};
  const wchar_t* programs[] = {L"\\Microsoft\\Edge\\Application\\msedge.exe",
                               L"\\Google\\Chrome\\Application\\chrome.exe"};
  for (const wchar_t* program : programs) {
    for (const wchar_t* root : roots) {
      std::wstring base = EnvText(root);
      if (base.empty()) continue;
      std::wstring path = base + program;
      if (FileExists(path)) return path;
    }
  }
  return {};
}

}  // namespace node
