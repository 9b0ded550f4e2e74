// node.dll against the host's engine contract, with the real headless
// browser: one browser start for the whole binary, shared by the cases.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine_fixture.h"

namespace {

using nodetest::PumpUntil;

// Takes one view of the library through loading, scripts, input, painting and teardown, and checks
// what a host would see. SetUpTestSuite fills a single Shared object, reached through g, and the
// callbacks get the same object as their param and record what they were told. A case typically
// acts, pumps messages with PumpUntil until the record or the frame shows the result, and then
// compares. Page, view and record carry over from case to case, so cases reset what they count and
// undo the styles and sizes they change, and the case that destroys the view has to stay last.
constexpr DWORD kLoadTimeoutMs = 60000;  // first start of the browser on a busy machine
// Limit for one step once the browser runs. A wait ends as soon as its condition holds, so a
// generous value costs time only when a case fails.
constexpr DWORD kEventTimeoutMs = 10000;
// The box of 600 x 400 at (20, 10) leaves a margin on all sides: 20 + 600 + 20 = 640 and 10 + 400
// + 10 = 420.
constexpr int kWidth = 640, kHeight = 420;
// The page's #336699 with full alpha, in the 0xAARRGGBB order that PixelOf returns.
constexpr uint32_t kBoxColour = 0xFF336699;

// The controls are placed relative to the box, so a view coordinate is the control's own position
// plus (20, 10): the button at (20, 30) starts at (40, 40) in the view. The pixel and mouse
// positions in the cases depend on these numbers. The counters are page globals, which lets a
// later script run read and reset them.
const wchar_t kPage[] =
    L"<!DOCTYPE html><html><head><meta charset='utf-8'><title>节点</title></head>"
    L"<body style='margin:0'>"
    L"<div id='box' style='position:absolute;left:20px;top:10px;width:600px;height:400px;background:#336699'>"
    L"<button id='go' style='position:absolute;left:20px;top:30px;width:100px;height:40px'"
    L" onclick='clicks++;earlyBound(\"clicked\",clicks)' ondblclick='doubles++'>Go</button>"
    L"<input id='field' style='position:absolute;left:20px;top:100px;width:200px;height:30px;font-size:16px'>"
    L"<input id='next' style='position:absolute;left:20px;top:150px;width:200px;height:30px'>"
    L"<a id='link' href='#' style='position:absolute;left:20px;top:200px;cursor:pointer'>link</a>"
    L"</div>"
    L"<script>var clicks=0,doubles=0,wheel=0,menus=0,keys=[];"
    L"addEventListener('wheel',function(e){wheel+=e.deltaY});"
    L"addEventListener('contextmenu',function(e){menus++;e.preventDefault()});"
    L"addEventListener('keydown',function(e){keys.push(e.key)});</script>"
    L"</body></html>";

// One call of OnBound as the page made it. The first three arguments are kept in three conversions
// each, while count holds the number the engine reported, which may be less than three.
struct Call {
  std::wstring args[3];
  int ints[3] = {0, 0, 0};
  bool bools[3] = {false, false, false};
  int count = 0;
  DWORD thread = 0;
};

// What the cases and the callbacks share. The callbacks write it while PumpUntil or an engine call
// runs, and the cases read it afterwards.
struct Shared {
  nodetest::Engine engine;
  std::wstring temp;
  HWND host = nullptr;
  wkeWebView view = nullptr;
  // Grows by one for a finished load and is not reset; cases remember the value before loading and
  // wait for a larger one.
  int loads = 0;
  int lastLoadResult = -1;
  int paints = 0;
  // The DC of the latest frame, null until the first one. Cases read pixels through it after the
  // callback has returned.
  HDC paintDc = nullptr;
  int paintX = 0, paintY = 0, paintW = 0, paintH = 0;
  std::vector<Call> calls;
  std::wstring console, alert, url;
  int consoleLevel = 0;
  // Makes OnLoaded take a picture from inside the callback; set just for the duration of the
  // snapshot case.
  bool snapshotOnLoad = false;
  std::vector<uint32_t> snapshot;
  // Frames counted before the picture was taken, so that a later frame can be told from an earlier
  // one.
  int paintsAtSnapshot = 0;
};

// A global, so that lambdas without a capture can use it as a PumpUntil condition.
Shared* g = nullptr;

// Keeps the rectangle of the latest frame; the next frame overwrites it, so a case checks it
// directly after the wait that saw its pixel.
void ZIR_ENGINE_CALL OnPaint(wkeWebView, void* param, HDC dc, int x, int y, int cx, int cy) {
  auto* s = static_cast<Shared*>(param);
  s->paints++;
  s->paintDc = dc;
  s->paintX = x;
  s->paintY = y;
  s->paintW = cx;
  s->paintH = cy;
}

// Counts the load and keeps its result. With snapshotOnLoad set it also calls back into the engine
// before returning, which the engine must allow.
void ZIR_ENGINE_CALL OnLoaded(wkeWebView, void* param, wkeString, int result, wkeString) {
  auto* s = static_cast<Shared*>(param);
  s->loads++;
  s->lastLoadResult = result;
  if (s->snapshotOnLoad) {
    // As a host taking a picture of the page as soon as it has loaded.
    s->paintsAtSnapshot = s->paints;
    // One value for each pixel, 640 x 420 = 268,800, in rows without padding. Starting from zero,
    // a pixel the engine did not write would read as transparent and fail the colour check.
    s->snapshot.assign(size_t(kWidth) * kHeight, 0);
    // The last argument is the length of a row in bytes: 640 * 4 = 2560.
    s->engine.wkePaint(s->view, s->snapshot.data(), kWidth * 4);
  }
}

// Copies the message into a std::wstring, so the record does not depend on the engine's string
// once the callback has returned.
void ZIR_ENGINE_CALL OnConsole(wkeWebView, void* param, int level, wkeString message, wkeString, unsigned, wkeString) {
  auto* s = static_cast<Shared*>(param);
  s->consoleLevel = level;
  s->console = s->engine.wkeGetStringW(message);
}

void ZIR_ENGINE_CALL OnAlert(wkeWebView, void* param, wkeString message) {
  auto* s = static_cast<Shared*>(param);
  s->alert = s->engine.wkeGetStringW(message);
}

void ZIR_ENGINE_CALL OnUrl(wkeWebView, void* param, wkeString url) {
  auto* s = static_cast<Shared*>(param);
  s->url = s->engine.wkeGetStringW(url);
}

// Serves both earlyBound and lateBound. It reads three arguments whatever the count, so a call
// without arguments also shows how the engine answers for missing ones: lateBound() is recorded
// with count 0 and the text "undefined".
jsValue ZIR_ENGINE_CALL OnBound(jsExecState es, void* param) {
  auto* s = static_cast<Shared*>(param);
  Call call;
  call.count = s->engine.jsArgCount(es);
  call.thread = GetCurrentThreadId();
  for (int i = 0; i < 3; ++i) {
    jsValue v = s->engine.jsArg(es, i);
    // Copied at once, since the text is a temporary of the engine and further conversions follow.
    call.args[i] = s->engine.jsToTempStringW(es, v);
    call.ints[i] = s->engine.jsToInt(es, v);
    call.bools[i] = s->engine.jsToBoolean(es, v);
  }
  s->calls.push_back(call);
  return s->engine.jsUndefined();
}

// The setup is static because the browser starts once for the suite. There is no matching
// teardown: the last case destroys the view and unloads the library as part of its checks.
class NodeEngine : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    g = new Shared;
    // Has to come before the engine starts, because it points TMP and TEMP of this process at the
    // new folder, and the browser profile is created there.
    g->temp = nodetest::MakePrivateTemp(L"node-engine-test-");
    // A profile left by a program that no longer runs (no process has an
    // odd id), to be cleared away by the first browser start.
    CreateDirectoryW((g->temp + L"\\zir-node-999999-1-1").c_str(), nullptr);
    // With a folder inside, the old profile cannot be removed as an empty directory; the engine
    // has to clear its contents too.
    CreateDirectoryW((g->temp + L"\\zir-node-999999-1-1\\Default").c_str(), nullptr);
    // Load fails only when the DLL itself cannot be loaded. Names it does not export are gathered
    // in missing, which the first case checks.
    ASSERT_TRUE(g->engine.Load(nodetest::EngineLibraryPath()));
    g->engine.wkeJsBindFunction("earlyBound", &OnBound, g, 2);  // before any view exists
    g->engine.wkeInitialize();
    ASSERT_TRUE(g->engine.wkeIsInitialize());
    g->host = nodetest::MakeHostWindow(kWidth, kHeight);
    ASSERT_NE(g->host, nullptr);
    g->view = g->engine.wkeCreateWebView();
    ASSERT_NE(g->view, nullptr);
    g->engine.wkeSetHandle(g->view, g->host);
    // Needed for the margin checks, which expect alpha 0 where the page draws nothing.
    g->engine.wkeSetTransparent(g->view, true);
    // The callbacks are set before the size and the page, so that the first frame and the first
    // load are recorded.
    g->engine.wkeOnPaintUpdated(g->view, &OnPaint, g);
    g->engine.wkeOnLoadingFinish(g->view, &OnLoaded, g);
    g->engine.wkeResize(g->view, kWidth, kHeight);
    g->engine.wkeJsBindFunction("lateBound", &OnBound, g, 1);  // with a view alive
    g->engine.wkeLoadHTMLW(g->view, kPage);
    // This wait covers the first page load, hence the longer limit.
    ASSERT_TRUE(PumpUntil([] { return g->loads > 0; }, kLoadTimeoutMs));
  }

  // The script runs as the body of a function: a value comes back only through return, and a var
  // inside it is local. To change a counter of the page, a script assigns without var, as in
  // "clicks=0".
  jsValue Run(const wchar_t* script) { return g->engine.wkeRunJSW(g->view, script); }
  std::wstring Text(jsValue v) { return g->engine.jsToTempStringW(g->engine.wkeGlobalExec(g->view), v); }
  int Int(jsValue v) { return g->engine.jsToInt(g->engine.wkeGlobalExec(g->view), v); }
  bool Bool(jsValue v) { return g->engine.jsToBoolean(g->engine.wkeGlobalExec(g->view), v); }
  // Frames arrive through the message loop some time after the change that caused them, so the
  // pixel is polled. False means that the colour did not appear within ten seconds.
  bool WaitForPixel(int x, int y, uint32_t want) {
    return PumpUntil([&] { return g->paintDc && nodetest::PixelOf(g->paintDc, x, y) == want; }, kEventTimeoutMs);
  }
};

// Load appends an absent name with a space after it, so a failure prints the complete list.
TEST_F(NodeEngine, ExportsEveryCallOfTheHostContract) {
  EXPECT_EQ(g->engine.missing, "");
}

// The folder planted in SetUpTestSuite must be gone, while the profile of the running browser,
// which matches the same pattern, must still be there.
TEST_F(NodeEngine, ProfilesOfEndedProgramsAreRemoved) {
  EXPECT_EQ(GetFileAttributesW((g->temp + L"\\zir-node-999999-1-1").c_str()), INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(nodetest::CountEntries(g->temp, L"zir-node-*"), 1);  // our own
}

// A page given as text has no address for the host: wkeGetURL is empty, although the page sees
// itself as about:blank.
TEST_F(NodeEngine, PageLoadIsReportedAsSucceededWithoutUrl) {
  EXPECT_EQ(g->lastLoadResult, WKE_LOADING_SUCCEEDED);
  EXPECT_STREQ(g->engine.wkeGetURL(g->view), "");
  EXPECT_EQ(Text(Run(L"return location.href")), L"about:blank");
  EXPECT_STREQ(g->engine.wkeGetTitleW(g->view), L"节点");
  EXPECT_TRUE(g->engine.wkeIsLoadingCompleted(g->view));
}

// A script and what its result must give in each conversion: text, truth, 32-bit integer and type.
struct ScriptCase {
  const wchar_t* script;
  const wchar_t* text;
  bool truthy;
  int int32;
  int type;
};

TEST_F(NodeEngine, ScriptValuesConvertAsJavaScriptDoes) {
  // The integers follow JavaScript's 32-bit conversion. Fractions are cut towards zero (-7.9 gives
  // -7), 2147483648 wraps to -2147483648, and what is not a number gives 0, so '600px' is 0 and
  // not 600. The smallest int is written as -2147483647 - 1 because 2147483648 does not fit an
  // int. The script ending in a comment checks that the comment does not swallow whatever the
  // engine puts after the body.
  const ScriptCase cases[] = {
      {L"return 42", L"42", true, 42, JSTYPE_NUMBER},
      {L"return 3.75", L"3.75", true, 3, JSTYPE_NUMBER},
      {L"return -7.9", L"-7.9", true, -7, JSTYPE_NUMBER},
      {L"return 2147483648", L"2147483648", true, -2147483647 - 1, JSTYPE_NUMBER},
      {L"return 0/0", L"NaN", false, 0, JSTYPE_NUMBER},
      {L"return 0", L"0", false, 0, JSTYPE_NUMBER},
      {L"return true", L"true", true, 1, JSTYPE_BOOLEAN},
      {L"return 1 > 2", L"false", false, 0, JSTYPE_BOOLEAN},
      {L"return ''", L"", false, 0, JSTYPE_STRING},
      {L"return '12'", L"12", true, 12, JSTYPE_STRING},
      {L"return '中文测试'", L"中文测试", true, 0, JSTYPE_STRING},
      {L"return 'a\\u0000b'.length", L"3", true, 3, JSTYPE_NUMBER},
      {L"return null", L"null", false, 0, JSTYPE_NULL},
      {L"var x = 1;", L"undefined", false, 0, JSTYPE_UNDEFINED},
      {L"return [1, 2]", L"1,2", true, 0, JSTYPE_ARRAY},
      {L"return {}", L"[object Object]", true, 0, JSTYPE_OBJECT},
      {L"return window", L"[object Window]", true, 0, JSTYPE_OBJECT},
      {L"return document.getElementById('box').style.width", L"600px", true, 0, JSTYPE_STRING},
      {L"return 5 // a comment ends the body", L"5", true, 5, JSTYPE_NUMBER},
      {L"throw new Error('no')", L"undefined", false, 0, JSTYPE_UNDEFINED},
      {L"return (", L"undefined", false, 0, JSTYPE_UNDEFINED},
  };
  for (const ScriptCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "script #" << (&c - cases));
    // A script that throws or does not parse still yields a value, and it converts as undefined
    // does.
    jsValue v = Run(c.script);
    EXPECT_EQ(Text(v), c.text);
    EXPECT_EQ(Bool(v), c.truthy);
    EXPECT_EQ(Int(v), c.int32);
    EXPECT_EQ(g->engine.jsTypeOf(v), c.type);
  }
}

// Values made by the host must follow the same rules: the string "  34 " becomes 34, as JavaScript
// ignores the blanks around a number, but keeps its blanks as text. Outside a bound call there are
// no arguments, so the count is 0 and argument 0 reads as undefined.
TEST_F(NodeEngine, NativeValuesConvertLikeScriptOnes) {
  jsExecState es = g->engine.wkeGlobalExec(g->view);
  EXPECT_EQ(std::wstring(g->engine.jsToTempStringW(es, g->engine.jsUndefined())), L"undefined");
  EXPECT_FALSE(g->engine.jsToBoolean(es, g->engine.jsFalse()));
  EXPECT_TRUE(g->engine.jsToBoolean(es, g->engine.jsTrue()));
  EXPECT_EQ(g->engine.jsToInt(es, g->engine.jsInt(-12)), -12);
  jsValue s = g->engine.jsStringW(es, L"  34 ");
  EXPECT_EQ(g->engine.jsToInt(es, s), 34);
  EXPECT_EQ(std::wstring(g->engine.jsToTempStringW(es, s)), L"  34 ");
  EXPECT_EQ(g->engine.jsArgCount(es), 0);
  EXPECT_EQ(std::wstring(g->engine.jsToTempStringW(es, g->engine.jsArg(es, 0))), L"undefined");
}

TEST_F(NodeEngine, EngineStringsEndAtTheirZero) {
  const wchar_t text[] = L"盘D";
  // The text is two UTF-16 units, or four bytes. Taken as a count of characters, 4 would reach
  // past the terminator, so the engine has to stop at the zero.
  for (size_t length : {size_t(2), size_t(4)}) {  // in characters, or in bytes as some callers count
    wkeString s = g->engine.wkeCreateStringW(text, length);
    EXPECT_STREQ(g->engine.wkeGetStringW(s), L"盘D");
    // The UTF-8 form of the same text. The literal is split before D because D is a hex digit and
    // would otherwise be read as part of \x98.
    EXPECT_STREQ(g->engine.wkeGetString(s), "\xE7\x9B\x98" "D");
    g->engine.wkeDeleteString(s);
  }
}

TEST_F(NodeEngine, BoundFunctionsAreGlobalsWithTheirArgumentCount) {
  // JavaScript joins from the left, which gives "function" + 2 + "function" + 1. The numbers are
  // the counts passed to wkeJsBindFunction.
  EXPECT_EQ(Text(Run(L"return typeof earlyBound + earlyBound.length + typeof lateBound + lateBound.length")),
            L"function2function1");
  g->calls.clear();
  Run(L"earlyBound('中文', 7.9, true); lateBound(); earlyBound(0, '', null);");
  // Bound calls reach the host through its message loop, so they may arrive after Run has
  // returned.
  ASSERT_TRUE(PumpUntil([] { return g->calls.size() >= 3; }, kEventTimeoutMs));
  const Call& first = g->calls[0];
  EXPECT_EQ(first.count, 3);
  EXPECT_EQ(first.args[0], L"中文");
  EXPECT_EQ(first.ints[1], 7);
  EXPECT_EQ(first.args[1], L"7.9");
  EXPECT_TRUE(first.bools[2]);
  EXPECT_EQ(first.thread, GetCurrentThreadId());  // delivered on the UI thread
  EXPECT_EQ(g->calls[1].count, 0);
  EXPECT_EQ(g->calls[1].args[0], L"undefined");
  EXPECT_FALSE(g->calls[2].bools[0]);
  EXPECT_FALSE(g->calls[2].bools[1]);
  EXPECT_EQ(g->calls[2].args[2], L"null");
}

TEST_F(NodeEngine, FramesShowTheBoxWithASeeThroughMargin) {
  // The middle of the view, inside the box and clear of its controls.
  ASSERT_TRUE(WaitForPixel(320, 210, kBoxColour));
  EXPECT_EQ(g->paintH, kHeight);
  EXPECT_EQ(g->paintDc, g->engine.wkeGetViewDC(g->view));
  EXPECT_EQ(nodetest::PixelOf(g->paintDc, 5, 5) >> 24, 0u);       // margin: alpha 0
  EXPECT_EQ(nodetest::PixelOf(g->paintDc, 635, 415) >> 24, 0u);
  // Half-transparent colour arrives premultiplied.
  Run(L"document.getElementById('box').style.background='rgba(255,0,0,0.5)'");
  // Half of 255 is about 128, so both alpha and red must lie near 128; without premultiplying, red
  // would stay 255. The range 126 to 129 leaves room for rounding.
  ASSERT_TRUE(PumpUntil([] {
    uint32_t p = nodetest::PixelOf(g->paintDc, 320, 300);
    uint32_t a = p >> 24, r = (p >> 16) & 0xFF, gr = (p >> 8) & 0xFF;
    return a >= 126 && a <= 129 && r >= 126 && r <= 129 && gr == 0;
  }, kEventTimeoutMs)) << std::hex << nodetest::PixelOf(g->paintDc, 320, 300);
  // Puts the colour back, as later cases wait for it.
  Run(L"document.getElementById('box').style.background='#336699'");
  EXPECT_TRUE(WaitForPixel(320, 300, kBoxColour));
  // A change in one place reports just that place: the second input's box
  // starts at (40, 160) in the view and is about 206 x 36 with its border.
  Run(L"document.getElementById('next').style.background='#00ff00'");
  ASSERT_TRUE(WaitForPixel(100, 170, 0xFF00FF00));
  // paintX to paintH belong to the latest frame, and the wait above ended with the one that showed
  // the green. The limits 250 and 200 leave a few pixels around the input's far corner at about
  // (246, 196).
  EXPECT_GE(g->paintX, 40);
  EXPECT_GE(g->paintY, 160);
  EXPECT_LE(g->paintX + g->paintW, 250);
  EXPECT_LE(g->paintY + g->paintH, 200);
  Run(L"document.getElementById('next').style.background=''");
}

TEST_F(NodeEngine, ResizeChangesTheFrameSize) {
  g->engine.wkeResize(g->view, 320, 200);
  EXPECT_EQ(g->engine.wkeGetWidth(g->view), 320);
  // Packs both sizes into one integer: 320 * 1000 + 200 = 320200. There is no pumping in between,
  // so the page must know its new size by the time the script runs.
  EXPECT_EQ(Int(Run(L"return innerWidth * 1000 + innerHeight")), 320200);
  // Back to the full size, on which the coordinates of the later cases rely.
  g->engine.wkeResize(g->view, kWidth, kHeight);
  EXPECT_EQ(Int(Run(L"return innerWidth * 1000 + innerHeight")), 640420);
  EXPECT_TRUE(WaitForPixel(320, 210, kBoxColour));
}

TEST_F(NodeEngine, MouseInputReachesThePage) {
  g->calls.clear();
  // Earlier cases may have left counts behind, and the checks below compare exact numbers.
  Run(L"clicks=0;doubles=0;wheel=0;menus=0");
  // Button "go" spans (40..140, 40..80) in the view.
  EXPECT_TRUE(g->engine.wkeFireMouseEvent(g->view, WM_MOUSEMOVE, 90, 60, 0));
  EXPECT_TRUE(g->engine.wkeFireMouseEvent(g->view, WM_LBUTTONDOWN, 90, 60, MK_LBUTTON));
  EXPECT_TRUE(g->engine.wkeFireMouseEvent(g->view, WM_LBUTTONUP, 90, 60, 0));
  // Read without pumping: the page has handled the mouse events by the time this script runs. The
  // bound call made by the same click is waited for separately.
  EXPECT_EQ(Int(Run(L"return clicks")), 1);
  ASSERT_TRUE(PumpUntil([] { return !g->calls.empty(); }, kEventTimeoutMs));
  EXPECT_EQ(g->calls[0].args[0], L"clicked");
  EXPECT_EQ(g->calls[0].ints[1], 1);
  // Windows sends down, up, double click, up for a double click.
  g->engine.wkeFireMouseEvent(g->view, WM_LBUTTONDOWN, 90, 60, MK_LBUTTON);
  g->engine.wkeFireMouseEvent(g->view, WM_LBUTTONUP, 90, 60, 0);
  g->engine.wkeFireMouseEvent(g->view, WM_LBUTTONDBLCLK, 90, 60, MK_LBUTTON);
  g->engine.wkeFireMouseEvent(g->view, WM_LBUTTONUP, 90, 60, 0);
  EXPECT_EQ(Int(Run(L"return doubles")), 1);
  // One click from the first press and two from the double click.
  EXPECT_EQ(Int(Run(L"return clicks")), 3);
  // The sign changes on the way: -120 for the host becomes a positive deltaY in the page, which is
  // why the sum must rise above 0.
  EXPECT_TRUE(g->engine.wkeFireMouseWheelEvent(g->view, 300, 300, -120, 0));  // towards the user
  // Wheel listeners on the window are passive: they run after the answer.
  EXPECT_TRUE(PumpUntil([&] { return Int(Run(L"return wheel")) > 0; }, kEventTimeoutMs));
  EXPECT_TRUE(g->engine.wkeFireContextMenuEvent(g->view, 300, 300, 0));
  EXPECT_EQ(Int(Run(L"return menus")), 1);
}

TEST_F(NodeEngine, CursorFollowsThePage) {
  // Moves in quick succession: the answer is for where the mouse ends up.
  g->engine.wkeFireMouseEvent(g->view, WM_MOUSEMOVE, 300, 300, 0);
  g->engine.wkeFireMouseEvent(g->view, WM_MOUSEMOVE, 100, 115, 0);  // over the input
  g->engine.wkeFireMouseEvent(g->view, WM_MOUSEMOVE, 45, 215, 0);   // over the link
  // The engine reports 2 over the link, whose style asks for a pointer, and 3 over the text input
  // further down.
  ASSERT_TRUE(PumpUntil([] { return g->engine.wkeGetCursorInfoType(g->view) == 2; }, kEventTimeoutMs));
  LRESULT result = 0;
  // In the client area the engine sets the cursor itself and returns TRUE through result, which
  // ends the handling of WM_SETCURSOR. On the border (HTLEFT) it declines, so the window can show
  // its sizing cursor.
  EXPECT_TRUE(g->engine.wkeFireWindowsMessage(g->view, g->host, WM_SETCURSOR, (WPARAM)g->host, HTCLIENT, &result));
  EXPECT_EQ(result, TRUE);
  EXPECT_FALSE(g->engine.wkeFireWindowsMessage(g->view, g->host, WM_SETCURSOR, (WPARAM)g->host, HTLEFT, &result));
  g->engine.wkeFireMouseEvent(g->view, WM_MOUSEMOVE, 100, 115, 0);
  EXPECT_TRUE(PumpUntil([] { return g->engine.wkeGetCursorInfoType(g->view) == 3; }, kEventTimeoutMs));
}

TEST_F(NodeEngine, TypedKeysReachTheFocusedInput) {
  // The page's key list is emptied too, because it is compared as a whole below.
  Run(L"var f=document.getElementById('field');f.value='';f.focus();keys=[]");
  g->engine.wkeSetFocus(g->view);
  // Key down and key up carry a virtual key code, which for a letter is its capital, while the key
  // press carries the character itself.
  for (wchar_t c : std::wstring(L"ab")) {
    EXPECT_TRUE(g->engine.wkeFireKeyDownEvent(g->view, towupper(c), 0, false));
    EXPECT_TRUE(g->engine.wkeFireKeyPressEvent(g->view, c, 0, false));
    EXPECT_TRUE(g->engine.wkeFireKeyUpEvent(g->view, towupper(c), 0, false));
  }
  g->engine.wkeFireKeyPressEvent(g->view, L'中', 0, false);  // as the input method delivers it
  g->engine.wkeFireKeyPressEvent(g->view, 0xD83D, 0, false);  // one character in two halves
  // The second half completes U+1F600. The engine has to join the two halves, as neither is a
  // character alone.
  g->engine.wkeFireKeyPressEvent(g->view, 0xDE00, 0, false);
  EXPECT_EQ(Text(Run(L"return document.getElementById('field').value")), L"ab中\U0001F600");
  g->engine.wkeFireKeyDownEvent(g->view, VK_BACK, 0, false);
  g->engine.wkeFireKeyUpEvent(g->view, VK_BACK, 0, false);
  // One Backspace removes the whole character, not just one of its two UTF-16 halves.
  EXPECT_EQ(Text(Run(L"return document.getElementById('field').value")), L"ab中");
  // Characters delivered by a key press alone add text but no keydown event, so they are absent
  // from this list.
  EXPECT_EQ(Text(Run(L"return keys.join(',')")), L"a,b,Backspace");
  // The caret stands inside the input's box (20+20, 10+100, 200 x 30).
  wkeRect caret = g->engine.wkeGetCaretRect(g->view);
  EXPECT_GE(caret.x, 40);
  EXPECT_LT(caret.x, 60);
  EXPECT_GE(caret.y, 110);
  EXPECT_LE(caret.y + caret.h, 140);
  EXPECT_GT(caret.h, 10);
  // Tab moves the focus on to the next input.
  g->engine.wkeFireKeyDownEvent(g->view, VK_TAB, 0, false);
  g->engine.wkeFireKeyPressEvent(g->view, L'\t', 0, false);
  g->engine.wkeFireKeyUpEvent(g->view, VK_TAB, 0, false);
  EXPECT_EQ(Text(Run(L"return document.activeElement.id")), L"next");
  // The tab character moved the focus and was not typed into the field.
  EXPECT_EQ(Text(Run(L"return document.getElementById('field').value")), L"ab中");
}

TEST_F(NodeEngine, ConsoleAndDialogsReachTheHostWithoutStoppingThePage) {
  g->engine.wkeOnConsole(g->view, &OnConsole, g);
  g->engine.wkeOnAlertBox(g->view, &OnAlert, g);
  // An alert would stop the page's scripts (and this script run) until
  // answered; it is answered at once and reported.
  EXPECT_EQ(Int(Run(L"console.warn('注意', 3); alert('提示'); return 7")), 7);
  ASSERT_TRUE(PumpUntil([] { return !g->console.empty() && !g->alert.empty(); }, kEventTimeoutMs));
  // The arguments of console.warn arrive as one text, joined by a blank.
  EXPECT_EQ(g->console, L"注意 3");
  EXPECT_EQ(g->consoleLevel, 2);  // warning
  EXPECT_EQ(g->alert, L"提示");
  // Clears the callbacks, so that messages of later pages do not overwrite the record.
  g->engine.wkeOnConsole(g->view, nullptr, nullptr);
  g->engine.wkeOnAlertBox(g->view, nullptr, nullptr);
}

TEST_F(NodeEngine, FilesLoadWithTheirUrlAndTheBoundFunctions) {
  // A blank and characters outside ASCII, so the path has to survive its conversion to a URL.
  std::wstring file = g->temp + L"\\页面 page.html";
  HANDLE h = CreateFileW(file.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  const char html[] = "<title>file</title><script>var fromFile = typeof earlyBound;</script>";
  DWORD written = 0;
  WriteFile(h, html, sizeof html - 1, &written, nullptr);
  // Must happen before the load: the file was opened without sharing, and the browser could not
  // read it while this handle is open.
  CloseHandle(h);
  g->engine.wkeOnURLChanged(g->view, &OnUrl, g);
  int before = g->loads;
  g->engine.wkeLoadFileW(g->view, file.c_str());
  ASSERT_TRUE(PumpUntil([&] { return g->loads > before; }, kEventTimeoutMs));
  EXPECT_EQ(g->lastLoadResult, WKE_LOADING_SUCCEEDED);
  std::string url = g->engine.wkeGetURL(g->view);
  EXPECT_EQ(url.rfind("file://", 0), 0u) << url;
  EXPECT_NE(url.find("page.html"), std::string::npos) << url;
  EXPECT_EQ(g->url.rfind(L"file://", 0), 0u);
  // A new document gets the bound functions before its own scripts run.
  EXPECT_EQ(Text(Run(L"return fromFile")), L"function");
  EXPECT_STREQ(g->engine.wkeGetTitleW(g->view), L"file");
  g->engine.wkeOnURLChanged(g->view, nullptr, nullptr);
  DeleteFileW(file.c_str());
}

TEST_F(NodeEngine, SnapshotOnLoadLeavesTheFramesToTheHost) {
  const wchar_t page[] = L"<body style='margin:0'><div style='margin:10px 20px;width:600px;height:400px;background:#aa5500'>";
  int before = g->loads;
  g->snapshotOnLoad = true;
  g->engine.wkeLoadHTMLW(g->view, page);
  ASSERT_TRUE(PumpUntil([&] { return g->loads > before; }, kEventTimeoutMs));
  // Off again before another case loads a page.
  g->snapshotOnLoad = false;
  // The picture is indexed as row * width + column. This page's margins place its box where the
  // usual one stands, so the same points are inside and outside.
  EXPECT_EQ(g->snapshot[size_t(210) * kWidth + 320], 0xFFAA5500u);
  EXPECT_EQ(g->snapshot[size_t(5) * kWidth + 5] >> 24, 0u);
  // The picture taken for the snapshot is no reason to skip the frame: the
  // host is told of it.
  EXPECT_TRUE(PumpUntil([] {
    return g->paints > g->paintsAtSnapshot && nodetest::PixelOf(g->paintDc, 320, 210) == 0xFFAA5500;
  }, kEventTimeoutMs));
}

TEST_F(NodeEngine, ReloadingReportsEachLoad) {
  int before = g->loads;
  // The usual page again, after the snapshot case left its own in the view.
  g->engine.wkeLoadHTMLW(g->view, kPage);
  ASSERT_TRUE(PumpUntil([&] { return g->loads > before; }, kEventTimeoutMs));
  EXPECT_EQ(g->lastLoadResult, WKE_LOADING_SUCCEEDED);
  EXPECT_EQ(Text(Run(L"return typeof earlyBound")), L"function");
  // A new document is painted anew: the frame that shows it reports the
  // whole view, though only the box's colour differs from the last page.
  ASSERT_TRUE(WaitForPixel(320, 210, kBoxColour));
  EXPECT_EQ(g->paintX, 0);
  EXPECT_EQ(g->paintY, 0);
  EXPECT_EQ(g->paintW, kWidth);
  EXPECT_EQ(g->paintH, kHeight);
}

// Runs last (the cases of a suite run in the order of the file): the last
// view takes the browser and its profile folder with it.
TEST_F(NodeEngine, DestroyingTheLastViewEndsTheBrowser) {
  // Proves that the pattern still matches a folder, so that the count of 0 below means it was
  // removed. That count is taken without pumping: the profile has to be gone when
  // wkeDestroyWebView returns.
  ASSERT_EQ(nodetest::CountEntries(g->temp, L"zir-node-*"), 1);
  g->engine.wkeDestroyWebView(g->view);
  g->view = nullptr;
  EXPECT_EQ(nodetest::CountEntries(g->temp, L"zir-node-*"), 0);
  // Handles of destroyed views are refused, not followed.
  EXPECT_EQ(g->engine.wkeGetViewDC(g->view), nullptr);
  DestroyWindow(g->host);
  // With no view left the library can be unloaded; what it had queued for
  // the UI thread no longer runs its code.
  PostMessageW(FindWindowExW(HWND_MESSAGE, nullptr, L"NodeEngineDelivery", nullptr), WM_APP + 0x4E, 0, 0);
  EXPECT_TRUE(FreeLibrary(g->engine.module));
  // FreeLibrary also succeeds when it merely lowers a reference count; a null handle here shows
  // that the module has really left the process.
  EXPECT_EQ(GetModuleHandleW(L"node.dll"), nullptr);
  // The condition is never met on purpose: this pumps for about 200 ms, so that messages still
  // queued are dispatched while the library is gone. Reaching the end without a crash is the
  // check.
  PumpUntil([] { return false; }, 200);
}

}  // namespace
