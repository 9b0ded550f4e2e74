// Starts the engine with a live view and then leaves without destroying it:
// by returning from main ("return") or by being killed ("kill"). The script
// around it checks that no browser process outlives it. "hold" only waits,
// keeping the Wine server running while another probe is killed. Given a
// third argument, a file name, the probe waits with its view alive until
// that file exists, so that the script can look at the running browser.
#include <winsock2.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "engine_fixture.h"

static int g_paints = 0;
// The script looks at the browser's sockets in well under a second; a busy
// machine may take much longer.
constexpr DWORD kReleaseWaitMs = 120000;

static bool AnswersOnLoopback(int port) {
  WSADATA data;
  if (WSAStartup(MAKEWORD(2, 2), &data) != 0) return false;
  SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<u_short>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const char request[] = "GET /json/version HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  char answer[64] = {0};
  bool ok = connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
            send(s, request, sizeof request - 1, 0) > 0 && recv(s, answer, sizeof answer - 1, 0) > 12 &&
            std::strncmp(answer, "HTTP/1.1 200", 12) == 0;
  closesocket(s);
  return ok;
}

static void ZIR_ENGINE_CALL OnPaint(wkeWebView, void*, HDC, int, int, int, int) { ++g_paints; }

int wmain(int argc, wchar_t** argv) {
  if (argc < 3) return 2;
  std::wstring mode = argv[1];
  if (mode == L"hold") {
    Sleep(120000);  // ended by the script long before
    return 0;
  }
  wchar_t base[MAX_PATH];
  GetTempPathW(MAX_PATH, base);
  std::wstring temp = std::wstring(base) + argv[2];
  CreateDirectoryW(temp.c_str(), nullptr);
  SetEnvironmentVariableW(L"TMP", temp.c_str());
  SetEnvironmentVariableW(L"TEMP", temp.c_str());
  nodetest::Engine engine;
  if (!engine.Load(nodetest::EngineLibraryPath())) return 10;
  engine.wkeInitialize();
  HWND host = nodetest::MakeHostWindow(200, 100);
  wkeWebView view = engine.wkeCreateWebView();
  if (!view) return 11;
  engine.wkeSetHandle(view, host);
  engine.wkeOnPaintUpdated(view, &OnPaint, nullptr);
  engine.wkeResize(view, 200, 100);
  engine.wkeLoadHTMLW(view, L"<body style='background:#0a0'>probe</body>");
  if (!nodetest::PumpUntil([] { return g_paints > 0; }, 60000)) return 12;
  // With ZIR_DEVTOOLS_PORT set, the browser answers on exactly that port.
  wchar_t port[16];
  if (GetEnvironmentVariableW(L"ZIR_DEVTOOLS_PORT", port, 16) && AnswersOnLoopback(_wtoi(port))) {
    std::printf("devtools port %d\n", _wtoi(port));
  }
  std::printf("view shown\n");
  std::fflush(stdout);
  if (argc >= 4) {
    const std::wstring release = argv[3];
    if (!nodetest::PumpUntil([&] { return GetFileAttributesW(release.c_str()) != INVALID_FILE_ATTRIBUTES; },
                             kReleaseWaitMs)) {
      return 13;
    }
  }
  if (mode == L"kill") TerminateProcess(GetCurrentProcess(), 3);
  return 0;
}
