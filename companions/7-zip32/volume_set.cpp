#include "volume_set.h"

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <utility>

namespace sevenzip32 {
namespace {

// A set never has more volumes than three digits can number.
constexpr unsigned kMaxVolumes = 999;
// ReadFile takes a 32-bit count; large reads go in pieces.
constexpr DWORD kMaxReadPiece = DWORD(1) << 24;

bool FileExists(const std::wstring& path);

bool FileExists(const std::wstring& path) {
  DWORD attributes = GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

}  // namespace

std::wstring VolumeName(const std::wstring& first, unsigned number) {
  if (first.size() < 4 || first.compare(first.size() - 4, 4, L".001") != 0) return L"";
  if (number == 0 || number > kMaxVolumes) return L"";
  wchar_t digits[4];
  digits[0] = static_cast<wchar_t>(L'0' + number / 100);
  digits[1] = static_cast<wchar_t>(L'0' + number / 10 % 10);
  digits[2] = static_cast<wchar_t>(L'0' + number % 10);
  digits[3] = 0;
  return first.substr(0, first.size() - 3) + digits;
}

bool VolumeSet::Add(const std::wstring& path) {
  zir::UniqueHandle file(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                     FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
  if (!file) return false;
  LARGE_INTEGER size;
  if (!GetFileSizeEx(file.get(), &size)) return false;
  volumes_.push_back(Volume{std::move(file), total_, static_cast<uint64_t>(size.QuadPart), path});
  total_ += static_cast<uint64_t>(size.QuadPart);
  return true;
}

bool VolumeSet::OpenAnnounced(Volume& volume) {
  zir::UniqueHandle file(CreateFileW(volume.path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                     FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
  if (!file) return false;
  // A volume of another size than announced would shift every later offset.
  LARGE_INTEGER size;
  if (!GetFileSizeEx(file.get(), &size) || static_cast<uint64_t>(size.QuadPart) != volume.size) return false;
  volume.file = std::move(file);
  return true;
}

// The caller is asked outside the lock: a decoding thread still reading an
// earlier volume goes on while another waits for the next one.
bool VolumeSet::Ready(size_t index) {
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (volumes_[index].file) return true;
  }
  if (!wait_.proc) return false;
  if (!wait_.proc(wait_.user, static_cast<UINT>(index + 1), kVolumeReady, nullptr)) {
    stopped_.store(true);
    return false;
  }
  std::lock_guard<std::mutex> guard(lock_);
  return volumes_[index].file || OpenAnnounced(volumes_[index]);
}

bool VolumeSet::Open(const std::wstring& path, const VolumeWait& wait) {
  wait_ = wait;
  if (wait_.proc) {
    // The caller names every volume's size; none need exist yet.
    const bool numbered = !VolumeName(path, 1).empty();
    const unsigned last = numbered ? kMaxVolumes : 1;
    for (unsigned number = 1; number <= last; ++number) {
      ULONGLONG size = 0;
      if (!wait_.proc(wait_.user, number, kVolumeSize, &size) || size > UINT64_MAX - total_) break;
      volumes_.push_back(Volume{zir::UniqueHandle(), total_, size, numbered ? VolumeName(path, number) : path});
      total_ += size;
      largest_ = std::max<uint64_t>(largest_, size);
    }
    return !volumes_.empty();
  }
  if (!Add(path)) return false;
  if (VolumeName(path, 1).empty()) return true;
  unsigned number = 2;
  for (; number <= kMaxVolumes; ++number) {
    std::wstring name = VolumeName(path, number);
    if (!FileExists(name) || !Add(name)) break;
  }
  // A later volume behind the first absent one means the set has a hole.
  std::wstring next = VolumeName(path, number + 1);
  if (!next.empty() && FileExists(next)) gap_ = VolumeName(path, number);
  return true;
}

uint64_t VolumeSet::ArrivedEnd(uint64_t offset) {
  if (!wait_.proc || offset >= total_) return std::max(offset, total_);
  auto it = std::upper_bound(volumes_.begin(), volumes_.end(), offset,
                             [](uint64_t o, const Volume& v) { return o < v.start; });
  uint64_t end = offset;
  std::lock_guard<std::mutex> guard(lock_);
  for (size_t index = static_cast<size_t>(it - 1 - volumes_.begin()); index < volumes_.size(); ++index) {
    Volume& v = volumes_[index];
    // The caller's answer for "arrived" never waits; a caller that does not
    // know the question answers FALSE, and only the volumes read so far count.
    const bool arrived = v.file || wait_.proc(wait_.user, static_cast<UINT>(index + 1), kVolumeArrived, nullptr);
    if (!arrived || (!v.file && !OpenAnnounced(v))) break;
    end = v.start + v.size;
  }
  return end;
}

bool VolumeSet::ReadAt(uint64_t offset, void* buffer, size_t size, size_t* got) {
  *got = 0;
  auto* out = static_cast<uint8_t*>(buffer);
  while (size > 0 && offset < total_) {
    // The volumes' places are fixed once the set is open.
    auto it = std::upper_bound(volumes_.begin(), volumes_.end(), offset,
                               [](uint64_t o, const Volume& v) { return o < v.start; });
    const size_t index = static_cast<size_t>(it - 1 - volumes_.begin());
    if (!Ready(index)) return false;
    // Decoding threads take turns reading; the lock keeps seek and read together.
    std::lock_guard<std::mutex> guard(lock_);
    const Volume& v = volumes_[index];
    uint64_t inVolume = offset - v.start;
    DWORD want = static_cast<DWORD>(std::min<uint64_t>({size, v.size - inVolume, kMaxReadPiece}));
    // Seek and read: under Wine a read with an OVERLAPPED offset costs
    // several times more than the pair.
    LARGE_INTEGER at;
    at.QuadPart = static_cast<LONGLONG>(inVolume);
    DWORD read = 0;
    if (!SetFilePointerEx(v.file.get(), at, nullptr, FILE_BEGIN)) return false;
    if (!ReadFile(v.file.get(), out, want, &read, nullptr)) return false;
    if (read == 0) break;  // the file shrank under us
    out += read;
    offset += read;
    size -= read;
    *got += read;
  }
  return true;
}

}  // namespace sevenzip32
