#include "engine/download/arriving_digests.h"

#include <windows.h>

#include <algorithm>
#include <vector>

#include "digest_service.h"
#include "handles.h"

namespace zir {

Result ArrivingDigests::Advance(const std::string& path, int64_t upTo) {
  if (upTo <= hashed()) return Result::Ok();
  // Opened and closed each time: a handle left open would keep a deleted
  // ".part" in the way of the next attempt's file of the same name.
  UniqueHandle file(CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                nullptr, OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
  if (!file) {
    Reset();
    return Result::FailWithLastError("open to hash", path);
  }
  return AdvanceThrough(file.get(), upTo, path);
}

Result ArrivingDigests::AdvanceThrough(void* file, int64_t upTo, const std::string& path) {
  LARGE_INTEGER at{};
  at.QuadPart = hashed();
  if (!SetFilePointerEx(file, at, nullptr, FILE_BEGIN)) {
    Reset();
    return Result::FailWithLastError("seek to hash", path);
  }
  std::vector<char> chunk(kDigestFileChunk);
  Result outcome = Result::Ok();
  while (hashed() < upTo) {
    const DWORD want = static_cast<DWORD>(std::min<int64_t>(upTo - hashed(), static_cast<int64_t>(chunk.size())));
    DWORD got = 0;
    if (!ReadFile(file, chunk.data(), want, &got, nullptr)) {
      outcome = Result::FailWithLastError("read to hash", path);
      break;
    }
    if (got == 0) {
      outcome = Result::Fail("hash: the file ends before byte " + std::to_string(upTo), path);
      break;
    }
    if (!running_->Add(chunk.data(), got)) {
      outcome = Result::Fail("hash (" + running_->Finish().failure + ")", path);
      break;
    }
  }
  if (!outcome) Reset();
  return outcome;
}

FileDigests ArrivingDigests::Finish() {
  FileDigests digests = running_->Finish();
  Reset();
  return digests;
}

}  // namespace zir
