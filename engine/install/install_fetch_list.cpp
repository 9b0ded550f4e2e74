// Install phase 1: the package list, fetched and checked.
#include <windows.h>

#include "engine/install/install_run.h"
#include "files.h"
#include "text.h"

namespace zir {

Result InstallFetchList(InstallRun& run) {
  const InstallContext context = run.Context();
  Reporter& report = context.Report();
  SetFileAttributesA(StripTrailingBackslash(context.tempFolder).c_str(), FILE_ATTRIBUTE_HIDDEN);
  report.Progress(0);
  report.Phase(RunPhase::kFetchingList);
  if (Result listed = FetchPackageList(context, run.list); !listed) return run.Fail(RunFailure::kList, listed);
  // Before any volume is asked for: a list older than the installed release
  // or past its expiry is refused.
  RunFailure refusal = RunFailure::kList;
  if (Result current = CheckListIsCurrent(context, run.list, refusal); !current) return run.Fail(refusal, current);
  return Result::Ok();
}

}  // namespace zir
