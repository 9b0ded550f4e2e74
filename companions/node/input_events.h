// Windows input, as the host forwards it, in the DevTools protocol's terms.
#pragma once

#include <string>

namespace node {

class WebView;

// Input.dispatchMouseEvent parameters for a mouse message (0x200 to 0x209);
// empty for any other message. Keeps the view's click count.
std::string MouseEventParams(WebView* view, unsigned message, int x, int y, unsigned flags);
std::string WheelEventParams(int x, int y, int delta, unsigned flags);
// Input.dispatchKeyEvent parameters: type "rawKeyDown" or "keyUp".
std::string KeyEventParams(const char* type, unsigned virtualKey, unsigned flags, bool systemKey);
// A typed character (UTF-16 unit); empty while half of a surrogate pair waits.
std::string CharEventParams(WebView* view, unsigned charCode, unsigned flags, bool systemKey);

}  // namespace node
