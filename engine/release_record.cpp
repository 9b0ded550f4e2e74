// The installed-release record over the file helpers.
#include "release_record.h"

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
  return WriteFileReplacing(installFolder + kReleaseRecordFile, ReleaseRecordText(record));
}

}  // namespace zir
