// WebViewHost over a stand-in engine (fake_engine.dll): creating and
// destroying the view, the window procedure swap, message forwarding,
// hit-testing, size limits, painting callbacks, event registration, script
// binding and the thin operations. No browser is involved.
#include <gtest/gtest.h>
#include <windows.h>
#include <imm.h>

#include <string>
#include <vector>

#include "engine_binding.h"
#include "script_binding.h"
#include "text.h"
#include "web_view_host.h"

using namespace zir;

namespace {

// The windows are plain WS_POPUP ones without frame or caption, so this outer size is also the
// client size that the view must be given.
constexpr int kWidth = 640;
constexpr int kHeight = 420;

// Fake engine controls.
using TakeLogFn = const char*(__cdecl*)();
using SetFn = void(__cdecl*)(const char*, int);
using FireFn = void(__cdecl*)(const char*, void*, void*, void*);
using CallBoundFn = jsValue(__cdecl*)(const char*, jsExecState);
using PaintFn = void(__cdecl*)(int, int, int, int);
using LastProxyFn = const wkeProxy*(__cdecl*)();

// Looks the export up on each call, so the engine must already be loaded and the name must match
// an export exactly; the result is called without a null check. Fn has to repeat the export's real
// signature, as the cast hides a mismatch.
template <typename Fn>
Fn Control(const char* name) {
  return reinterpret_cast<Fn>(GetProcAddress(EngineModule(), name));
}
// Taking the log also empties it: each call yields only the engine calls made since the previous
// one. Many tests take it once just to drop what their preparation caused.
std::string TakeLog() { return Control<TakeLogFn>("fakeTakeLog")(); }
void Set(const char* key, int value) { Control<SetFn>("fakeSet")(key, value); }

// Filled by every window of the test class, not just the fixture's, so clear it right before the
// message under test.
std::vector<UINT> g_previousSaw;  // messages the window's own procedure got

// Records the message before default handling. Once a host has replaced this procedure, an entry
// here shows that the host passed the message on.
LRESULT CALLBACK OwnWindowProc(HWND w, UINT m, WPARAM wp, LPARAM lp) {
  g_previousSaw.push_back(m);
  return DefWindowProcW(w, m, wp, lp);
}

bool Saw(UINT message) {
  for (UINT m : g_previousSaw)
    if (m == message) return true;
  return false;
}

std::wstring FakeEnginePath() {
  wchar_t path[MAX_PATH];
  GetModuleFileNameW(nullptr, path, MAX_PATH);
  std::wstring folder(path);
  // Keeps the trailing backslash. Without any backslash, npos + 1 wraps to 0 and only the bare
  // file name would remain.
  folder.resize(folder.find_last_of(L'\\') + 1);
  return folder + L"fake_engine.dll";
}

// The engine and the window class are set up once for the suite, while each test gets a new window
// and a new host without a view. Tests choose for themselves when to call Create, because some
// examine the state before it.
class HostTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(EngineLoadLibrary(FakeEnginePath()));
    WNDCLASSW wc = {};
    wc.lpfnWndProc = &OwnWindowProc;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = L"ZirHostTestWindow";
    RegisterClassW(&wc);
  }

  // The engine stays loaded between tests, so switches changed by one test are put back here. The
  // log and the message list are emptied last, which keeps the messages of window creation out of
  // the test.
  void SetUp() override {
    window = CreateWindowExW(0, L"ZirHostTestWindow", L"host test", WS_POPUP, 50, 60, kWidth,
                             kHeight, nullptr, nullptr, GetModuleHandleW(nullptr), nullptr);
    ASSERT_NE(window, nullptr);
    Set("consume", 1);
    Set("failCreate", 0);
    TakeLog();
    g_previousSaw.clear();
  }

  // The host goes first, while the window still exists and can get its own procedure back. Tests
  // that have already destroyed the host are fine, since a second Destroy does nothing.
  void TearDown() override {
    host.Destroy();
    DestroyWindow(window);
  }

  // Showing costs Wine a round trip to the X server at destruction: only
  // the tests that need a mapped window show it.
  void Show() { ShowWindow(window, SW_SHOWNORMAL); }

  // Drops the calls and messages of creation, so that tests can compare the whole log with the
  // exact lines they expect.
  void CreateOpaque() {
    ASSERT_TRUE(host.Create(window, false, false));
    TakeLog();
    g_previousSaw.clear();
  }

  // SendMessageW runs the window procedure directly on this thread, so the answer, the log and
  // g_previousSaw are complete when it returns.
  LRESULT Send(UINT m, WPARAM wp, LPARAM lp) { return SendMessageW(window, m, wp, lp); }

  HWND window = nullptr;
  WebViewHost host;
};

// The class is registered with the wide function and read with the wide function, so this is the
// real address; a mixed pair could yield a conversion handle that equals no function.
WNDPROC ProcOf(HWND w) { return reinterpret_cast<WNDPROC>(GetWindowLongPtrW(w, GWLP_WNDPROC)); }

}  // namespace

// Runs without the fixture and may come before or after the suite that loads the engine, so it
// loads the engine itself and has to pass in either order.
TEST(EngineBinding, LoadsByFullPathOnlyAndBindsByNameOnUse) {
  // The file does lie next to the test program, so these refusals come from the path not being
  // full, not from a missing file.
  EXPECT_FALSE(EngineLoadLibrary(L"fake_engine.dll"));
  EXPECT_FALSE(EngineLoadLibrary(L"sub\\fake_engine.dll"));
  // A lookup before the engine is there finds nothing and is not remembered.
  if (!EngineModule()) EXPECT_EQ(engine::wkeRunJSW(), nullptr);
  ASSERT_TRUE(EngineLoadLibrary(FakeEnginePath()));
  // Must hold even if the lookup above ran too early and answered null: a failed lookup may not be
  // cached.
  EXPECT_NE(engine::wkeRunJSW(), nullptr);
  EXPECT_EQ(reinterpret_cast<FARPROC>(engine::wkeRunJSW()),
            GetProcAddress(EngineModule(), "wkeRunJSW"));
  EXPECT_EQ(engine::wkeOnConsole(), nullptr) << "the stand-in lacks it";
}

TEST_F(HostTest, CreateBindsTheViewAndDestroyGivesTheWindowBack) {
  ASSERT_TRUE(host.Create(window, false, false));
  std::string log = TakeLog();
  // One joined string pins the order and also that nothing comes between: the engine knows the
  // window before the paint callback is registered, and transparency follows.
  EXPECT_NE(log.find("wkeCreateWebView\nwkeSetHandle 1\nwkeOnPaintUpdated\nwkeSetTransparent 0\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("wkeResize 640 420"), std::string::npos) << log;
  EXPECT_NE(host.GetView(), nullptr);
  EXPECT_EQ(host.GetHostWindow(), window);
  EXPECT_NE(ProcOf(window), &OwnWindowProc);
  // The window carries the host's address under this property name. Destroy has to remove it
  // again, or the window would keep a pointer to a host that may be gone.
  EXPECT_EQ(GetPropW(window, L"wkeEThis"), reinterpret_cast<HANDLE>(&host));

  // One view per host: the second Create fails and the first view works on.
  wkeWebView first = host.GetView();
  // Asks for a transparent view on purpose, so a second Create that got through would differ from
  // the first. The log check below shows that no spare view was made in the engine either.
  EXPECT_FALSE(host.Create(window, true, false));
  EXPECT_EQ(host.GetView(), first);
  EXPECT_EQ(TakeLog().find("wkeCreateWebView"), std::string::npos);
  // The new client size comes from the message itself, 300 by 200, and the repaint follows the
  // resize at once.
  Send(WM_SIZE, SIZE_RESTORED, MAKELPARAM(300, 200));
  EXPECT_NE(TakeLog().find("wkeResize 300 200\nwkeRepaintIfNeeded"), std::string::npos);
  g_previousSaw.clear();
  // Minimising reports a size of 0 by 0; passing that on would lay the page out again for an empty
  // area.
  Send(WM_SIZE, SIZE_MINIMIZED, 0);
  EXPECT_EQ(TakeLog(), "") << "a minimised window keeps the page's size";
  EXPECT_TRUE(Saw(WM_SIZE));

  host.Destroy();
  log = TakeLog();
  // The engine lets go of the window before its view is destroyed, so the order of these two calls
  // matters.
  EXPECT_NE(log.find("wkeSetHandle 0\nwkeDestroyWebView"), std::string::npos) << log;
  EXPECT_EQ(host.GetView(), nullptr);
  EXPECT_EQ(ProcOf(window), &OwnWindowProc);
  EXPECT_EQ(GetPropW(window, L"wkeEThis"), nullptr);
  g_previousSaw.clear();
  // Sent after Destroy: the key must arrive at the window's own procedure and leave no trace in
  // the engine's log.
  Send(WM_KEYDOWN, 'A', 0);
  EXPECT_TRUE(Saw(WM_KEYDOWN));
  EXPECT_EQ(TakeLog(), "");
  host.Destroy();  // again: nothing left to do
  EXPECT_EQ(TakeLog(), "");
}

TEST_F(HostTest, TransparencySetsLayeredAndClickThroughOnlyWithIt) {
  struct Case {
    bool transparent, clickThrough;
    LONG added;
  };
  // Click-through alone adds nothing, as the second row shows; WS_EX_TRANSPARENT is set only
  // together with WS_EX_LAYERED.
  const Case cases[] = {
      {false, false, 0},
      {false, true, 0},
      {true, false, WS_EX_LAYERED},
      {true, true, WS_EX_LAYERED | WS_EX_TRANSPARENT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.transparent << c.clickThrough);
    HWND w = CreateWindowExW(0, L"ZirHostTestWindow", L"", WS_POPUP, 0, 0, 100, 100, nullptr,
                             nullptr, GetModuleHandleW(nullptr), nullptr);
    LONG before = GetWindowLongW(w, GWL_EXSTYLE);
    WebViewHost h;
    ASSERT_TRUE(h.Create(w, c.transparent, c.clickThrough));
    // Comparing with the earlier style plus the added bits also proves that Create leaves the
    // other extended style bits alone.
    EXPECT_EQ(GetWindowLongW(w, GWL_EXSTYLE), before | c.added);
    DestroyWindow(w);  // the destroy message takes the view down
    EXPECT_EQ(h.GetView(), nullptr);
  }
  // The log was not taken inside the loop, so it still holds the calls of all four cases.
  EXPECT_NE(TakeLog().find("wkeSetTransparent 1"), std::string::npos);
}

// A failed Create must leave nothing behind: the window keeps its procedure and gains no layered
// style although transparency was asked for. The same host can then be created successfully.
TEST_F(HostTest, CreateFailsCleanlyWithoutWindowOrView) {
  EXPECT_FALSE(host.Create(nullptr, true, false));
  Set("failCreate", 1);
  EXPECT_FALSE(host.Create(window, true, false));
  EXPECT_EQ(host.GetView(), nullptr);
  EXPECT_EQ(ProcOf(window), &OwnWindowProc);
  EXPECT_EQ(GetWindowLongW(window, GWL_EXSTYLE) & WS_EX_LAYERED, 0);
  Set("failCreate", 0);
  EXPECT_TRUE(host.Create(window, true, false));
}

TEST_F(HostTest, InputMessagesReachTheEngineWithTheirFlags) {
  // Shown before the view exists, so the activation and focus messages of showing do not end up in
  // the log. A button press that still had to move the focus would add a wkeSetFocus line and
  // break the exact comparison below.
  Show();
  CreateOpaque();
  // Wheel and context menu messages carry screen coordinates, the other mouse messages client
  // ones. Converting (5, 6) here lets the table expect 5 6 after the host has converted it back.
  POINT screen = {5, 6};
  ClientToScreen(window, &screen);
  struct Case {
    UINT message;
    WPARAM wParam;
    LPARAM lParam;
    const char* engineCall;
  };
  // Key flags are the high word of lParam without the scan code: 0x41000001 gives 0x4100 = 16640,
  // while 0x001C0001 holds only a scan code there and gives 0. Mouse flags are the MK_ bits, so
  // left button 1 plus control 8 is 9. Negative coordinates must keep their sign, as they occur
  // while the mouse is captured. A context menu at (-1, -1) comes from the keyboard and is passed
  // on without conversion.
  const Case cases[] = {
      {WM_KEYDOWN, 'A', 0x41000001, "wkeFireKeyDownEvent 65 16640 0"},  // repeat + extended
      {WM_KEYUP, VK_RETURN, 0x001C0001, "wkeFireKeyUpEvent 13 0 0"},
      {WM_CHAR, 0x4E2D, 0x40000001, "wkeFireKeyPressEvent 20013 16384 0"},
      {WM_MOUSEMOVE, MK_SHIFT, MAKELPARAM(-10, 5), "wkeFireMouseEvent 512 -10 5 4"},
      {WM_LBUTTONDOWN, MK_LBUTTON | MK_CONTROL, MAKELPARAM(10, -20),
       "wkeFireMouseEvent 513 10 -20 9"},
      {WM_LBUTTONUP, 0, MAKELPARAM(10, 20), "wkeFireMouseEvent 514 10 20 0"},
      {WM_RBUTTONDBLCLK, MK_RBUTTON, MAKELPARAM(1, 2), "wkeFireMouseEvent 518 1 2 2"},
      {WM_MBUTTONDOWN, MK_MBUTTON, MAKELPARAM(3, 4), "wkeFireMouseEvent 519 3 4 16"},
      {WM_MBUTTONUP, 0, MAKELPARAM(3, 4), "wkeFireMouseEvent 520 3 4 0"},
      {WM_MOUSEWHEEL, MAKEWPARAM(MK_SHIFT, -120), MAKELPARAM(screen.x, screen.y),
       "wkeFireMouseWheelEvent 5 6 -120 4"},
      {WM_CONTEXTMENU, 0, MAKELPARAM(-1, -1), "wkeFireContextMenuEvent -1 -1 0"},
      {WM_CONTEXTMENU, 0, MAKELPARAM(screen.x, screen.y), "wkeFireContextMenuEvent 5 6 0"},
      {WM_SETCURSOR, 0, MAKELPARAM(HTCLIENT, WM_MOUSEMOVE), "wkeFireWindowsMessage 32"},
      {WM_SETFOCUS, 0, 0, "wkeSetFocus"},
      {WM_KILLFOCUS, 0, 0, "wkeKillFocus"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.engineCall);
    g_previousSaw.clear();
    EXPECT_EQ(Send(c.message, c.wParam, c.lParam), 0);
    // The whole log is compared, so an additional engine call fails the case just as a missing one
    // does.
    EXPECT_EQ(TakeLog(), std::string(c.engineCall) + "\n");
    EXPECT_FALSE(Saw(c.message)) << "a consumed event is not passed on";
  }
  // Not consumed: the window's own procedure gets it as well.
  Set("consume", 0);
  g_previousSaw.clear();
  Send(WM_KEYDOWN, 'B', 0);
  EXPECT_TRUE(Saw(WM_KEYDOWN));
  // Over the resize border the system picks the cursor: no engine call.
  g_previousSaw.clear();
  // The low word holds the hit-test code; HTRIGHT instead of HTCLIENT is the only difference from
  // the cursor case in the table.
  Send(WM_SETCURSOR, 0, MAKELPARAM(HTRIGHT, WM_MOUSEMOVE));
  EXPECT_TRUE(Saw(WM_SETCURSOR));
  // Only the line of the 'B' key sent above is there, so the cursor message added none.
  EXPECT_EQ(TakeLog(), "wkeFireKeyDownEvent 66 0 0\n");
  // Answering 1 tells Windows that the background is done, which avoids a flash of background
  // colour before the page is drawn.
  EXPECT_EQ(Send(WM_ERASEBKGND, 0, 0), 1);
}

TEST_F(HostTest, AButtonPressFocusesAndCapturesUntilRelease) {
  CreateOpaque();
  HWND other = CreateWindowExW(0, L"ZirHostTestWindow", L"", WS_POPUP | WS_VISIBLE, 700, 0, 50,
                               50, nullptr, nullptr, GetModuleHandleW(nullptr), nullptr);
  // Moves the focus away first; otherwise the window might already have it and the check below
  // would prove nothing. A sent button message does not activate a window by itself, so the focus
  // can only come back through the host.
  SetFocus(other);
  Send(WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(10, 10));
  EXPECT_EQ(GetFocus(), window);
  // With the mouse captured, a release outside the window still reaches the view. The capture must
  // end with the button, or other windows would get no mouse input.
  EXPECT_EQ(GetCapture(), window);
  Send(WM_LBUTTONUP, 0, MAKELPARAM(10, 10));
  EXPECT_EQ(GetCapture(), nullptr);
  DestroyWindow(other);
}

static int g_callbackCalls = 0;
// Answers 1 for key-down only, so one callback covers both outcomes: handling stopped and handling
// continued.
static LRESULT CALLBACK SwallowKeys(HWND, UINT m, WPARAM, LPARAM) {
  ++g_callbackCalls;
  return m == WM_KEYDOWN ? 1 : 0;
}

TEST_F(HostTest, AMessageCallbackAnsweringOneStopsAllHandling) {
  CreateOpaque();
  host.SetMessageCallback(&SwallowKeys);
  g_callbackCalls = 0;
  EXPECT_EQ(Send(WM_KEYDOWN, 'A', 0), 1);
  EXPECT_EQ(g_callbackCalls, 1);
  EXPECT_EQ(TakeLog(), "");
  EXPECT_FALSE(Saw(WM_KEYDOWN));
  // Any other answer lets the host handle the message as usual.
  Send(WM_KEYUP, 'A', 0);
  // The callback is asked first for the key-up too, although the host then handles that message
  // itself.
  EXPECT_EQ(g_callbackCalls, 2);
  EXPECT_EQ(TakeLog(), "wkeFireKeyUpEvent 65 0 0\n");
  host.SetMessageCallback(nullptr);
}

TEST_F(HostTest, HitTestAnswersTheResizeBorder) {
  Show();
  CreateOpaque();
  // Off: the window's own procedure answers.
  Send(WM_NCHITTEST, 0, 0);
  EXPECT_TRUE(Saw(WM_NCHITTEST));
  host.SetResizeBorder(true);
  struct Case {
    int x, y;
    LRESULT code;
  };
  // The window is 640 by 420. (632, 412) lies 8 pixels in from the right and bottom and is already
  // the corner, while (5, 5) at the top left is client area: the bottom right corner reaches
  // further in than the top left one. (636, 409) is just above that corner and therefore a plain
  // right edge, and (631, 408) is inside both.
  const Case cases[] = {
      {637, 210, HTRIGHT},       {632, 412, HTBOTTOMRIGHT}, {320, 2, HTTOP},
      {2, 210, HTLEFT},          {320, 417, HTBOTTOM},      {2, 2, HTTOPLEFT},
      {2, 417, HTBOTTOMLEFT},    {637, 2, HTTOPRIGHT},      {320, 210, HTCLIENT},
      {631, 408, HTCLIENT},      {5, 5, HTCLIENT},          {636, 409, HTRIGHT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.x << "," << c.y);
    // WM_NCHITTEST carries screen coordinates. With the window at (50, 60), the client point (637,
    // 210) is sent as (687, 270).
    POINT p = {c.x, c.y};
    ClientToScreen(window, &p);
    EXPECT_EQ(host.HitTest(MAKELPARAM(p.x, p.y)), c.code);
    EXPECT_EQ(Send(WM_NCHITTEST, 0, MAKELPARAM(p.x, p.y)), c.code);
  }
  // A maximised window cannot be resized by its edges, so even a point at the screen's corner has
  // to count as client area.
  ShowWindow(window, SW_MAXIMIZE);
  ASSERT_TRUE(IsZoomed(window));
  EXPECT_EQ(host.HitTest(MAKELPARAM(0, 0)), HTCLIENT);
}

TEST_F(HostTest, MinMaxInfoTakesOnlyTheLimitsThatAreSet) {
  // Each field starts with a different number, so a field that is overwritten or swapped shows up
  // in the comparison.
  MINMAXINFO start = {};
  start.ptMaxSize = {1, 2};
  start.ptMaxPosition = {3, 4};
  start.ptMinTrackSize = {5, 6};
  start.ptMaxTrackSize = {7, 8};
  MINMAXINFO info = start;
  // The answer 1 means that no limit was filled in; 0 means that at least one was.
  EXPECT_EQ(host.ApplyMinMaxInfo(&info), 1);
  EXPECT_EQ(memcmp(&info, &start, sizeof(info)), 0);

  host.SetMinTrackSize(300, 0);  // one zero number: ignored
  // Width and height count as a pair: the usable 900 is dropped together with the zero width.
  host.SetMaxTrackSize(0, 900);
  EXPECT_EQ(host.ApplyMinMaxInfo(&info), 1);
  EXPECT_EQ(memcmp(&info, &start, sizeof(info)), 0);

  host.SetMinTrackSize(300, 200);
  host.SetMaxTrackSize(1200, 900);
  host.SetMaximizedRect(10, 20, 800, 600);
  EXPECT_EQ(host.ApplyMinMaxInfo(&info), 0);
  EXPECT_EQ(info.ptMaxPosition.x, 10);
  EXPECT_EQ(info.ptMaxPosition.y, 20);
  EXPECT_EQ(info.ptMaxSize.x, 800);
  EXPECT_EQ(info.ptMaxSize.y, 600);
  EXPECT_EQ(info.ptMinTrackSize.x, 300);
  EXPECT_EQ(info.ptMinTrackSize.y, 200);
  EXPECT_EQ(info.ptMaxTrackSize.x, 1200);
  EXPECT_EQ(info.ptMaxTrackSize.y, 900);
  EXPECT_EQ(info.ptReserved.x, 0);
}

TEST_F(HostTest, PaintUpdatedReachesTheHandlerThroughItsThunk) {
  Show();
  CreateOpaque();
  // Clears what showing the window left to be painted, so the update rectangle read below stems
  // from the engine's callback alone.
  ValidateRect(window, nullptr);
  // An opaque window repaints the changed rectangle on the next paint message.
  Control<PaintFn>("fakePaint")(10, 20, 30, 40);
  RECT dirty = {};
  ASSERT_TRUE(GetUpdateRect(window, &dirty, FALSE));
  EXPECT_EQ(dirty.left, 10);
  EXPECT_EQ(dirty.top, 20);
  // The callback sends a position and a size, the rectangle holds edges: 10 + 30 = 40, and for the
  // bottom 20 + 40 = 60.
  EXPECT_EQ(dirty.right, 40);
  EXPECT_EQ(dirty.bottom, 60);
  // Sends WM_PAINT directly if anything is left to paint, so no message loop is needed.
  UpdateWindow(window);
  EXPECT_NE(TakeLog().find("wkeRepaintIfNeeded"), std::string::npos);
  // Painting must validate the rectangle; otherwise Windows would keep sending WM_PAINT.
  EXPECT_FALSE(GetUpdateRect(window, nullptr, FALSE));
}

TEST_F(HostTest, PaintUpdatedOnALayeredWindowPushesTheFrameWithoutInvalidating) {
  // Premultiplied means that no colour channel exceeds the alpha: 0x40, 0x20 and 0x10 are all
  // below 0x80.
  Set("frameColour", 0x80402010);  // premultiplied, half transparent
  ASSERT_TRUE(host.Create(window, true, false));
  ValidateRect(window, nullptr);
  Control<PaintFn>("fakePaint")(0, 0, kWidth, kHeight);
  EXPECT_FALSE(GetUpdateRect(window, nullptr, FALSE));
  // SetUp does not reset this colour, so each test that sets it puts it back.
  Set("frameColour", 0);
}

TEST_F(HostTest, APaintMessageCopiesTheDirtyPartOfTheFrame) {
  Set("frameColour", 0xFF336699);
  Show();
  CreateOpaque();
  ValidateRect(window, nullptr);
  HDC dc = GetDC(window);
  // A marker pixel outside the dirty rectangle; it survives only if the copy is limited to that
  // rectangle and not made for the whole frame.
  SetPixel(dc, 5, 5, RGB(1, 2, 3));
  RECT dirty = {100, 50, 200, 150};
  InvalidateRect(window, &dirty, FALSE);
  UpdateWindow(window);
  EXPECT_EQ(GetPixel(dc, 100, 50), RGB(0x33, 0x66, 0x99));
  // The right and bottom edges of a RECT are exclusive, so (199, 149) is the last pixel that
  // belongs to the dirty part.
  EXPECT_EQ(GetPixel(dc, 199, 149), RGB(0x33, 0x66, 0x99));
  EXPECT_EQ(GetPixel(dc, 5, 5), RGB(1, 2, 3)) << "outside the dirty part nothing is drawn";
  ReleaseDC(window, dc);
  EXPECT_NE(TakeLog().find("wkeRepaintIfNeeded"), std::string::npos);
  Set("frameColour", 0);
}

TEST_F(HostTest, InputMethodWindowsGoBelowTheCaret) {
  CreateOpaque();
  Set("caretX", 30);
  Set("caretY", 40);
  Send(WM_IME_STARTCOMPOSITION, 0, 0);
  EXPECT_NE(TakeLog().find("wkeGetCaretRect"), std::string::npos);
  EXPECT_TRUE(Saw(WM_IME_STARTCOMPOSITION)) << "passed on after placing";
  HIMC context = ImmGetContext(window);
  ASSERT_NE(context, nullptr);
  CANDIDATEFORM candidate = {};
  COMPOSITIONFORM composition = {};
  ASSERT_TRUE(ImmGetCandidateWindow(context, 0, &candidate));
  ASSERT_TRUE(ImmGetCompositionWindow(context, &composition));
  ImmReleaseContext(window, context);
  // CFS_EXCLUDE names an area that the candidate list must not cover. Here it is the caret itself,
  // one pixel wide and from 40 to 56 in height, so the text being typed stays visible.
  EXPECT_EQ(candidate.dwStyle, static_cast<DWORD>(CFS_EXCLUDE));
  EXPECT_EQ(candidate.ptCurrentPos.x, 30);
  EXPECT_EQ(candidate.ptCurrentPos.y, 56);  // caret height 16
  EXPECT_EQ(candidate.rcArea.left, 30);
  EXPECT_EQ(candidate.rcArea.top, 40);
  EXPECT_EQ(candidate.rcArea.right, 31);
  EXPECT_EQ(candidate.rcArea.bottom, 56);
  EXPECT_EQ(composition.ptCurrentPos.x, 30);
  EXPECT_EQ(composition.ptCurrentPos.y, 56);
}

// Dialog-style navigation in the message loop would eat Tab; the host's
// hook hands it to the window first, and only once, whatever the loop does.
TEST_F(HostTest, TabReachesTheViewOnceThroughEitherKindOfMessageLoop) {
  CreateOpaque();
  for (bool dialogLoop : {true, false}) {
    SCOPED_TRACE(dialogLoop ? "dialog loop" : "plain loop");
    TakeLog();
    // Posted, not sent: only a message fetched from the queue passes the hook and the loop. The
    // scan code of Tab is 0x0F and the repeat count is 1.
    PostMessageW(window, WM_KEYDOWN, VK_TAB, 0x000F0001);
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
      // IsDialogMessageW answers true when it has dealt with the message itself, which must then
      // not be dispatched again.
      if (dialogLoop && IsDialogMessageW(window, &msg)) continue;
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
    std::string log = TakeLog();
    // The space after the 9 keeps key codes that merely begin with 9, such as 90, from matching.
    size_t first = log.find("wkeFireKeyDownEvent 9 ");
    ASSERT_NE(first, std::string::npos) << log;
    // No second key-down of any kind: the loop's copy is blanked.
    EXPECT_EQ(log.find("wkeFireKeyDownEvent", first + 1), std::string::npos) << log;
  }
}

static int g_titleCalls[2];
static void* g_titleUserData;
static void __stdcall FirstTitleHandler(wkeWebView, void* userData, wkeString) {
  ++g_titleCalls[0];
}
// Event handlers are __stdcall and remove their own arguments, whereas the engine calls
// caller-cleans; the thunk between them needs the exact number of arguments, three for this event.
static void __stdcall SecondTitleHandler(wkeWebView, void* userData, wkeString) {
  ++g_titleCalls[1];
  g_titleUserData = userData;
}

TEST_F(HostTest, RegisteringAnEventAgainReplacesTheHandler) {
  CreateOpaque();
  int marker = 0;
  ASSERT_TRUE(host.RegisterEvent(WebViewEvent::TitleChanged,
                                 reinterpret_cast<const void*>(&FirstTitleHandler), nullptr));
  ASSERT_TRUE(host.RegisterEvent(WebViewEvent::TitleChanged,
                                 reinterpret_cast<const void*>(&SecondTitleHandler), &marker));
  // The nulls are event arguments, not the user data. The handler still gets &marker, which was
  // given at registration.
  Control<FireFn>("fakeFire")("wkeOnTitleChanged", nullptr, nullptr, nullptr);
  EXPECT_EQ(g_titleCalls[0], 0);
  EXPECT_EQ(g_titleCalls[1], 1);
  EXPECT_EQ(g_titleUserData, &marker);
  // The host's own paint registration cannot be taken over; events the
  // engine lacks cannot be registered.
  EXPECT_FALSE(host.RegisterEvent(WebViewEvent::PaintUpdated,
                                  reinterpret_cast<const void*>(&FirstTitleHandler), nullptr));
  EXPECT_FALSE(host.RegisterEvent(WebViewEvent::Console,
                                  reinterpret_cast<const void*>(&FirstTitleHandler), nullptr));
  // The count is known even though the engine loaded here cannot register this event, so it does
  // not depend on the engine. A value outside the known events answers -1.
  EXPECT_EQ(WebViewEventArgumentCount(WebViewEvent::Console), 7);
  EXPECT_EQ(WebViewEventArgumentCount(WebViewEvent::DocumentReady), 2);
  EXPECT_EQ(WebViewEventArgumentCount(static_cast<WebViewEvent>(21)), -1);
}

static int g_loadResult = -1;
static void* g_loadUserData;
static void __stdcall LoadingFinished(wkeWebView, void* userData, wkeString, int result,
                                      wkeString) {
  g_loadResult = result;
  g_loadUserData = userData;
}

TEST_F(HostTest, LoadHtmlWidensTheLocalTextAndReportsLoadingFinished) {
  CreateOpaque();
  int marker = 0;
  ASSERT_TRUE(host.OnLoadingFinished(&LoadingFinished, &marker));
  TakeLog();
  host.LoadHtml("<p>\xD6\xD0\xCE\xC4</p>");  // "中文" in code page 936
  // The log is UTF-8: the two GBK characters D6D0 and CEC4 were widened before the call and appear
  // as three bytes each.
  EXPECT_EQ(TakeLog(), "wkeLoadHTMLW '<p>\xE4\xB8\xAD\xE6\x96\x87</p>'\n");
  // No message loop has run, so the handler was called from inside LoadHtml. Handlers must be
  // ready for that.
  EXPECT_EQ(g_loadResult, WKE_LOADING_SUCCEEDED);
  EXPECT_EQ(g_loadUserData, &marker);
  // Empty text is passed on like any other and not skipped.
  host.LoadHtml("");
  EXPECT_EQ(TakeLog(), "wkeLoadHTMLW ''\n");
  EXPECT_EQ(host.RunScript("return 1+1"), 10);  // the fake answers the script's length
  EXPECT_EQ(TakeLog(), "wkeRunJSW 'return 1+1'\n");
  EXPECT_EQ(host.GetUrl(), "");
  EXPECT_EQ(host.GlobalExec(), reinterpret_cast<jsExecState>(uintptr_t{0x600D}));
}

TEST_F(HostTest, OperationsWithoutAViewAnswerEmpty) {
  // The same 64-bit value that BridgeDispatcher answers for undefined, so callers need no special
  // case for a missing view.
  EXPECT_EQ(host.RunScript("return 1"), static_cast<jsValue>(0x5555000000000001ULL));
  EXPECT_EQ(host.Snapshot(), "");
  EXPECT_EQ(host.GlobalExec(), nullptr);
  EXPECT_EQ(host.GetHostWindow(), nullptr);
  host.LoadHtml("<p>");
  EXPECT_FALSE(host.OnLoadingFinished(&LoadingFinished, nullptr));
  // An empty log shows that each operation returned before it called the engine.
  EXPECT_EQ(TakeLog(), "");
}

TEST_F(HostTest, SnapshotIsABmpOfTheWholePageAndRestoresTheViewSize) {
  CreateOpaque();
  Set("contentWidth", 800);
  Set("contentHeight", 1200);
  std::string bmp = host.Snapshot();
  // A 14-byte file header and a 40-byte info header make 54; the pixels take 800 * 1200 * 4 =
  // 3840000 bytes.
  ASSERT_EQ(bmp.size(), 54u + 3840000u);
  EXPECT_EQ(bmp.substr(0, 2), "BM");
  // Each byte goes through uint8_t first, because a plain char of 0x80 or more would be
  // sign-extended and spoil the higher bytes.
  auto le32 = [&](size_t at) {
    return static_cast<uint32_t>(static_cast<uint8_t>(bmp[at])) |
           static_cast<uint32_t>(static_cast<uint8_t>(bmp[at + 1])) << 8 |
           static_cast<uint32_t>(static_cast<uint8_t>(bmp[at + 2])) << 16 |
           static_cast<uint32_t>(static_cast<uint8_t>(bmp[at + 3])) << 24;
  };
  EXPECT_EQ(le32(2), 54u + 3840000u);
  EXPECT_EQ(le32(10), 54u);
  EXPECT_EQ(le32(14), 40u);
  EXPECT_EQ(static_cast<int32_t>(le32(18)), 800);
  // A negative height marks the rows as stored from top to bottom, the order in which they are
  // painted.
  EXPECT_EQ(static_cast<int32_t>(le32(22)), -1200);
  // The bit count is only two bytes wide, so the mask removes the start of the compression field
  // behind it.
  EXPECT_EQ(le32(28) & 0xFFFF, 32u);
  // The resolution is given in pixels per metre: 96 per inch is about 3780.
  EXPECT_EQ(le32(38), 3780u);
  EXPECT_EQ(host.GetWidth(), kWidth);
  EXPECT_EQ(host.GetHeight(), kHeight);
  // The order matters: scroll bars are hidden first so that they do not appear in the picture, the
  // view grows to the page's size, is painted with rows of 800 * 4 = 3200 bytes, and only then
  // gets its old size and scrolling back.
  EXPECT_EQ(TakeLog(),
            "wkeRunJS 'document.body.style.overflow='hidden''\n"
            "wkeResize 800 1200\nwkePaint 800 1200 3200\nwkeResize 640 420\n"
            "wkeRunJS 'document.body.style.overflow='visible''\n");
  Set("contentWidth", 0);  // nothing to take
  EXPECT_EQ(host.Snapshot(), "");
  EXPECT_EQ(host.GetWidth(), kWidth);
}

TEST_F(HostTest, ProxyRecordCutsItsTextsToTheirFields) {
  CreateOpaque();
  host.SetProxy(WKE_PROXY_HTTP, std::string(120, 'h'), 8080, "user", "secret");
  const wkeProxy* sent = Control<LastProxyFn>("fakeLastProxy")();
  EXPECT_EQ(sent->type, WKE_PROXY_HTTP);
  // 99 of the 120 characters remain and are followed by a terminating zero, so the engine can read
  // the field as an ordinary string.
  EXPECT_EQ(std::string(sent->hostname), std::string(99, 'h'));
  EXPECT_EQ(sent->port, 8080);
  EXPECT_STREQ(sent->username, "user");
  EXPECT_STREQ(sent->password, "secret");
  // GBK text becomes UTF-8, and a cut never splits a character: 16 x "中"
  // is 48 UTF-8 bytes, one too many for 49 bytes after a leading "ab".
  std::string gbk = "ab";
  for (int i = 0; i < 16; ++i) gbk += "\xD6\xD0";
  wkeProxy record = MakeProxyRecord(0, "", 0, gbk, "");
  // All 16 characters would need 2 + 48 = 50 bytes. Dropping the last one whole leaves 2 + 45 =
  // 47, and the two bytes that would still fit stay unused.
  EXPECT_EQ(strlen(record.username), 2u + 15 * 3);
  EXPECT_EQ(record.hostname[0], '\0');
}

static jsExecState g_boundState;
// The answer fills both 32-bit halves with different digits, so a thunk that lost or swapped edx
// and eax would be noticed.
static jsValue __stdcall Echo(jsExecState state) {
  g_boundState = state;
  return static_cast<jsValue>(0x0123456789ABCDEFULL);
}
static std::string g_argumentText;
static jsValue __stdcall ReadArgument(jsExecState state) {
  g_argumentText = ScriptArgumentText(state, 0);
  return ScriptFalse();
}

TEST_F(HostTest, BoundFunctionsShareOneThunkAndGetTheirOwnHandler) {
  // No view has been created in this test: functions can be bound beforehand.
  ASSERT_TRUE(host.BindScriptFunction("serverJS", &Echo, 1));
  const CallbackThunk* shared = host.bridgeThunk();
  ASSERT_NE(shared, nullptr);
  ASSERT_TRUE(host.BindScriptFunction("readArg", &ReadArgument, 2));
  // A single thunk is enough because the user data passed with each binding tells the dispatcher
  // which handler to call.
  EXPECT_EQ(host.bridgeThunk(), shared);
  EXPECT_NE(TakeLog().find("wkeJsBindFunction serverJS 1\nwkeJsBindFunction readArg 2"),
            std::string::npos);

  auto callBound = Control<CallBoundFn>("fakeCallBound");
  jsExecState state = reinterpret_cast<jsExecState>(uintptr_t{0xABCD});
  EXPECT_EQ(callBound("serverJS", state), static_cast<jsValue>(0x0123456789ABCDEFULL));
  EXPECT_EQ(g_boundState, state);
  // This is the value of ScriptFalse, which ReadArgument returns; together with the Echo result
  // above it shows that each name reaches its own handler.
  EXPECT_EQ(callBound("readArg", state), static_cast<jsValue>(0x5555000000000002ULL));
  EXPECT_EQ(g_argumentText, "\xD6\xD0\xCE\xC4" "1000");  // "中文1000" in code page 936
  // No handler behind the user data: undefined.
  EXPECT_EQ(BridgeDispatcher(state, nullptr), static_cast<jsValue>(0x5555000000000001ULL));
  // The engine keeps its bindings past the view: only the host's end frees
  // the thunk they go through.
  host.Destroy();
  EXPECT_EQ(host.bridgeThunk(), shared);
}
