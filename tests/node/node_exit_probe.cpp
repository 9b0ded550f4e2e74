// Starts the engine with a live view and then leaves without destroying it:
// by returning from main ("return") or by being killed ("kill"). The script
// around it checks that no browser process outlives it.
#include <cstdio>
#include <string>

#include "engine_fixture.h"

static int g_paints = 0;

static void ZIR_ENGINE_CALL OnPaint(wkeWebView, void*, HDC, int, int, int, int) { ++g_paints; }

int wmain(int argc, wchar_t** argv) {
  if (argc < 3) return 2;
  std::wstring mode = argv[1];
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
  std::printf("view shown\n");
  std::fflush(stdout);
  if (mode == L"kill") TerminateProcess(GetCurrentProcess(), 3);
  return 0;
}
