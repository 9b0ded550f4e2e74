/*
 * Matches DevTools answers to the commands that caused them. Send and Call each take an id,
 * register it in pending_ and write the message to the transport; the reader thread started by
 * Open takes each answer and either wakes the waiting Call or runs the stored completion, while
 * messages without a numeric id go to the sink. The mutex guards pending_ and nextId_. When
 * reading ends, the reader fails whatever is still pending, and Close waits for that before it
 * destroys the transport.
 */
#include "cdp_connection.h"

#include <chrono>

namespace node {

constexpr DWORD kReaderWakeRetryMs = 200;

CdpConnection::~CdpConnection() { Close(); }

bool CdpConnection::Open(std::unique_ptr<DevToolsTransport> transport, EventSink sink) {
  Close();
  if (!transport) return false;
  transport_ = std::move(transport);
  sink_ = std::move(sink);
  // The reader thread holds its own reference to this library, so the host
  // unloading it early cannot pull the code from under a running thread.
  HMODULE self = nullptr;
  GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, reinterpret_cast<LPCWSTR>(&ReaderMain), &self);
  // Set before the thread exists: a reader whose transport ends at once clears the flag itself,
  // and a later assignment here would mark a dead connection open.
  open_ = true;
  reader_ = CreateThread(nullptr, 0, &ReaderMain, this, 0, nullptr);
  if (!reader_) {
    open_ = false;
    if (self) FreeLibrary(self);
    transport_.reset();
    return false;
  }
  return true;
}

DWORD WINAPI CdpConnection::ReaderMain(void* self) {
  static_cast<CdpConnection*>(self)->ReadLoop();
  HMODULE module = nullptr;
  // Looks the module up without adding a reference, so the exit call below releases exactly the
  // one taken in Open.
  GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                     reinterpret_cast<LPCWSTR>(&ReaderMain), &module);
  FreeLibraryAndExitThread(module, 0);
}

void CdpConnection::ReadLoop() {
  CoInitializeEx(nullptr, COINIT_MULTITHREADED);  // frames are decoded here with WIC
  std::string text;
  while (transport_->ReadMessage(&text)) {
    Json message;
    if (!Json::Parse(text, &message)) continue;
    const Json& id = message["id"];
    if (id.IsNumber()) {
      Completion done;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = pending_.find(static_cast<int>(id.Int()));
        // No entry means nobody wants the answer any more, for instance because its Call timed out
        // and erased the id.
        if (it == pending_.end()) continue;
        if (it->second.waited) {
          it->second.answered = true;
          it->second.answer = std::move(message);
        } else {
          done = std::move(it->second.done);
          pending_.erase(it);
        }
      }
      answered_.notify_all();
      // Runs without the lock, so a completion may Send again. It must not use Call or Close: this
      // thread would have to deliver the answer, or would wait for its own end.
      if (done) done(message);
    } else if (sink_) {
      sink_(message);
    }
  }
  FailAllPending();
  CoUninitialize();
}

void CdpConnection::FailAllPending() {
  std::map<int, Pending> failed;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Cleared under the same lock that Send and Call check it with: a command is either registered
    // in time to be failed here or refused.
    open_ = false;
    for (auto it = pending_.begin(); it != pending_.end();) {
      if (it->second.waited) {
        it->second.answered = true;  // with a null answer
        ++it;
      } else {
        // The iterator moves on before its node is taken out, so it stays valid.
        failed.insert(pending_.extract(it++));
      }
    }
  }
  answered_.notify_all();
  Json none;
  for (auto& [id, p] : failed) {
    if (p.done) p.done(none);
  }
}

void CdpConnection::Close() {
  if (reader_) {
    // A cancelled read may not have begun yet when the wake-up comes:
    // repeat it until the reader has ended.
    transport_->Shutdown(reader_);
    while (WaitForSingleObject(reader_, kReaderWakeRetryMs) == WAIT_TIMEOUT) transport_->Shutdown(reader_);
    CloseHandle(reader_);
    reader_ = nullptr;
  }
  // Only now, because ReadLoop uses the transport without a lock until its thread has ended.
  transport_.reset();
  open_ = false;
  std::lock_guard<std::mutex> lock(mutex_);
  pending_.clear();
}

int CdpConnection::Send(const std::string& method, const std::string& params, const std::string& session,
                        Completion done) {
  int id;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!open_) return 0;
    id = nextId_++;
    // Registered before sending, since the answer can arrive before SendText returns.
    pending_[id].done = std::move(done);
  }
  JsonObject message;
  message.Int("id", id).Str("method", method).Raw("params", params.empty() ? "{}" : params);
  if (!session.empty()) message.Str("sessionId", session);
  if (!transport_->SendText(message.Text())) {
    std::lock_guard<std::mutex> lock(mutex_);
    pending_.erase(id);
    return 0;
  }
  return id;
}

bool CdpConnection::Call(const std::string& method, const std::string& params, const std::string& session,
                         Json* result, DWORD timeoutMs) {
  int id;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!open_) return false;
    id = nextId_++;
    pending_[id].waited = true;
  }
  JsonObject message;
  message.Int("id", id).Str("method", method).Raw("params", params.empty() ? "{}" : params);
  if (!session.empty()) message.Str("sessionId", session);
  bool sent = transport_->SendText(message.Text());
  std::unique_lock<std::mutex> lock(mutex_);
  bool answered = sent && answered_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                                             [&] { return pending_[id].answered; });
  Json answer = std::move(pending_[id].answer);
  // Erased on every outcome, so an answer after the time-out finds no entry and is dropped.
  pending_.erase(id);
  lock.unlock();
  if (!answered || !answer.IsObject() || !answer["error"].IsNull()) return false;
  if (result) *result = answer["result"];
  return true;
}

// An id counts as answered once it has left pending_, so 0, unknown ids and commands failed by a
// lost connection also give true. The entry goes before its completion runs, which may therefore
// still be running on return.
bool CdpConnection::WaitAnswered(int id, DWORD timeoutMs) {
  std::unique_lock<std::mutex> lock(mutex_);
  return answered_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                            [&] { return pending_.find(id) == pending_.end(); });
}

void CdpConnection::SendFinal(const std::string& method) {
  JsonObject message;
  // The largest int, far from the ids counted up from 1. Neither the mutex nor pending_ is
  // touched, so a lock left held by an ended thread cannot block this.
  message.Int("id", 0x7FFFFFFF).Str("method", method).Raw("params", "{}");
  if (transport_) transport_->TrySendText(message.Text());
}

}  // namespace node
