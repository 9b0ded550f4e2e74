// The main window's private messages. Workers send the first two and wait
// for the answer; any thread or callback may post the third. They sit in the
// WM_APP range, which neither the window's own class nor the web view host
// uses for anything of its own.
#pragma once

#include <windows.h>

namespace zir {

enum ShellMessage : UINT {
  kMsgRunScript = WM_APP + 1,  // wParam 1, lParam = NUL-terminated GBK script; other wParams run nothing
  kMsgCreateShortcuts,         // wParam 0, lParam 0: make the current run's shortcuts
  kMsgDestroyMainWindow,       // posted: destroy the main window (the deferred close)
};

}  // namespace zir
