// The archive file, or a first volume "*.001" read together with ".002",
// ".003", ... as one byte stream. Files are opened with the wide API so a
// Chinese path survives whatever the system code page is.
//
// With a volume wait (our library's own extension), the caller is still
// downloading the set: it names every volume's size up front, and each
// volume is opened only once the caller says it is complete.
#pragma once

#include <windows.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "archive_types.h"
#include "archiver_abi.h"
#include "handles.h"

namespace sevenzip32 {

// The caller's volume wait and what it is asked (archiver_abi.h).
enum VolumeRequest : UINT {
  kVolumeSize = kArchiverVolumeSize,
  kVolumeReady = kArchiverVolumeReady,
  kVolumeArrived = kArchiverVolumeArrived,
};
using VolumeWaitProc = ArchiverVolumeWait;

struct VolumeWait {
  VolumeWaitProc proc = nullptr;
  void* user = nullptr;
};

class VolumeSet : public ByteSource {
 public:
  VolumeSet() = default;
  ~VolumeSet() override = default;
  VolumeSet(const VolumeSet&) = delete;
  VolumeSet& operator=(const VolumeSet&) = delete;

  // False when the (first) file cannot be opened. With `wait.proc`, false
  // when the caller names no volume at all; nothing is opened yet.
  bool Open(const std::wstring& path, const VolumeWait& wait = VolumeWait());
  // The name of a volume that is absent while a later one exists (a gap in
  // the set), empty when the set looks complete.
  const std::wstring& gap() const { return gap_; }
  size_t count() const { return volumes_.size(); }
  // The caller's volume wait answered "stop": the read failed for that.
  bool stopped() const { return stopped_.load(); }

  uint64_t Size() const override { return total_; }
  bool ReadAt(uint64_t offset, void* buffer, size_t size, size_t* got) override;
  // With a volume wait: the end of the complete volumes from `offset` on,
  // as the caller says they are now.
  uint64_t ArrivedEnd(uint64_t offset) override;
  uint64_t ArrivalStep() const override { return wait_.proc ? largest_ : 0; }

 private:
  struct Volume {
    zir::UniqueHandle file;  // invalid until the caller hands the volume over
    uint64_t start;
    uint64_t size;
    std::wstring path;
  };
  bool Add(const std::wstring& path);
  bool Ready(size_t index);
  bool OpenAnnounced(Volume& volume);
  std::mutex lock_;
  std::vector<Volume> volumes_;
  uint64_t total_ = 0;
  uint64_t largest_ = 0;
  std::wstring gap_;
  VolumeWait wait_;
  std::atomic<bool> stopped_{false};
};

// The name of volume `number` (1-based) of a set whose first volume is
// `first` ("a.7z.001" -> "a.7z.002"); empty when `first` is not a ".001".
std::wstring VolumeName(const std::wstring& first, unsigned number);

}  // namespace sevenzip32
