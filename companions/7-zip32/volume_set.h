// The archive file, or a first volume "*.001" read together with ".002",
// ".003", ... as one byte stream. Files are opened with the wide API so a
// Chinese path survives whatever the system code page is.
#pragma once

#include <windows.h>

#include <mutex>
#include <string>
#include <vector>

#include "archive_types.h"
#include "handles.h"

namespace sevenzip32 {

class VolumeSet : public ByteSource {
 public:
  VolumeSet() = default;
  ~VolumeSet() override = default;
  VolumeSet(const VolumeSet&) = delete;
  VolumeSet& operator=(const VolumeSet&) = delete;

  // False when the (first) file cannot be opened.
  bool Open(const std::wstring& path);
  // The name of a volume that is absent while a later one exists (a gap in
  // the set), empty when the set looks complete.
  const std::wstring& gap() const { return gap_; }
  size_t count() const { return volumes_.size(); }

  uint64_t Size() const override { return total_; }
  bool ReadAt(uint64_t offset, void* buffer, size_t size, size_t* got) override;

 private:
  struct Volume {
    zir::UniqueHandle file;
    uint64_t start;
    uint64_t size;
  };
  bool Add(const std::wstring& path);
  std::mutex lock_;
  std::vector<Volume> volumes_;
  uint64_t total_ = 0;
  std::wstring gap_;
};

// The name of volume `number` (1-based) of a set whose first volume is
// `first` ("a.7z.001" -> "a.7z.002"); empty when `first` is not a ".001".
std::wstring VolumeName(const std::wstring& first, unsigned number);

}  // namespace sevenzip32
