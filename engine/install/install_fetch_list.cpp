// Install phase 1: the package list, fetched and checked.
#include <windows.h>

#include "engine/install/install_run.h"
#include "files.h"
#include "text.h"

namespace zir {

Result InstallFetchList(InstallRun& run) {
  const InstallContext ctx = run.Context();
  Reporter& report = ctx.Report();
  SetFileAttributesA(StripTrailingBackslash(ctx.tempFolder).c_str(), FILE_ATTRIBUTE_HIDDEN);
  report.Progress(0);
  report.Phase(RunPhase::kFetchingList);
  if (Result listed = FetchPackageList(ctx, run.list); !listed) return run.Fail(RunFailure::kList, listed);
  // Before any volume is asked for: a list older than the installed release
  // or past its expiry is refused.
  RunFailure refusal = RunFailure::kList;
  if (Result current = CheckListIsCurrent(ctx, run.list, refusal); !current) return run.Fail(refusal, current);
  return Result::Ok();
}

}  // namespace zir
