// The library's calling surface as the host sees it: opaque handles, 64-bit
// script values, caller-cleans calls and callbacks whose second argument is
// the user data given at registration, one-byte booleans.
#pragma once

#include <windows.h>

#include <cstdint>

namespace node {
// Gives the host and the engine one binary contract: the handle types the exports take and return,
// the plain records passed across, and a function type for each kind of event. A callback is
// stored as an untyped pointer on registration and cast back to its type from here when the event
// fires, so the two sides must name the same type. Engine strings carry text into callbacks, and
// script values travel as numbers that the value table resolves.
class WebView;
struct ExecState;
struct EngineString;
}  // namespace node

typedef node::WebView* wkeWebView;
typedef node::ExecState* jsExecState;
typedef node::EngineString* wkeString;
// A handle into the engine's value table, not the value itself: the conversion calls look it up
// there, so arithmetic on it has no meaning.
typedef int64_t jsValue;
typedef void* wkeWebFrameHandle;

// Returned by value in whole pixels, so the order and size of the four fields are part of the
// binary contract.
struct wkeRect {
  int x, y, w, h;
};

// Filled by the host, so field order and array sizes must stay as they are. The text is held
// inline: hostname has room for 99 characters and the closing zero.
struct wkeProxy {
  int type;
  char hostname[100];
  unsigned short port;
  char username[50];
  char password[50];
};

// The arguments are read from es with jsArgCount and jsArg. That state lives only for the length
// of the call, so the function must not keep the pointer.
typedef jsValue(__cdecl* jsNativeFunction)(jsExecState es, void* param);

typedef void(__cdecl* wkeTitleChangedCallback)(wkeWebView, void* param, const wkeString title);
typedef void(__cdecl* wkeURLChangedCallback)(wkeWebView, void* param, const wkeString url);
typedef void(__cdecl* wkeURLChangedCallback2)(wkeWebView, void* param, wkeWebFrameHandle frame, const wkeString url);
typedef void(__cdecl* wkeAlertBoxCallback)(wkeWebView, void* param, const wkeString msg);
typedef bool(__cdecl* wkeConfirmBoxCallback)(wkeWebView, void* param, const wkeString msg);
typedef bool(__cdecl* wkePromptBoxCallback)(wkeWebView, void* param, const wkeString msg, const wkeString defaultResult,
                                            wkeString result);
typedef bool(__cdecl* wkeNavigationCallback)(wkeWebView, void* param, int navigationType, wkeString url);
typedef wkeWebView(__cdecl* wkeCreateViewCallback)(wkeWebView, void* param, int navigationType, const wkeString url,
                                                   const void* features);
typedef void(__cdecl* wkeDocumentReadyCallback)(wkeWebView, void* param);
typedef void(__cdecl* wkeDocumentReady2Callback)(wkeWebView, void* param, wkeWebFrameHandle frame);
// result is one of the WKE_LOADING values below; failedReason is an empty string, not null, when
// the load succeeded.
typedef void(__cdecl* wkeLoadingFinishCallback)(wkeWebView, void* param, const wkeString url, int result,
                                                const wkeString failedReason);
typedef bool(__cdecl* wkeDownloadCallback)(wkeWebView, void* param, const char* url);
typedef void(__cdecl* wkeConsoleCallback)(wkeWebView, void* param, int level, const wkeString message,
                                          const wkeString sourceName, unsigned sourceLine, const wkeString stackTrace);
typedef bool(__cdecl* wkeLoadUrlBeginCallback)(wkeWebView, void* param, const char* url, void* job);
typedef void(__cdecl* wkeLoadUrlEndCallback)(wkeWebView, void* param, const char* url, void* job, void* buf, int len);
typedef void(__cdecl* wkePaintUpdatedCallback)(wkeWebView, void* param, const HDC hdc, int x, int y, int cx, int cy);
typedef void(__cdecl* wkeDidCreateScriptContextCallback)(wkeWebView, void* param, wkeWebFrameHandle frame,
                                                         void* context, int extensionGroup, int worldId);
typedef void(__cdecl* wkeWillReleaseScriptContextCallback)(wkeWebView, void* param, wkeWebFrameHandle frame,
                                                           void* context, int worldId);
typedef bool(__cdecl* wkeNetResponseCallback)(wkeWebView, void* param, const char* url, void* job);
typedef void(__cdecl* wkeMouseOverUrlChangedCallback)(wkeWebView, void* param, const wkeString url);
typedef void(__cdecl* wkeWillMediaLoadCallback)(wkeWebView, void* param, const char* url, void* info);

// Loading results passed to the loading-finished callback.
enum { WKE_LOADING_SUCCEEDED = 0, WKE_LOADING_FAILED = 1, WKE_LOADING_CANCELED = 2 };
// Console levels passed to the console callback.
enum { WKE_CONSOLE_LOG = 1, WKE_CONSOLE_WARNING = 2, WKE_CONSOLE_ERROR = 3, WKE_CONSOLE_DEBUG = 4,
       WKE_CONSOLE_INFO = 5 };
// The main frame's handle; the page's other frames are not reported.
#define NODE_MAIN_FRAME reinterpret_cast<wkeWebFrameHandle>(1)
