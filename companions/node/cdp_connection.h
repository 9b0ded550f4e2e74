// One DevTools protocol connection to the browser: commands with ids,
// answers matched to their callers, events handed to a sink. A reader thread
// owns the receiving side; it never calls into the host.
#pragma once

#include <windows.h>
#include <objbase.h>

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "cdp_json.h"
#include "devtools_transport.h"

namespace node {

class CdpConnection {
 public:
  // Runs on the reader thread with the whole message (an answer or an event).
  using EventSink = std::function<void(Json& message)>;
  // Runs on the reader thread with the answer (or a null message when the
  // connection ended first).
  using Completion = std::function<void(const Json& answer)>;

  CdpConnection() = default;
  ~CdpConnection();
  CdpConnection(const CdpConnection&) = delete;
  CdpConnection& operator=(const CdpConnection&) = delete;

  // Takes over a connected transport (null: fails) and starts reading it.
  bool Open(std::unique_ptr<DevToolsTransport> transport, EventSink sink);
  // Ends the reader thread and the transport; pending callers get failures.
  void Close();
  bool IsOpen() const { return open_; }

  // Sends without waiting; returns the command id (0 when it could not be sent).
  int Send(const std::string& method, const std::string& params, const std::string& session,
           Completion done = {});
  // Sends and waits for the answer's "result"; false on an error answer, a
  // time-out or a closed connection.
  bool Call(const std::string& method, const std::string& params, const std::string& session,
            Json* result, DWORD timeoutMs);
  // Waits until the command with this id has been answered.
  bool WaitAnswered(int id, DWORD timeoutMs);
  // For process exit, when no other thread runs any more: one last message
  // straight onto the transport.
  void SendFinal(const std::string& method);

 private:
  struct Pending {
    bool answered = false;
    bool waited = false;  // a caller waits in Call and takes the answer itself
    Json answer;
    Completion done;
  };
  static DWORD WINAPI ReaderMain(void* self);
  void ReadLoop();
  void FailAllPending();

  std::unique_ptr<DevToolsTransport> transport_;
  EventSink sink_;
  HANDLE reader_ = nullptr;
  bool open_ = false;
  std::mutex mutex_;
  std::condition_variable answered_;
  std::map<int, Pending> pending_;
  int nextId_ = 1;
};

}  // namespace node
