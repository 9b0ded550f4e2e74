// Install phase 6: the installed platform is started, the outcome stays on
// the page for a short countdown, then the run is over and the folder is
// shown (opened earlier, its window would cover the countdown).
#include "engine/install/install_run.h"
#include "engine/register/registration.h"
#include "files.h"
#include "install_names.h"
#include "text.h"

namespace zir {

constexpr DWORD kCountdownStepMs = names::kCountdownStepMs;
constexpr int kCountdownFrom = names::kCountdownFrom;

Result InstallFinish(InstallRun& run) {
  const InstallContext context = run.Context();
  Reporter& report = context.Report();
  // The starter brings the platform's programs up; nothing here waits for it.
  OpenWithShell(context.installFolder + names::kStarterProgram);
  report.Progress(1);
  report.Phase(RunPhase::kInstalled);
  bool closed = false;
  for (int n = kCountdownFrom; context.countdownAtEnd && n >= 1; --n) {
    closed = context.Closing();
    if (closed) break;
    report.Countdown(n);
    context.Pause(kCountdownStepMs);
  }
  // Closed by the operator during the countdown, or at its end: the folder
  // opens as the window goes.
  if (context.openFolderAtEnd) OpenWithShell(StripTrailingBackslash(context.installFolder));
  if (closed) return run.Stopped();
  report.Finish();
  return Result::Ok();
}

}  // namespace zir
