// The main window's private messages, sent synchronously by workers.
#pragma once

#include <windows.h>

namespace zir {

constexpr UINT kMsgRunScript = 9999;        // wParam 1, lParam = NUL-terminated GBK script
constexpr UINT kMsgCreateShortcuts = 9998;  // wParam 0, lParam 0

}  // namespace zir
