// Start-up and frame latency of node.dll with the real browser. Prints, in
// one run: the time from wkeInitialize to the first frame, a script round
// trip (the baseline), and the script-to-frame latency with its ratio to
// that baseline and to the 100 ms a page change may take to show.
#include <algorithm>
#include <cstdio>
#include <vector>

#include "engine_fixture.h"

namespace {

constexpr int kRounds = 30;
constexpr DWORD kTimeoutMs = 60000;
constexpr double kTargetMs = 100;

int g_paints = 0;
// Null until the first paint, so the wait for the first frame tests it before reading a pixel.
HDC g_dc = nullptr;

void ZIR_ENGINE_CALL OnPaint(wkeWebView, void*, HDC dc, int, int, int, int) {
  ++g_paints;
  g_dc = dc;
}

// Converts counter ticks to milliseconds as a double, so fractions survive: at 10,000,000 ticks a
// second, 25,000 ticks give 2.5 ms.
double NowMs() {
  LARGE_INTEGER f, c;
  QueryPerformanceFrequency(&f);
  QueryPerformanceCounter(&c);
  return double(c.QuadPart) * 1000.0 / double(f.QuadPart);
}

// Sorts its own copy, so the caller's samples keep their order. Needs at least one value; with an
// even count it takes the upper of the two middle ones, v[15] of 30.
double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

// The exit code tells which stage failed: 1 the library, 2 the view, 3 the first frame, 4 a later
// colour change.
int main() {
  nodetest::Engine e;
  if (!e.Load(nodetest::EngineLibraryPath())) return 1;
  HWND host = nodetest::MakeHostWindow(640, 420);
  // Taken after the library is loaded, so loading it is not part of the start-up times.
  double t0 = NowMs();
  e.wkeInitialize();
  wkeWebView view = e.wkeCreateWebView();
  if (!view) return 2;
  e.wkeSetHandle(view, host);
  e.wkeSetTransparent(view, true);
  e.wkeOnPaintUpdated(view, &OnPaint, nullptr);
  e.wkeResize(view, 640, 420);
  double tCreated = NowMs();
  // The box spans x 20 to 619 and y 10 to 409, which puts the pixel both waits read, (320, 210),
  // at its centre.
  e.wkeLoadHTMLW(view, L"<body style='margin:0'><div id='b' style='margin:10px 20px;width:600px;height:400px;"
                       L"background:#336699'></div></body>");
  if (!nodetest::PumpUntil([] { return g_dc && nodetest::PixelOf(g_dc, 320, 210) == 0xFF336699; }, kTimeoutMs)) return 3;
  double tFirst = NowMs();

  std::vector<double> roundTrips, frames;
  jsExecState es = e.wkeGlobalExec(view);
  for (int i = 0; i < kRounds; ++i) {
    double a = NowMs();
    e.jsToInt(es, e.wkeRunJSW(view, L"return 1"));
    roundTrips.push_back(NowMs() - a);
  }
  static const wchar_t* kColours[] = {L"#ff0000", L"#00ff00"};
  static const uint32_t kPixels[] = {0xFFFF0000, 0xFF00FF00};
  // The colours alternate so that each round changes the pixel; a repeated colour would already be
  // on screen and end the wait at once.
  for (int i = 0; i < kRounds; ++i) {
    wchar_t script[128];
    swprintf(script, 128, L"document.getElementById('b').style.background='%ls'", kColours[i % 2]);
    uint32_t want = kPixels[i % 2];
    // Taken once the script text is built, so formatting it is not measured.
    double a = NowMs();
    e.wkeRunJSW(view, script);
    if (!nodetest::PumpUntil([&] { return nodetest::PixelOf(g_dc, 320, 210) == want; }, kTimeoutMs)) return 4;
    frames.push_back(NowMs() - a);
  }
  double tDestroy = NowMs();
  e.wkeDestroyWebView(view);
  double tGone = NowMs();

  double rt = Median(roundTrips), fr = Median(frames);
  std::printf("node.dll: wkeInitialize + create view (browser start): %.0f ms\n", tCreated - t0);
  std::printf("node.dll: wkeInitialize to first frame of the loaded page: %.0f ms\n", tFirst - t0);
  std::printf("node.dll: baseline, script round trip (median of %d): %.2f ms\n", kRounds, rt);
  std::printf("node.dll: script to frame (median of %d): %.1f ms, max %.1f ms = %.1fx the round trip, %.2fx the %g ms target\n",
              kRounds, fr, *std::max_element(frames.begin(), frames.end()), fr / rt, fr / kTargetMs, kTargetMs);
  std::printf("node.dll: destroying the last view (browser end): %.0f ms\n", tGone - tDestroy);
  DestroyWindow(host);
  return 0;
}
