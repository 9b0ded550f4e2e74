// The page bridge: the one channel between the installer page and the native
// side. The page calls the bound function serverJS with a small JSON message;
// native code drives the page with short scripts (a worker's reach the UI
// thread as kMsgRunScript, shell_messages.h).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "engine_api.h"
#include "json_value.h"

namespace zir {

// One message from the page, e.g. {"c":"window","a":"mini","uid":"","data":{}}.
// Missing members read as empty text / false.
struct BridgeMessage {
  std::string category;  // "c": "window" or "sys"
  std::string action;    // "a"
  std::string uid;       // "uid": the page sends ""; not used
  bool notMe = false;    // "notme": read, not used
  JsonValue data;        // "data": a document of its own
};

// What a message asks for (exact, case-sensitive comparisons).
enum class BridgeAction {
  None,
  MinimiseWindow,  // window / mini
  CloseWindow,     // window / close
  Install,         // sys / install in install mode
  Uninstall,       // sys / install in uninstall mode
};

// The page text marks UTF-8 content with this (the installer page never does).
constexpr char kUtf8Marker[] = "\"char\":\"utf-8\"";

// Decodes the text passed to serverJS (code page 936). False for an empty
// text or one that is not JSON.
bool DecodeBridgeMessage(std::string text, BridgeMessage* message);
BridgeAction BridgeActionOf(const BridgeMessage& message, bool uninstallMode);

// A UTF-8 literal as page text (code page 936), for the scripts run in the page.
std::string PageText(std::string_view utf8);

// The native handler of serverJS (through the shared thunk: callee-cleans).
jsValue __stdcall PageBridgeHandler(jsExecState state);

}  // namespace zir
