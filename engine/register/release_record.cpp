// The installed-release record over the file helpers.
#include "engine/register/release_record.h"

#include "files.h"

namespace zir {

// A record is two short lines; anything larger is not one.
constexpr size_t kMaxRecordBytes = 4096;

Result ReadReleaseRecord(const std::string& installFolder, ReleaseRecord& record) {
  const std::string path = installFolder + kReleaseRecordFile;
  if (!PathExists(path)) return Result::Fail("no installed release recorded", path);
  const std::string text = ReadWholeFile(path);
  if (text.size() > kMaxRecordBytes || !ParseReleaseRecord(text, record))
    return Result::Fail("installed release record unreadable", path);
  return Result::Ok();
}

Result WriteReleaseRecord(const std::string& installFolder, const ReleaseRecord& record) {
  const std::string path = installFolder + kReleaseRecordFile;
  const std::string text = ReleaseRecordText(record);
  // A re-run of the same release leaves the file as it was.
  if (ReadWholeFile(path) == text) return Result::Ok();
  return WriteFileReplacing(path, text);
}

}  // namespace zir
