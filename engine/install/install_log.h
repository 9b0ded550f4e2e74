// The install log: ZIRadazev.log in the temporary folder, one timestamped
// line per phase, failure (with its reason), HTTP exchange and placement
// count, copied into the installation folder at the end of a run. The page's
// texts stay short; the log says why.
//
// The log is a sink: LogReporter sits in front of whichever reporter watches
// the run (the page, the unattended run) and writes every call to the log
// before passing it on, so the engine reports once.
//
// Lines are written in the system's ANSI code page, as the engine's paths
// are. Each start rotates the earlier logs (ZIRadazev.1.log is the run
// before, up to kLogGenerations of them) and one log never grows past
// kLogMaxBytes: a run that keeps failing cannot fill the disk.
#pragma once

#include <windows.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "engine/install/install_context.h"
#include "engine/install/reporter.h"
#include "http_request.h"

namespace zir {

constexpr char kLogFileName[] = "ZIRadazev.log";
// Earlier runs kept beside the current log: ZIRadazev.1.log ... .3.log.
constexpr int kLogGenerations = 3;
constexpr uint32_t kLogMaxBytes = 512 * 1024;

// The log file's path in generation `n` (0: the current one) inside `folder`
// (ending in a backslash).
std::string LogPathOf(const std::string& folder, int generation);

// Every URL in `line` without its query string and fragment, and without
// user name and password: the log may be sent to anyone, a query may carry a
// token.
std::string WithoutUrlSecrets(std::string_view line);

// English names of phases and failures, as the log writes them.
const char* LogNameOf(RunPhase phase);
const char* LogNameOf(RunFailure failure);

class InstallLog {
 public:
  // Rotates the logs in `folder` (ending in a backslash) and starts a new
  // one there. False when the folder cannot be written; the run goes on
  // without a log.
  bool Open(const std::string& folder);
  // Starts a new log at `path` (the operator's choice: replaced, no earlier
  // generations kept). False when it cannot be written.
  bool OpenFile(const std::string& path);
  // Appends "<local time> <line>"; dropped before Open, and once the log is
  // full (a last line says so). Any thread.
  void Write(std::string_view line);
  // Copies the log into `folder` (ending in a backslash) when that folder
  // exists.
  bool CopyInto(const std::string& folder);
  const std::string& path() const { return path_; }

 private:
  std::mutex mutex_;
  std::string path_;
  uint32_t written_ = 0;
  bool full_ = false;
};

// The temporary folder of this user (GetTempPath), ending in a backslash.
std::string TemporaryFolder();

// What a run's reports said of its outcome: the first failure, and whether
// the final phase was reached.
struct RunOutcome {
  bool failed = false;
  RunFailure firstFailure = RunFailure::kList;
  bool completed = false;

  void Saw(RunPhase phase) {
    if (phase == RunPhase::kInstalled || phase == RunPhase::kUninstalled) completed = true;
  }
  void Saw(RunFailure failure) {
    if (!failed) firstFailure = failure;
    failed = true;
  }
};

// Writes every call to `log`, then hands it to `next` (may be null). Counts
// what a summary line needs.
class LogReporter : public Reporter {
 public:
  LogReporter(InstallLog& log, Reporter* next);

  void Phase(RunPhase phase, int32_t index, int32_t count) override;
  void Progress(float fraction) override;
  void Failed(RunFailure failure, const Result& reason) override;
  void Countdown(int32_t secondsLeft) override;
  void Note(std::string_view line) override;
  void Serving(std::string_view server) override;
  void Bytes(uint64_t done, uint64_t total) override;
  void Finish() override;

  // The run's last line: its outcome, the time it took and the first
  // failure's reason.
  // `detail`, when given, follows the outcome after "; ".
  void Summary(std::string_view run, const Result& outcome, std::string_view detail = {});

 private:
  InstallLog& log_;
  Reporter* next_;
  DWORD started_;
  RunOutcome outcome_;
};

// One request of the engine, noted as "http: <url> -> status, bytes, time"
// on the context's reporter (the http layer itself keeps no log).
std::string LoggedHttpRequest(const InstallContext& context, const std::string& url,
                              HttpRequestParams params = {});

}  // namespace zir
