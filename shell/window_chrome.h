// Window chrome: the installer's message callback on the web view host
// (worker scripts, dragging by the page's title bar, the shortcut request)
// and the main window's close requests.
//
// Closing the main window from any thread or callback: post WM_CLOSE (or
// kMsgDestroyMainWindow) to State().mainWindow, or call
// RequestMainWindowClose(). Both only queue the request, so a caller inside a
// page script call or a worker that the shutdown will wait for never waits on
// itself; the window procedure then destroys the window.
#pragma once

#include <windows.h>

#include "shell_messages.h"

namespace zir {

// The start of the script that asks the page whether a point lies on its
// drag area (an element with the attribute "move").
constexpr char kDragProbeScriptHead[] = "return document.elementFromPoint(";

// Offered every message of the main window first; 1 means handled.
LRESULT CALLBACK MessageCallback(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

// Queues the destruction of the main window; callable from any thread.
void RequestMainWindowClose();

// The window procedure's answer to a close request: destroys the window, or,
// while a worker's request is being answered (an engine that pumps messages
// inside a script call could deliver the close there), queues it again so
// the shutdown never starts underneath a worker's pending send.
void CloseMainWindowWhenSafe(HWND window);

}  // namespace zir
