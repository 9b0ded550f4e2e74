// The calling surface of the web engine library (node.dll), as this program
// binds it by name at run time.
//
// Both sides are 32-bit x86 and agree on:
//   - exported, undecorated names; every function and every callback uses the
//     caller-cleans convention (cdecl);
//   - a script value (jsValue) is 64 bits, returned in edx:eax;
//   - jsExecState, wkeWebView, wkeString, wkeWebFrameHandle are opaque
//     pointers owned by the engine;
//   - bool is one byte (0 or 1); callers look only at the low byte of a result;
//   - wide texts are zero-terminated UTF-16 (wchar_t*), narrow "utf8" texts
//     are zero-terminated UTF-8;
//   - every callback receives the view as its first and the user data given at
//     registration as its SECOND argument;
//   - all calls and all callbacks happen on the UI thread.
//
// Each entry below is a function-pointer type named <export>Fn. The lists at
// the end (ZIR_ENGINE_CORE_CALLS / ZIR_ENGINE_EXTRA_CALLS) name every export
// the host may look up: the core ones are what the installer needs to show and
// drive its page; the extra ones back the host's thin operations and may be
// absent (the operation then answers its empty result).
#pragma once

#include <cstddef>
#include <cstdint>

#ifdef _WIN32
#include <windows.h>
#endif

#if defined(_WIN32) && defined(__i386__)
#define ZIR_ENGINE_CALL __cdecl
#else
#define ZIR_ENGINE_CALL
#endif

#ifndef _WIN32
// Just enough for the native build to see the shapes; the host itself only
// exists on Windows.
typedef void* HWND;
typedef void* HDC;
typedef uintptr_t WPARAM;
typedef intptr_t LPARAM;
typedef intptr_t LRESULT;
#endif

extern "C" {

typedef int64_t jsValue;
typedef struct zirJsExecState* jsExecState;
typedef struct zirWkeWebView* wkeWebView;
typedef struct zirWkeString* wkeString;
typedef void* wkeWebFrameHandle;
typedef void* wkeNetJob;
typedef char utf8;

// Type of a script value, as jsTypeOf answers.
enum jsType {
    JSTYPE_NUMBER = 0,
    JSTYPE_STRING = 1,
    JSTYPE_BOOLEAN = 2,
    JSTYPE_OBJECT = 3,
    JSTYPE_FUNCTION = 4,
    JSTYPE_UNDEFINED = 5,
    JSTYPE_ARRAY = 6,
    JSTYPE_NULL = 7,
};

// Outcome of a page load, as the loading-finished callback reports it.
enum wkeLoadingResult {
    WKE_LOADING_SUCCEEDED = 0,
    WKE_LOADING_FAILED = 1,
    WKE_LOADING_CANCELED = 2,
};

// Key flags of the keyboard calls.
enum wkeKeyFlags {
    WKE_EXTENDED = 0x0100,
    WKE_REPEAT = 0x4000,
};

// Mouse flags of the mouse, wheel and context-menu calls (same bits as the
// key-state bits of a mouse message's wParam).
enum wkeMouseFlags {
    WKE_LBUTTON = 0x01,
    WKE_RBUTTON = 0x02,
    WKE_SHIFT = 0x04,
    WKE_CONTROL = 0x08,
    WKE_MBUTTON = 0x10,
};

// A rectangle in client coordinates: position and size.
typedef struct wkeRect {
    int x;
    int y;
    int w;
    int h;
} wkeRect;

typedef struct wkePoint {
    int x;
    int y;
} wkePoint;

// Proxy record of wkeSetViewProxy; texts are UTF-8, zero-terminated.
enum wkeProxyType {
    WKE_PROXY_NONE = 0,
    WKE_PROXY_HTTP = 1,
    WKE_PROXY_SOCKS4 = 2,
    WKE_PROXY_SOCKS4A = 3,
    WKE_PROXY_SOCKS5 = 4,
    WKE_PROXY_SOCKS5HOSTNAME = 5,
};

typedef struct wkeProxy {
    int type;
    char hostname[100];
    unsigned short port;
    char username[50];
    char password[50];
} wkeProxy;

// ---- callbacks (cdecl; user data second) ----------------------------------

// Bound script function: runs when the page calls it.
typedef jsValue(ZIR_ENGINE_CALL* wkeJsNativeFunction)(jsExecState es, void* param);

// A part of the page has been rendered into the view's device context `dc`
// (the whole frame); (x, y, cx, cy) is the changed rectangle.
typedef void(ZIR_ENGINE_CALL* wkePaintUpdatedCallback)(wkeWebView view, void* param, HDC dc,
                                                      int x, int y, int cx, int cy);
typedef void(ZIR_ENGINE_CALL* wkeTitleChangedCallback)(wkeWebView view, void* param,
                                                      wkeString title);
typedef void(ZIR_ENGINE_CALL* wkeURLChangedCallback)(wkeWebView view, void* param, wkeString url);
typedef void(ZIR_ENGINE_CALL* wkeURLChangedCallback2)(wkeWebView view, void* param,
                                                     wkeWebFrameHandle frame, wkeString url);
typedef void(ZIR_ENGINE_CALL* wkeAlertBoxCallback)(wkeWebView view, void* param, wkeString msg);
typedef bool(ZIR_ENGINE_CALL* wkeConfirmBoxCallback)(wkeWebView view, void* param, wkeString msg);
typedef bool(ZIR_ENGINE_CALL* wkePromptBoxCallback)(wkeWebView view, void* param, wkeString msg,
                                                    wkeString defaultResult, wkeString result);
typedef bool(ZIR_ENGINE_CALL* wkeNavigationCallback)(wkeWebView view, void* param,
                                                     int navigationType, wkeString url);
typedef wkeWebView(ZIR_ENGINE_CALL* wkeCreateViewCallback)(wkeWebView view, void* param,
                                                           int navigationType, wkeString url,
                                                           const void* windowFeatures);
typedef void(ZIR_ENGINE_CALL* wkeDocumentReadyCallback)(wkeWebView view, void* param);
typedef void(ZIR_ENGINE_CALL* wkeDocumentReady2Callback)(wkeWebView view, void* param,
                                                        wkeWebFrameHandle frame);
// result is a wkeLoadingResult; failedReason is empty unless the load failed.
typedef void(ZIR_ENGINE_CALL* wkeLoadingFinishCallback)(wkeWebView view, void* param,
                                                       wkeString url, int result,
                                                       wkeString failedReason);
typedef bool(ZIR_ENGINE_CALL* wkeDownloadCallback)(wkeWebView view, void* param,
                                                   const char* url);
typedef void(ZIR_ENGINE_CALL* wkeConsoleCallback)(wkeWebView view, void* param, int level,
                                                 wkeString message, wkeString sourceName,
                                                 unsigned sourceLine, wkeString stackTrace);
typedef bool(ZIR_ENGINE_CALL* wkeLoadUrlBeginCallback)(wkeWebView view, void* param,
                                                       const char* url, wkeNetJob job);
typedef void(ZIR_ENGINE_CALL* wkeLoadUrlEndCallback)(wkeWebView view, void* param,
                                                    const char* url, wkeNetJob job, void* buf,
                                                    int len);
typedef void(ZIR_ENGINE_CALL* wkeDidCreateScriptContextCallback)(wkeWebView view, void* param,
                                                                wkeWebFrameHandle frame,
                                                                void* context,
                                                                int extensionGroup, int worldId);
typedef void(ZIR_ENGINE_CALL* wkeWillReleaseScriptContextCallback)(wkeWebView view, void* param,
                                                                  wkeWebFrameHandle frame,
                                                                  void* context, int worldId);
typedef bool(ZIR_ENGINE_CALL* wkeNetResponseCallback)(wkeWebView view, void* param,
                                                      const char* url, wkeNetJob job);
typedef void(ZIR_ENGINE_CALL* wkeMouseOverUrlChangedCallback)(wkeWebView view, void* param,
                                                             wkeString url);
typedef void(ZIR_ENGINE_CALL* wkeWillMediaLoadCallback)(wkeWebView view, void* param,
                                                       const char* url, void* info);

// ---- exports ---------------------------------------------------------------

// set-up
typedef void(ZIR_ENGINE_CALL* wkeInitializeFn)(void);
typedef bool(ZIR_ENGINE_CALL* wkeIsInitializeFn)(void);
// Ends every view and the engine's helpers; the engine also does this at
// process exit on its own.
typedef void(ZIR_ENGINE_CALL* wkeFinalizeFn)(void);

// view
typedef wkeWebView(ZIR_ENGINE_CALL* wkeCreateWebViewFn)(void);
typedef void(ZIR_ENGINE_CALL* wkeDestroyWebViewFn)(wkeWebView view);
typedef void(ZIR_ENGINE_CALL* wkeSetHandleFn)(wkeWebView view, HWND window);
typedef HWND(ZIR_ENGINE_CALL* wkeGetHostHWNDFn)(wkeWebView view);
typedef void(ZIR_ENGINE_CALL* wkeSetTransparentFn)(wkeWebView view, bool transparent);
typedef void(ZIR_ENGINE_CALL* wkeResizeFn)(wkeWebView view, int width, int height);
typedef int(ZIR_ENGINE_CALL* wkeGetWidthFn)(wkeWebView view);
typedef int(ZIR_ENGINE_CALL* wkeGetHeightFn)(wkeWebView view);
typedef int(ZIR_ENGINE_CALL* wkeGetContentWidthFn)(wkeWebView view);
typedef int(ZIR_ENGINE_CALL* wkeGetContentHeightFn)(wkeWebView view);
typedef void(ZIR_ENGINE_CALL* wkeMoveToCenterFn)(wkeWebView view);

// frames
typedef void(ZIR_ENGINE_CALL* wkeOnPaintUpdatedFn)(wkeWebView view,
                                                  wkePaintUpdatedCallback callback, void* param);
// Renders what changed since the last frame; the paint-updated callback runs
// inside this call when something did.
typedef void(ZIR_ENGINE_CALL* wkeRepaintIfNeededFn)(wkeWebView view);
// The memory device context holding the view's whole current frame: a
// top-down 32-bit DIB of the view's size, premultiplied alpha.
typedef HDC(ZIR_ENGINE_CALL* wkeGetViewDCFn)(wkeWebView view);
// Copies the current frame (32-bit BGRA premultiplied, top-down) into bits,
// rows `pitch` bytes apart (0 = width * 4).
typedef void(ZIR_ENGINE_CALL* wkePaintFn)(wkeWebView view, void* bits, int pitch);

// input: each event call answers whether the page consumed the event.
typedef bool(ZIR_ENGINE_CALL* wkeFireMouseEventFn)(wkeWebView view, unsigned message, int x,
                                                   int y, unsigned flags);
typedef bool(ZIR_ENGINE_CALL* wkeFireContextMenuEventFn)(wkeWebView view, int x, int y,
                                                         unsigned flags);
typedef bool(ZIR_ENGINE_CALL* wkeFireMouseWheelEventFn)(wkeWebView view, int x, int y,
                                                        int delta, unsigned flags);
typedef bool(ZIR_ENGINE_CALL* wkeFireKeyUpEventFn)(wkeWebView view, unsigned virtualKeyCode,
                                                   unsigned flags, bool systemKey);
typedef bool(ZIR_ENGINE_CALL* wkeFireKeyDownEventFn)(wkeWebView view, unsigned virtualKeyCode,
                                                     unsigned flags, bool systemKey);
typedef bool(ZIR_ENGINE_CALL* wkeFireKeyPressEventFn)(wkeWebView view, unsigned charCode,
                                                      unsigned flags, bool systemKey);
// Handles the window messages the engine cares about beyond plain input
// (WM_SETCURSOR: sets the cursor the page asks for); *result receives the
// message's result when the call answers true.
typedef bool(ZIR_ENGINE_CALL* wkeFireWindowsMessageFn)(wkeWebView view, HWND window,
                                                       unsigned message, WPARAM wParam,
                                                       LPARAM lParam, LRESULT* result);
typedef void(ZIR_ENGINE_CALL* wkeSetFocusFn)(wkeWebView view);
typedef void(ZIR_ENGINE_CALL* wkeKillFocusFn)(wkeWebView view);
// The caret of the focused editable element, client coordinates; all zero
// when there is none.
typedef wkeRect(ZIR_ENGINE_CALL* wkeGetCaretRectFn)(wkeWebView view);
typedef int(ZIR_ENGINE_CALL* wkeGetCursorInfoTypeFn)(wkeWebView view);

// page
typedef void(ZIR_ENGINE_CALL* wkeLoadHTMLWFn)(wkeWebView view, const wchar_t* html);
typedef void(ZIR_ENGINE_CALL* wkeLoadURLWFn)(wkeWebView view, const wchar_t* url);
typedef void(ZIR_ENGINE_CALL* wkeLoadWFn)(wkeWebView view, const wchar_t* urlOrHtml);
typedef void(ZIR_ENGINE_CALL* wkeLoadFileWFn)(wkeWebView view, const wchar_t* path);
typedef void(ZIR_ENGINE_CALL* wkeStopLoadingFn)(wkeWebView view);
typedef void(ZIR_ENGINE_CALL* wkeReloadFn)(wkeWebView view);
// The page's URL as UTF-8, valid until the next engine call; never null
// (empty text for a page loaded from HTML text).
typedef const utf8*(ZIR_ENGINE_CALL* wkeGetURLFn)(wkeWebView view);
typedef const wchar_t*(ZIR_ENGINE_CALL* wkeGetTitleWFn)(wkeWebView view);
typedef bool(ZIR_ENGINE_CALL* wkeIsLoadingFn)(wkeWebView view);
typedef bool(ZIR_ENGINE_CALL* wkeIsLoadingSucceededFn)(wkeWebView view);
typedef bool(ZIR_ENGINE_CALL* wkeIsLoadingFailedFn)(wkeWebView view);
typedef bool(ZIR_ENGINE_CALL* wkeIsLoadingCompletedFn)(wkeWebView view);
typedef bool(ZIR_ENGINE_CALL* wkeIsDocumentReadyFn)(wkeWebView view);
typedef void(ZIR_ENGINE_CALL* wkeSetUserAgentWFn)(wkeWebView view, const wchar_t* userAgent);
typedef void(ZIR_ENGINE_CALL* wkeSetViewProxyFn)(wkeWebView view, wkeProxy* proxy);
typedef void(ZIR_ENGINE_CALL* wkeSetZoomFactorFn)(wkeWebView view, float factor);
typedef float(ZIR_ENGINE_CALL* wkeGetZoomFactorFn)(wkeWebView view);
typedef void(ZIR_ENGINE_CALL* wkeSetNameFn)(wkeWebView view, const char* name);
typedef const char*(ZIR_ENGINE_CALL* wkeGetNameFn)(wkeWebView view);

// view settings and editing
typedef void(ZIR_ENGINE_CALL* wkeSetDebugConfigFn)(wkeWebView view, const char* name,
                                                  const char* value);
typedef void(ZIR_ENGINE_CALL* wkeSetNavigationToNewWindowEnableFn)(wkeWebView view, bool enable);
typedef void(ZIR_ENGINE_CALL* wkeSetTouchEnabledFn)(wkeWebView view, bool enable);
typedef void(ZIR_ENGINE_CALL* wkeSetNpapiPluginsEnabledFn)(wkeWebView view, bool enable);
typedef void(ZIR_ENGINE_CALL* wkeSetHeadlessEnabledFn)(wkeWebView view, bool enable);
typedef void(ZIR_ENGINE_CALL* wkeSetDragEnableFn)(wkeWebView view, bool enable);
typedef void(ZIR_ENGINE_CALL* wkeSetMemoryCacheEnableFn)(wkeWebView view, bool enable);
typedef void(ZIR_ENGINE_CALL* wkeSetCspCheckEnableFn)(wkeWebView view, bool enable);
typedef void(ZIR_ENGINE_CALL* wkeSleepFn)(wkeWebView view);
typedef void(ZIR_ENGINE_CALL* wkeWakeFn)(wkeWebView view);
typedef bool(ZIR_ENGINE_CALL* wkeIsAwakeFn)(wkeWebView view);
typedef void(ZIR_ENGINE_CALL* wkeEditorCommandFn)(wkeWebView view);
typedef wkeEditorCommandFn wkeEditorSelectAllFn, wkeEditorUnSelectFn, wkeEditorCopyFn,
    wkeEditorCutFn, wkeEditorPasteFn, wkeEditorDeleteFn, wkeEditorUndoFn, wkeEditorRedoFn;
typedef void(ZIR_ENGINE_CALL* wkeSetMediaVolumeFn)(wkeWebView view, float volume);
typedef float(ZIR_ENGINE_CALL* wkeGetMediaVolumeFn)(wkeWebView view);
typedef void(ZIR_ENGINE_CALL* wkeSetUserKeyValueFn)(wkeWebView view, const char* key, void* value);
typedef void*(ZIR_ENGINE_CALL* wkeGetUserKayValueFn)(wkeWebView view, const char* key);
typedef wkeWebFrameHandle(ZIR_ENGINE_CALL* wkeWebFrameGetMainFrameFn)(wkeWebView view);
typedef bool(ZIR_ENGINE_CALL* wkeIsMainFrameFn)(wkeWebView view, wkeWebFrameHandle frame);
typedef void(ZIR_ENGINE_CALL* wkeGCFn)(wkeWebView view, long intervalMs);

// engine strings (the texts the callbacks receive)
typedef const utf8*(ZIR_ENGINE_CALL* wkeGetStringFn)(wkeString text);
typedef const wchar_t*(ZIR_ENGINE_CALL* wkeGetStringWFn)(wkeString text);
typedef wkeString(ZIR_ENGINE_CALL* wkeCreateStringWFn)(const wchar_t* text, size_t length);
typedef void(ZIR_ENGINE_CALL* wkeDeleteStringFn)(wkeString text);

// event registrations: (view, callback, user data); a registration replaces
// the earlier one of the same event, and a null callback ends it.
typedef void(ZIR_ENGINE_CALL* wkeOnTitleChangedFn)(wkeWebView, wkeTitleChangedCallback, void*);
typedef void(ZIR_ENGINE_CALL* wkeOnURLChangedFn)(wkeWebView, wkeURLChangedCallback, void*);
typedef void(ZIR_ENGINE_CALL* wkeOnURLChanged2Fn)(wkeWebView, wkeURLChangedCallback2, void*);
typedef void(ZIR_ENGINE_CALL* wkeOnAlertBoxFn)(wkeWebView, wkeAlertBoxCallback, void*);
typedef void(ZIR_ENGINE_CALL* wkeOnConfirmBoxFn)(wkeWebView, wkeConfirmBoxCallback, void*);
typedef void(ZIR_ENGINE_CALL* wkeOnPromptBoxFn)(wkeWebView, wkePromptBoxCallback, void*);
typedef void(ZIR_ENGINE_CALL* wkeOnNavigationFn)(wkeWebView, wkeNavigationCallback, void*);
typedef void(ZIR_ENGINE_CALL* wkeOnCreateViewFn)(wkeWebView, wkeCreateViewCallback, void*);
typedef void(ZIR_ENGINE_CALL* wkeOnDocumentReadyFn)(wkeWebView, wkeDocumentReadyCallback, void*);
typedef void(ZIR_ENGINE_CALL* wkeOnDocumentReady2Fn)(wkeWebView, wkeDocumentReady2Callback,
                                                    void*);
typedef void(ZIR_ENGINE_CALL* wkeOnLoadingFinishFn)(wkeWebView, wkeLoadingFinishCallback, void*);
typedef void(ZIR_ENGINE_CALL* wkeOnDownloadFn)(wkeWebView, wkeDownloadCallback, void*);
typedef void(ZIR_ENGINE_CALL* wkeOnConsoleFn)(wkeWebView, wkeConsoleCallback, void*);
typedef void(ZIR_ENGINE_CALL* wkeOnLoadUrlBeginFn)(wkeWebView, wkeLoadUrlBeginCallback, void*);
typedef void(ZIR_ENGINE_CALL* wkeOnLoadUrlEndFn)(wkeWebView, wkeLoadUrlEndCallback, void*);
typedef void(ZIR_ENGINE_CALL* wkeOnDidCreateScriptContextFn)(wkeWebView,
                                                            wkeDidCreateScriptContextCallback,
                                                            void*);
typedef void(ZIR_ENGINE_CALL* wkeOnWillReleaseScriptContextFn)(
    wkeWebView, wkeWillReleaseScriptContextCallback, void*);
typedef void(ZIR_ENGINE_CALL* wkeNetOnResponseFn)(wkeWebView, wkeNetResponseCallback, void*);
typedef void(ZIR_ENGINE_CALL* wkeOnMouseOverUrlChangedFn)(wkeWebView,
                                                         wkeMouseOverUrlChangedCallback, void*);
typedef void(ZIR_ENGINE_CALL* wkeOnWillMediaLoadFn)(wkeWebView, wkeWillMediaLoadCallback, void*);

// script
// Makes `name` a global function of every page (present and future) taking
// argCount arguments; calling it runs fn(es, param) on the UI thread.
typedef void(ZIR_ENGINE_CALL* wkeJsBindFunctionFn)(const char* name, wkeJsNativeFunction fn,
                                                   void* param, unsigned argCount);
// Runs the script as the body of a function (so "return x" gives x) in the
// page's main frame and waits for its value; undefined when it throws or no
// page is there.
typedef jsValue(ZIR_ENGINE_CALL* wkeRunJSWFn)(wkeWebView view, const wchar_t* script);
typedef jsValue(ZIR_ENGINE_CALL* wkeRunJSFn)(wkeWebView view, const utf8* script);
// The execution state of the page's main frame, for converting values
// outside a bound-function call.
typedef jsExecState(ZIR_ENGINE_CALL* wkeGlobalExecFn)(wkeWebView view);
typedef int(ZIR_ENGINE_CALL* jsArgCountFn)(jsExecState es);
// Argument `index` of the current bound-function call; undefined beyond the
// last one.
typedef jsValue(ZIR_ENGINE_CALL* jsArgFn)(jsExecState es, int index);
typedef int(ZIR_ENGINE_CALL* jsTypeOfFn)(jsValue value);
// JavaScript's own ToString of the value; the text stays valid until the
// next engine call.
typedef const wchar_t*(ZIR_ENGINE_CALL* jsToTempStringWFn)(jsExecState es, jsValue value);
typedef const utf8*(ZIR_ENGINE_CALL* jsToTempStringFn)(jsExecState es, jsValue value);
// JavaScript's ToBoolean / ToInt32 / ToNumber.
typedef bool(ZIR_ENGINE_CALL* jsToBooleanFn)(jsExecState es, jsValue value);
typedef int(ZIR_ENGINE_CALL* jsToIntFn)(jsExecState es, jsValue value);
typedef double(ZIR_ENGINE_CALL* jsToDoubleFn)(jsExecState es, jsValue value);
typedef jsValue(ZIR_ENGINE_CALL* jsUndefinedFn)(void);
typedef jsValue(ZIR_ENGINE_CALL* jsFalseFn)(void);
typedef jsValue(ZIR_ENGINE_CALL* jsTrueFn)(void);
typedef jsValue(ZIR_ENGINE_CALL* jsIntFn)(int number);
typedef jsValue(ZIR_ENGINE_CALL* jsStringWFn)(jsExecState es, const wchar_t* text);

}  // extern "C"

// X-lists of every export the host looks up: X(name).
// Core: needed to show, drive and script the installer's page.
#define ZIR_ENGINE_CORE_CALLS(X)                                                                 \
    X(wkeInitialize) X(wkeIsInitialize) X(wkeCreateWebView) X(wkeDestroyWebView)                 \
    X(wkeSetHandle) X(wkeGetHostHWND) X(wkeSetTransparent) X(wkeResize) X(wkeOnPaintUpdated)     \
    X(wkeRepaintIfNeeded) X(wkeGetViewDC) X(wkeFireMouseEvent) X(wkeFireMouseWheelEvent)         \
    X(wkeFireKeyDownEvent) X(wkeFireKeyUpEvent) X(wkeFireKeyPressEvent)                          \
    X(wkeFireContextMenuEvent) X(wkeFireWindowsMessage) X(wkeSetFocus) X(wkeKillFocus)           \
    X(wkeGetCaretRect) X(wkeLoadHTMLW) X(wkeOnLoadingFinish) X(wkeJsBindFunction) X(wkeRunJSW)   \
    X(wkeGlobalExec) X(jsArg) X(jsToTempStringW) X(jsToBoolean) X(jsToInt) X(jsUndefined)        \
    X(jsFalse)

// Extra: back the host's thin operations and the remaining event
// registrations; an engine may leave any of them out.
#define ZIR_ENGINE_EXTRA_CALLS(X)                                                                \
    X(wkeFinalize) X(wkeGetWidth) X(wkeGetHeight) X(wkeGetContentWidth) X(wkeGetContentHeight)   \
    X(wkeMoveToCenter) X(wkePaint) X(wkeGetCursorInfoType) X(wkeLoadURLW) X(wkeLoadW)            \
    X(wkeLoadFileW) X(wkeStopLoading) X(wkeReload) X(wkeGetURL) X(wkeGetTitleW) X(wkeIsLoading)  \
    X(wkeIsLoadingSucceeded) X(wkeIsLoadingFailed) X(wkeIsLoadingCompleted)                      \
    X(wkeIsDocumentReady) X(wkeSetUserAgentW) X(wkeSetViewProxy) X(wkeSetZoomFactor)             \
    X(wkeGetZoomFactor) X(wkeSetName) X(wkeGetName) X(wkeGetString) X(wkeGetStringW)             \
    X(wkeCreateStringW) X(wkeDeleteString) X(wkeOnTitleChanged) X(wkeOnURLChanged)               \
    X(wkeOnURLChanged2) X(wkeOnAlertBox) X(wkeOnConfirmBox) X(wkeOnPromptBox)                    \
    X(wkeOnNavigation) X(wkeOnCreateView) X(wkeOnDocumentReady) X(wkeOnDocumentReady2)           \
    X(wkeOnDownload) X(wkeOnConsole) X(wkeOnLoadUrlBegin) X(wkeOnLoadUrlEnd)                     \
    X(wkeOnDidCreateScriptContext) X(wkeOnWillReleaseScriptContext) X(wkeNetOnResponse)          \
    X(wkeOnMouseOverUrlChanged) X(wkeOnWillMediaLoad) X(wkeRunJS) X(jsArgCount) X(jsTypeOf)      \
    X(jsToTempString) X(jsToDouble) X(jsTrue) X(jsInt) X(jsStringW) X(wkeSetDebugConfig)          \
    X(wkeSetNavigationToNewWindowEnable) X(wkeSetTouchEnabled) X(wkeSetNpapiPluginsEnabled)      \
    X(wkeSetHeadlessEnabled) X(wkeSetDragEnable) X(wkeSetMemoryCacheEnable)                      \
    X(wkeSetCspCheckEnable) X(wkeSleep) X(wkeWake) X(wkeIsAwake) X(wkeEditorSelectAll)           \
    X(wkeEditorUnSelect) X(wkeEditorCopy) X(wkeEditorCut) X(wkeEditorPaste) X(wkeEditorDelete)   \
    X(wkeEditorUndo) X(wkeEditorRedo) X(wkeSetMediaVolume) X(wkeGetMediaVolume)                  \
    X(wkeSetUserKeyValue) X(wkeGetUserKayValue) X(wkeWebFrameGetMainFrame) X(wkeIsMainFrame)     \
    X(wkeGC)
