// Fuzzes the install journal's reader with arbitrary bytes: a journal left
// by a killed run is outside input. Checks what recovery relies on: a
// broken journal yields nothing to act on, every record that is used fits
// its kind with paths inside the installation, a run id is only ever the
// first record, and a whole journal written back reads the same.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "formats/journal_records.h"
#include "text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const zir::ParsedJournal parsed = zir::ParseJournal(text);
  if (parsed.state == zir::JournalText::kBroken && !parsed.records.empty()) __builtin_trap();
  std::string again = zir::JournalHeader();
  for (size_t k = 0; k < parsed.records.size(); ++k) {
    const zir::JournalRecord& r = parsed.records[k];
    if (r.kind == zir::JournalKind::kBackup || r.kind == zir::JournalKind::kNewFile ||
        r.kind == zir::JournalKind::kNewFolder)
      for (const std::string& path : r.fields)
        if (!zir::IsContainedRelativePath(path)) __builtin_trap();
    // An ended program: its path inside, and the identity of its file.
    if (r.kind == zir::JournalKind::kEnded &&
        (r.fields.size() != 2 || !zir::IsContainedRelativePath(r.fields[0]) || !zir::IsFileIdText(r.fields[1])))
      __builtin_trap();
    // The run id, only ever first: the one thing recovery trusts it by.
    if (r.kind == zir::JournalKind::kRun && (k != 0 || r.fields.size() != 1 || !zir::IsRunId(r.fields[0])))
      __builtin_trap();
    again += zir::EncodeJournalRecord(r);
  }
  if (parsed.RunId() != (parsed.records.empty() || parsed.records[0].kind != zir::JournalKind::kRun
                             ? std::string()
                             : parsed.records[0].fields[0]))
    __builtin_trap();
  const zir::ParsedJournal reread = zir::ParseJournal(again);
  if (reread.state != zir::JournalText::kWhole || reread.records.size() != parsed.records.size()) __builtin_trap();
  for (size_t k = 0; k < parsed.records.size(); ++k)
    if (reread.records[k].kind != parsed.records[k].kind || reread.records[k].fields != parsed.records[k].fields)
      __builtin_trap();
  return 0;
}
