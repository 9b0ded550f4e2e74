// Fuzzes the install journal's reader with arbitrary bytes: a journal left
// by a killed run is outside input. Checks what recovery relies on: a
// broken journal yields nothing to act on, every record that is used fits
// its kind with paths inside the installation, and a whole journal written
// back reads the same.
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
  for (const zir::JournalRecord& r : parsed.records) {
    if (r.kind == zir::JournalKind::kBackup || r.kind == zir::JournalKind::kNewFile ||
        r.kind == zir::JournalKind::kNewFolder || r.kind == zir::JournalKind::kEnded)
      for (const std::string& path : r.fields)
        if (!zir::IsContainedRelativePath(path)) __builtin_trap();
    again += zir::EncodeJournalRecord(r);
  }
  const zir::ParsedJournal reread = zir::ParseJournal(again);
  if (reread.state != zir::JournalText::kWhole || reread.records.size() != parsed.records.size()) __builtin_trap();
  for (size_t k = 0; k < parsed.records.size(); ++k)
    if (reread.records[k].kind != parsed.records[k].kind || reread.records[k].fields != parsed.records[k].fields)
      __builtin_trap();
  return 0;
}
