// The install journal's records as text: what a run is about to change in
// the installation and how to undo it, one record a line. The next start
// reads a journal an interrupted run left, so the text is outside input:
// ParseJournal takes any bytes. Plain C++, no Windows calls: the fuzzer
// builds it natively.
//
// Text: a header line, then one line per record: its fields percent-escaped
// ("%", tab, CR and LF) and joined by tabs, then a tab and the record's
// check value (8 hex digits), then LF.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace zir {

enum class JournalKind {
  kBackup,     // target, backup: the target's earlier content is at backup
  kNewFile,    // path: a file the run creates
  kNewFolder,  // path: a folder the run creates (with everything in it)
  kEnded,      // program: a program of the installation the run ended
  kEntry,      // "-" (no uninstall entry before), or "+" and its six values
  kShortcut,   // link name on the desktop, backup ("" when there was none)
  kCommit,     // the run's changes stand; only the backups remain to go
};

struct JournalRecord {
  JournalKind kind = JournalKind::kCommit;
  // Paths are relative to the installation folder.
  std::vector<std::string> fields;
};

// How a journal's text ended.
enum class JournalText {
  kWhole,   // every line a whole record
  kTorn,    // the last line was cut short (the run was killed writing it): dropped
  kBroken,  // not a journal, or a damaged record before the last: nothing is used
};

struct ParsedJournal {
  JournalText state = JournalText::kWhole;
  std::vector<JournalRecord> records;  // empty when broken
  std::string problem;                 // what was dropped or refused, for the log
  bool Committing() const;             // a commit record was written
};

// The first line of every journal.
std::string JournalHeader();
// One record as its line (with the LF).
std::string EncodeJournalRecord(const JournalRecord& record);
// Reads a journal's text. A record whose fields do not fit its kind, or
// whose paths leave the installation (IsContainedRelativePath), breaks the
// journal.
ParsedJournal ParseJournal(std::string_view text);

}  // namespace zir
