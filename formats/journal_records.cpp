/*
 * Turns journal records into checked text lines and reads such text back. Encoding escapes each
 * field, joins them with tabs and appends a check value taken over the escaped body. Parsing goes
 * the other way: it verifies that value before it unescapes anything, then looks up the kind and
 * holds the fields against it. Damage in the last line keeps the records before it; damage
 * earlier, or an intact record whose fields do not fit, discards them all.
 */
#include "formats/journal_records.h"

#include <cstdint>
#include <cstdio>

#include "text.h"

namespace zir {

// ParseJournal compares this text exactly, so changing any character makes it refuse journals
// written with the old text.
constexpr char kHeader[] = "ZIRadazev install journal 1";
constexpr size_t kCheckDigits = 8;
constexpr size_t kMostEntryValues = 64;  // the uninstall entry's values
constexpr size_t kContentCheckDigits = 16;
constexpr size_t kRunIdDigits = 32;
constexpr size_t kFileIdDigits = 24;

struct KindName {
  JournalKind kind;
  const char* name;
};
// Read in both directions, so each kind needs a row: without one it would be written under an
// empty name, which KindOf refuses on reading.
constexpr KindName kKindNames[] = {
    {JournalKind::kRun, "run"},       {JournalKind::kBackup, "backup"}, {JournalKind::kNewFile, "new-file"}, {JournalKind::kNewFolder, "new-folder"},
    {JournalKind::kEnded, "ended"},   {JournalKind::kEntry, "entry"},      {JournalKind::kShortcut, "shortcut"},
    {JournalKind::kShortcutWritten, "shortcut-written"},
    {JournalKind::kCommit, "commit"},
};

static const char* NameOf(JournalKind kind);
static bool KindOf(std::string_view name, JournalKind& kind);
static std::string CheckValue(std::string_view text);
static std::string Escape(std::string_view field);
static bool Unescape(std::string_view text, std::string& field);
static bool SplitLine(std::string_view line, std::vector<std::string>& fields);
static bool IsLowerHex(std::string_view text, size_t digits);
static bool EntryFits(const std::vector<std::string>& fields);
static bool FitsItsKind(const JournalRecord& record, std::string& problem);

static const char* NameOf(JournalKind kind) {
  for (const KindName& k : kKindNames)
    if (k.kind == kind) return k.name;
  return "";
}

static bool KindOf(std::string_view name, JournalKind& kind) {
  for (const KindName& k : kKindNames)
    if (name == k.name) {
      kind = k.kind;
      return true;
    }
  return false;
}

// FNV-1a: a torn or garbled line fails it; it guards against damage, not
// against someone who writes the file on purpose (the folder is closed to
// other accounts).
static std::string CheckValue(std::string_view text) {
  uint32_t h = 2166136261u;
  for (unsigned char c : text) {
    h ^= c;
    h *= 16777619u;
  }
  char hex[kCheckDigits + 1];
  // Zero-padded, so the value is eight digits for any hash; SplitLine refuses a check value of
  // another width.
  std::snprintf(hex, sizeof hex, "%08x", h);
  return std::string(hex, kCheckDigits);
}

// The percent sign is escaped too, otherwise a field holding the literal text %09 would come back
// as a tab. No raw tab or line break remains, which leaves both free as separators.
static std::string Escape(std::string_view field) {
  std::string out;
  out.reserve(field.size());
  for (char c : field) {
    switch (c) {
      case '%': out += "%25"; break;
      case '\t': out += "%09"; break;
      case '\n': out += "%0A"; break;
      case '\r': out += "%0D"; break;
      default: out += c;
    }
  }
  return out;
}

// Accepts just the four codes Escape writes, letters in upper case: %0a or a lone percent sign
// fails.
static bool Unescape(std::string_view text, std::string& field) {
  field.clear();
  for (size_t k = 0; k < text.size(); ++k) {
    if (text[k] != '%') {
      field += text[k];
      continue;
    }
    // Near the end of the text this holds fewer than two characters and so matches no code.
    const std::string_view code = text.substr(k + 1, 2);
    if (code == "25") field += '%';
    else if (code == "09") field += '\t';
    else if (code == "0A") field += '\n';
    else if (code == "0D") field += '\r';
    else return false;
    // Skips the two code digits; the loop's own step passes the percent sign.
    k += 2;
  }
  return true;
}

// The record's fields when its check value holds; false otherwise.
static bool SplitLine(std::string_view line, std::vector<std::string>& fields) {
  fields.clear();
  const size_t lastTab = line.rfind('\t');
  if (lastTab == std::string_view::npos || line.size() - lastTab - 1 != kCheckDigits) return false;
  const std::string_view body = line.substr(0, lastTab);
  if (CheckValue(body) != line.substr(lastTab + 1)) return false;
  size_t start = 0;
  // An empty stretch between or after tabs is kept as an empty field, so a shortcut without a
  // backup still comes back with both its values.
  while (true) {
    const size_t tab = body.find('\t', start);
    std::string field;
    if (!Unescape(body.substr(start, tab == std::string_view::npos ? std::string_view::npos : tab - start), field))
      return false;
    fields.push_back(std::move(field));
    if (tab == std::string_view::npos) break;
    start = tab + 1;
  }
  return true;
}

static bool IsLowerHex(std::string_view text, size_t digits) {
  if (text.size() != digits) return false;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

bool IsRunId(std::string_view text) { return IsLowerHex(text, kRunIdDigits); }

std::string FileIdText(uint32_t volumeSerial, uint64_t fileIndex) {
  char hex[kFileIdDigits + 1];
  // The index goes out as two 32-bit halves, each fitting the unsigned int that %x takes. Serial 1
  // with index 0x200000003 gives 000000010000000200000003.
  std::snprintf(hex, sizeof hex, "%08x%08x%08x", static_cast<unsigned>(volumeSerial),
                static_cast<unsigned>(fileIndex >> 32), static_cast<unsigned>(fileIndex & 0xffffffffu));
  return std::string(hex, kFileIdDigits);
}

bool IsFileIdText(std::string_view text) { return IsLowerHex(text, kFileIdDigits); }

// The 64-bit form of the hash in CheckValue. Empty content has a value too, cbf29ce484222325, so
// an empty file still yields sixteen digits.
std::string ContentCheck(std::string_view bytes) {
  uint64_t h = 14695981039346656037ull;
  for (unsigned char c : bytes) {
    h ^= c;
    h *= 1099511628211ull;
  }
  char hex[kContentCheckDigits + 1];
  std::snprintf(hex, sizeof hex, "%08x%08x", static_cast<unsigned>(h >> 32), static_cast<unsigned>(h & 0xffffffffu));
  return std::string(hex, kContentCheckDigits);
}

// "-" or "+", n, the n earlier values with "+", the n values written.
static bool EntryFits(const std::vector<std::string>& f) {
  // One or two decimal digits at most, so the conversion below cannot throw; a count of 0 or 00
  // passes here and is refused by the range check.
  if (f.size() < 2 || (f[0] != "-" && f[0] != "+") || f[1].empty() || f[1].size() > 2 ||
      f[1].find_first_not_of("0123456789") != std::string::npos)
    return false;
  const size_t n = std::stoul(f[1]);
  // With n = 3, "+" needs 2 + 6 = 8 fields and "-" needs 2 + 3 = 5.
  return n >= 1 && n <= kMostEntryValues && f.size() == 2 + (f[0] == "+" ? 2 * n : n);
}

// Checks the number and form of the fields by kind, so users of a parsed record can index them
// without checking again. A kind without a case leaves fits false and is refused.
static bool FitsItsKind(const JournalRecord& r, std::string& problem) {
  const std::vector<std::string>& f = r.fields;
  const auto contained = [](const std::string& path) { return IsContainedRelativePath(path); };
  bool fits = false;
  switch (r.kind) {
    case JournalKind::kRun: fits = f.size() == 1 && IsRunId(f[0]); break;
    case JournalKind::kBackup: fits = f.size() == 2 && contained(f[0]) && contained(f[1]) && f[0] != f[1]; break;
    case JournalKind::kNewFile:
    case JournalKind::kNewFolder: fits = f.size() == 1 && contained(f[0]); break;
    case JournalKind::kEnded: fits = f.size() == 2 && contained(f[0]) && IsFileIdText(f[1]); break;
    case JournalKind::kEntry: fits = EntryFits(f); break;
    case JournalKind::kShortcut:
      // A plain name on the desktop; its backup inside the installation.
      fits = f.size() == 2 && contained(f[0]) && f[0].find('\\') == std::string::npos &&
             (f[1].empty() || contained(f[1]));
      break;
    case JournalKind::kShortcutWritten:
      fits = f.size() == 2 && contained(f[0]) && f[0].find('\\') == std::string::npos &&
             IsLowerHex(f[1], kContentCheckDigits);
      break;
    case JournalKind::kCommit: fits = f.empty(); break;
  }
  if (!fits) problem = std::string("a ") + NameOf(r.kind) + " record that does not fit its kind";
  return fits;
}

bool ParsedJournal::Committing() const {
  // Searches all records, not just the last, because ParseJournal lets others follow a commit.
  for (const JournalRecord& r : records)
    if (r.kind == JournalKind::kCommit) return true;
  return false;
}

std::string ParsedJournal::RunId() const {
  // A journal that starts with another kind still parses, hence the test. In a parsed run record
  // fields[0] exists, since FitsItsKind demands exactly one field.
  if (records.empty() || records.front().kind != JournalKind::kRun) return std::string();
  return records.front().fields[0];
}

std::string JournalHeader() { return std::string(kHeader) + "\n"; }

// The fields are not held against the kind here: a misfit is written as given and breaks the
// journal when it is parsed.
std::string EncodeJournalRecord(const JournalRecord& record) {
  std::string body = NameOf(record.kind);
  for (const std::string& field : record.fields) body += "\t" + Escape(field);
  return body + "\t" + CheckValue(body) + "\n";
}

ParsedJournal ParseJournal(std::string_view text) {
  ParsedJournal parsed;
  const auto broken = [&parsed](std::string problem) {
    parsed.state = JournalText::kBroken;
    parsed.records.clear();
    parsed.problem = std::move(problem);
  };
  const std::string header = JournalHeader();
  if (text.size() < header.size()) {
    // Killed while the header was written: a journal of nothing.
    if (header.compare(0, text.size(), text) == 0) {
      // An empty text stays kWhole with no records.
      if (!text.empty()) {
        parsed.state = JournalText::kTorn;
        parsed.problem = "the header was cut short";
      }
    } else {
      broken("not a journal");
    }
    return parsed;
  }
  if (text.compare(0, header.size(), header) != 0) {
    broken("not a journal");
    return parsed;
  }
  size_t at = header.size();
  std::vector<std::string> fields;
  while (at < text.size()) {
    const size_t end = text.find('\n', at);
    // Also true when the final LF is there, so a garbled last line counts as torn even if its LF
    // was written.
    const bool last = end == std::string_view::npos || end + 1 == text.size();
    const std::string_view line = text.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
    JournalRecord record;
    // A line without its LF is not whole, even if its check value holds.
    const bool whole = end != std::string_view::npos && SplitLine(line, fields) && !fields.empty() &&
                       KindOf(fields[0], record.kind);
    if (!whole) {
      if (last) {
        parsed.state = JournalText::kTorn;
        parsed.problem = "the last record was cut short";
      } else {
        broken("a damaged record before the last");
      }
      return parsed;
    }
    record.fields.assign(fields.begin() + 1, fields.end());
    std::string problem;
    if (record.kind == JournalKind::kRun && !parsed.records.empty()) {
      broken("a run record after the first");
      return parsed;
    }
    // The check value held, so a misfit here is no cut-off write: it breaks the journal even on
    // the last line.
    if (!FitsItsKind(record, problem)) {
      broken(problem);
      return parsed;
    }
    parsed.records.push_back(std::move(record));
    at = end + 1;
  }
  return parsed;
}

}  // namespace zir
