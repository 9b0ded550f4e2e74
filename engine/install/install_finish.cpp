// Install phase 6: the installed platform is started and its folder shown,
// the outcome stays on the page for a short countdown, then the run is over.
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
  if (context.openFolderAtEnd) OpenWithShell(StripTrailingBackslash(context.installFolder));
  // The starter brings the platform's programs up; nothing here waits for it.
  OpenWithShell(context.installFolder + names::kStarterProgram);
  report.Progress(1);
  report.Phase(RunPhase::kInstalled);
  for (int n = kCountdownFrom; context.countdownAtEnd && n >= 1; --n) {
    if (context.Closing()) return run.Stopped();
    report.Countdown(n);
    context.Pause(kCountdownStepMs);
  }
  report.Finish();
  return Result::Ok();
}

}  // namespace zir
