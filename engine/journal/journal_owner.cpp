#include "engine/journal/journal_owner.h"

#include <windows.h>
#include <ntsecapi.h>  // RtlGenRandom (advapi32)

#include "formats/journal_records.h"
#include "handles.h"
#include "text.h"

namespace zir {

constexpr size_t kRunIdBytes = 16;

static std::string ValueName(const std::string& installFolder);

static std::string ValueName(const std::string& installFolder) {
  return LowerAscii(StripTrailingBackslash(installFolder)) + "\\";
}

std::string NewRunId() {
  unsigned char bytes[kRunIdBytes];
  if (!RtlGenRandom(bytes, sizeof bytes)) return std::string();
  static const char kHex[] = "0123456789abcdef";
  std::string id;
  for (unsigned char b : bytes) {
    id += kHex[b >> 4];
    id += kHex[b & 15];
  }
  return id;
}

Result RecordJournalRun(const std::string& installFolder, const std::string& runId) {
  if (!IsRunId(runId)) return Result::Fail("no run id for the journal of", installFolder);
  UniqueRegKey key;
  LSTATUS status =
      RegCreateKeyExA(HKEY_CURRENT_USER, kJournalRunsKey, 0, nullptr, 0, KEY_SET_VALUE, nullptr, key.put(), nullptr);
  if (status != ERROR_SUCCESS) return Result::Fail("create the journal key", kJournalRunsKey).Win32(status);
  const std::string name = ValueName(installFolder);
  status = RegSetValueExA(key.get(), name.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(runId.c_str()),
                          static_cast<DWORD>(runId.size() + 1));
  if (status != ERROR_SUCCESS) return Result::Fail("record the journal's run for", installFolder).Win32(status);
  // A power cut must not leave the journal without its record: the journal
  // would then be taken for someone else's and its run never undone.
  status = RegFlushKey(key.get());
  if (status != ERROR_SUCCESS) return Result::Fail("flush the journal key", kJournalRunsKey).Win32(status);
  return Result::Ok();
}

std::string RecordedJournalRun(const std::string& installFolder) {
  UniqueRegKey key;
  if (RegOpenKeyExA(HKEY_CURRENT_USER, kJournalRunsKey, 0, KEY_QUERY_VALUE, key.put()) != ERROR_SUCCESS)
    return std::string();
  char value[64] = {};
  DWORD size = sizeof value - 1;
  if (RegGetValueA(key.get(), nullptr, ValueName(installFolder).c_str(), RRF_RT_REG_SZ, nullptr, value, &size) !=
      ERROR_SUCCESS)
    return std::string();
  return IsRunId(value) ? std::string(value) : std::string();
}

void ForgetJournalRun(const std::string& installFolder, const std::string& runId) {
  if (runId.empty() || RecordedJournalRun(installFolder) != runId) return;
  UniqueRegKey key;
  if (RegOpenKeyExA(HKEY_CURRENT_USER, kJournalRunsKey, 0, KEY_SET_VALUE, key.put()) != ERROR_SUCCESS) return;
  RegDeleteValueA(key.get(), ValueName(installFolder).c_str());
  RegFlushKey(key.get());
}

}  // namespace zir
