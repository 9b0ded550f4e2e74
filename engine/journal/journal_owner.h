// Which journal is this user's own. Anyone may make "C:\tavrin\" (or a
// folder at the root of a data drive) and leave a journal there; recovery
// acts on what a journal says with the operator's rights, so a journal's
// word counts only when the run that wrote it said so where nobody else
// can: under the installing user's own key. Each run that begins a journal
// gives it a random run id (the journal's first record) and records that id
// for the installation folder before its first change; commit and rollback
// forget it.
#pragma once

#include <string>

#include "result.h"

namespace zir {

// HKEY_CURRENT_USER: one REG_SZ value per installation folder with a journal
// open, named by the folder (lower-cased, with its backslash), holding the
// run id.
inline constexpr char kJournalRunsKey[] = "SOFTWARE\\ZIRadazev\\Journals";

// 128 random bits as 32 lower-case hex digits (IsRunId); empty when the
// system gives no random bytes.
std::string NewRunId();
// Records `runId` for the folder, flushed to disk before it returns.
Result RecordJournalRun(const std::string& installFolder, const std::string& runId);
// The run id recorded for the folder; empty when none is.
std::string RecordedJournalRun(const std::string& installFolder);
// Forgets the folder's record when it still holds `runId` (a later run's
// record is left).
void ForgetJournalRun(const std::string& installFolder, const std::string& runId);

}  // namespace zir
