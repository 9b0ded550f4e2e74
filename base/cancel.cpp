#include "cancel.h"

namespace zir {

CancelSignal::CancelSignal() : event_(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}

CancelSignal::~CancelSignal() {
  if (event_) CloseHandle(event_);
}

void CancelSignal::Set() {
  set_ = true;
  if (event_) SetEvent(event_);
}

void CancelSignal::Reset() {
  set_ = false;
  if (event_) ResetEvent(event_);
}

bool CancelSignal::Pause(DWORD ms) const {
  if (IsSet()) return false;
  // Without an event (creation failed) the pause is a plain sleep.
  if (!event_) {
    Sleep(ms);
    return !IsSet();
  }
  return WaitForSingleObject(event_, ms) == WAIT_TIMEOUT;
}

}  // namespace zir
