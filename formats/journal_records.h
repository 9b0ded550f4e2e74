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

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zir {

enum class JournalKind {
  kRun,        // run id: the first record, the id the run also recorded under
               // the user's own key (journal_owner.h); nothing else is one
  kBackup,     // target, backup: the target's earlier content is at backup
  kNewFile,    // path: a file the run creates
  kNewFolder,  // path: a folder the run creates (with everything in it)
  kEnded,      // program, file id: a program of the installation the run
               // ended, and the file it ran from (FileIdText)
  kEntry,      // "-" (no uninstall entry before) or "+", the number n of
               // values, the n values before (with "+"), the n values the
               // run writes
  kShortcut,   // link name on the desktop, backup ("" when there was none)
  kShortcutWritten,  // link name, check value (ContentCheck) of what the run wrote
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
  // The run id of the first record; empty when the journal names none.
  std::string RunId() const;
};

// A run id as the journal and the user's key hold it: 32 lower-case hex
// digits (128 random bits).
bool IsRunId(std::string_view text);
// A file's identity (volume serial number and 64-bit file index) as an
// ended record holds it: 24 lower-case hex digits.
std::string FileIdText(uint32_t volumeSerial, uint64_t fileIndex);
bool IsFileIdText(std::string_view text);
// A small file's content (a shortcut) as a check value: 16 lower-case hex
// digits. It tells the run's own shortcut from one written since.
std::string ContentCheck(std::string_view bytes);

// The first line of every journal.
std::string JournalHeader();
// One record as its line (with the LF).
std::string EncodeJournalRecord(const JournalRecord& record);
// Reads a journal's text. A record whose fields do not fit its kind, whose
// paths leave the installation (IsContainedRelativePath), or a run record
// anywhere but first, breaks the journal.
ParsedJournal ParseJournal(std::string_view text);

}  // namespace zir
