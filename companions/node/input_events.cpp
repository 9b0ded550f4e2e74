/*
 * Translates Windows mouse, wheel and key messages into JSON parameters for the DevTools input
 * calls. Each builder returns the finished text and sends nothing; an empty string means there is
 * nothing to send for this message. Two facts outlive a call and are kept in the view: the click
 * count from a press to its release, and the first half of a surrogate pair. Messages must
 * therefore be passed in the order they arrived. Key builders read the modifiers from GetKeyState,
 * which reflects the calling thread's message queue, so call them while handling the message.
 */
#include "input_events.h"

#include <windows.h>

#include "cdp_json.h"
#include "engine.h"

namespace node {

// The protocol's modifier bits.
constexpr int kModAlt = 1, kModCtrl = 2, kModMeta = 4, kModShift = 8;
// The engine's mouse flags (the key-state bits of a mouse message).
constexpr unsigned kFlagLButton = 0x01, kFlagRButton = 0x02, kFlagShift = 0x04, kFlagControl = 0x08,
                   kFlagMButton = 0x10;
// The engine's key flags (bits of the high word of a key message's lParam).
constexpr unsigned kKeyExtended = 0x0100, kKeyRepeat = 0x4000;

// One row of the table below: key is the meaning the page sees, code the physical key's position.
struct KeyName {
  unsigned vk;
  const char* key;
  const char* code;
};

// Keys whose meaning is not the character they type; the page's editing
// (Backspace, arrows) and focus moves (Tab) key off these names.
static const KeyName kKeyNames[] = {
    {0x08, "Backspace", "Backspace"}, {0x09, "Tab", "Tab"},          {0x0D, "Enter", "Enter"},
    {0x10, "Shift", "ShiftLeft"},     {0x11, "Control", "ControlLeft"}, {0x12, "Alt", "AltLeft"},
    {0x13, "Pause", "Pause"},         {0x14, "CapsLock", "CapsLock"}, {0x1B, "Escape", "Escape"},
    {0x20, " ", "Space"},             {0x21, "PageUp", "PageUp"},     {0x22, "PageDown", "PageDown"},
    {0x23, "End", "End"},             {0x24, "Home", "Home"},         {0x25, "ArrowLeft", "ArrowLeft"},
    {0x26, "ArrowUp", "ArrowUp"},     {0x27, "ArrowRight", "ArrowRight"}, {0x28, "ArrowDown", "ArrowDown"},
    {0x2D, "Insert", "Insert"},       {0x2E, "Delete", "Delete"},     {0x5B, "Meta", "MetaLeft"},
    {0x5C, "Meta", "MetaRight"},      {0x5D, "ContextMenu", "ContextMenu"},
};

static int KeyboardModifiers();
static int MouseModifiers(unsigned flags);
static int MouseButtons(unsigned flags);
static void KeyNameOf(unsigned vk, std::string* key, std::string* code);

// Sets the type and click count by message, then the button by message range. The ranges work
// because the down, up and double-click messages of a button have consecutive numbers.
std::string MouseEventParams(WebView* view, unsigned message, int x, int y, unsigned flags) {
  const char* type = nullptr;
  const char* button = "none";
  int clicks = 0;
  switch (message) {
    case WM_MOUSEMOVE:
      type = "mouseMoved";
      // A drag reports the held button, so that the page sees it moving.
      if (flags & kFlagLButton) button = "left";
      else if (flags & kFlagMButton) button = "middle";
      else if (flags & kFlagRButton) button = "right";
      break;
    case WM_LBUTTONDOWN: case WM_RBUTTONDOWN: case WM_MBUTTONDOWN:
      type = "mousePressed";
      // The count is stored so that the release can report the same number as its press.
      view->clickCount = 1;
      clicks = 1;
      break;
    case WM_LBUTTONDBLCLK: case WM_RBUTTONDBLCLK: case WM_MBUTTONDBLCLK:
      // Windows replaces the second press of a double click by this message.
      type = "mousePressed";
      view->clickCount = 2;
      clicks = 2;
      break;
    case WM_LBUTTONUP: case WM_RBUTTONUP: case WM_MBUTTONUP:
      type = "mouseReleased";
      // A release without a recorded press still counts as one click. A double click thus sends
      // press 1, release 1, press 2, release 2.
      clicks = view->clickCount ? view->clickCount : 1;
      break;
    default:
      return {};
  }
  // A move lies below these ranges, so the held button chosen for it above is kept.
  if (message >= WM_LBUTTONDOWN && message <= WM_LBUTTONDBLCLK) button = "left";
  if (message >= WM_RBUTTONDOWN && message <= WM_RBUTTONDBLCLK) button = "right";
  if (message >= WM_MBUTTONDOWN && message <= WM_MBUTTONDBLCLK) button = "middle";
  JsonObject params;
  params.Str("type", type).Int("x", x).Int("y", y).Str("button", button).Int("buttons", MouseButtons(flags))
      .Int("clickCount", clicks).Int("modifiers", MouseModifiers(flags));
  return params.Text();
}

std::string WheelEventParams(int x, int y, int delta, unsigned flags) {
  // Windows counts a notch forward (away from the user) as +120; the page
  // scrolls up for a negative deltaY.
  JsonObject params;
  params.Str("type", "mouseWheel").Int("x", x).Int("y", y).Int("deltaX", 0).Int("deltaY", -delta)
      .Str("button", "none").Int("buttons", MouseButtons(flags)).Int("modifiers", MouseModifiers(flags));
  return params.Text();
}

// Reports the key, not the text it types; the text goes out separately through CharEventParams. A
// key that KeyNameOf doesn't know is sent with its virtual-key code alone, without key or code.
std::string KeyEventParams(const char* type, unsigned virtualKey, unsigned flags, bool systemKey) {
  std::string key, code;
  KeyNameOf(virtualKey, &key, &code);
  JsonObject params;
  params.Str("type", type).Int("windowsVirtualKeyCode", virtualKey).Int("nativeVirtualKeyCode", virtualKey)
      .Int("modifiers", KeyboardModifiers()).Bool("autoRepeat", (flags & kKeyRepeat) != 0)
      .Bool("isKeypad", virtualKey >= VK_NUMPAD0 && virtualKey <= VK_DIVIDE)
      .Bool("isSystemKey", systemKey);
  if (!key.empty()) params.Str("key", key);
  if (!code.empty()) params.Str("code", code);
  // The extended flag tells the right-hand Ctrl and Alt from the left ones.
  if ((flags & kKeyExtended) && (virtualKey == VK_CONTROL || virtualKey == VK_MENU)) {
    params.Str("code", virtualKey == VK_CONTROL ? "ControlRight" : "AltRight").Int("location", 2);
  } else if (virtualKey == VK_SHIFT || virtualKey == VK_CONTROL || virtualKey == VK_MENU) {
    params.Int("location", 1);
  }
  return params.Text();
}

// A character beyond the 16-bit range arrives as two messages. For U+1F600, 0xD83D is stored and
// gives an empty string; 0xDE00 then joins it, and both are sent as one four-byte UTF-8 text.
std::string CharEventParams(WebView* view, unsigned charCode, unsigned flags, bool systemKey) {
  wchar_t units[2];
  size_t count = 0;
  if (charCode >= 0xD800 && charCode <= 0xDBFF) {
    view->highSurrogate = static_cast<wchar_t>(charCode);  // the low half comes in the next message
    return {};
  }
  if (charCode >= 0xDC00 && charCode <= 0xDFFF) {
    // A low half with no stored high half is no character and is dropped.
    if (!view->highSurrogate) return {};
    units[count++] = view->highSurrogate;
  }
  // Cleared for ordinary characters too, so a high half whose partner never came can't join a
  // later one.
  view->highSurrogate = 0;
  units[count++] = static_cast<wchar_t>(charCode);
  std::string text = Utf16ToUtf8(units, count);
  JsonObject params;
  params.Str("type", "char").Str("text", text).Str("unmodifiedText", text).Str("key", text)
      .Int("modifiers", KeyboardModifiers()).Bool("autoRepeat", (flags & kKeyRepeat) != 0)
      .Bool("isSystemKey", systemKey);
  return params.Text();
}

// GetKeyState returns a negative value while the key is down, hence the sign tests.
static int KeyboardModifiers() {
  int m = 0;
  if (GetKeyState(VK_MENU) < 0) m |= kModAlt;
  if (GetKeyState(VK_CONTROL) < 0) m |= kModCtrl;
  if (GetKeyState(VK_LWIN) < 0 || GetKeyState(VK_RWIN) < 0) m |= kModMeta;
  if (GetKeyState(VK_SHIFT) < 0) m |= kModShift;
  return m;
}

// Ctrl and Shift come from the message's own flags, so they match the moment of the mouse event.
static int MouseModifiers(unsigned flags) {
  int m = 0;
  if (flags & kFlagControl) m |= kModCtrl;
  if (flags & kFlagShift) m |= kModShift;
  if (GetKeyState(VK_MENU) < 0) m |= kModAlt;  // mouse messages carry no Alt bit
  return m;
}

// Builds the protocol's mask of held buttons: left 1, right 2, middle 4. The middle bit differs
// from the Windows flag 0x10, so the flags can't be passed through unchanged.
static int MouseButtons(unsigned flags) {
  int b = 0;
  if (flags & kFlagLButton) b |= 1;
  if (flags & kFlagRButton) b |= 2;
  if (flags & kFlagMButton) b |= 4;
  return b;
}

// The table is searched first, then letters, digits, the number pad and function keys are worked
// out. Other keys leave both strings as they were, empty in KeyEventParams.
static void KeyNameOf(unsigned vk, std::string* key, std::string* code) {
  for (const KeyName& k : kKeyNames) {
    if (k.vk == vk) {
      *key = k.key;
      *code = k.code;
      return;
    }
  }
  bool shift = GetKeyState(VK_SHIFT) < 0;
  // The low bit tells whether Caps Lock is switched on; the sign would tell only whether it is
  // held down.
  bool caps = (GetKeyState(VK_CAPITAL) & 1) != 0;
  // Virtual-key codes of letters equal their capitals. Shift and Caps Lock cancel each other: 0x41
  // gives "A" with one of them and "a" with both or neither.
  if (vk >= 'A' && vk <= 'Z') {
    *code = std::string("Key") + static_cast<char>(vk);
    *key = std::string(1, static_cast<char>(shift != caps ? vk : vk - 'A' + 'a'));
  } else if (vk >= '0' && vk <= '9') {
    *code = std::string("Digit") + static_cast<char>(vk);
    // With Shift the character depends on the keyboard layout, so key stays empty and only code is
    // given.
    if (!shift) *key = std::string(1, static_cast<char>(vk));
  } else if (vk >= VK_NUMPAD0 && vk <= VK_NUMPAD9) {
    *code = std::string("Numpad") + static_cast<char>('0' + vk - VK_NUMPAD0);
    *key = std::string(1, static_cast<char>('0' + vk - VK_NUMPAD0));
  } else if (vk >= VK_F1 && vk <= VK_F24) {
    *key = *code = "F" + std::to_string(vk - VK_F1 + 1);
  }
}

}  // namespace node
