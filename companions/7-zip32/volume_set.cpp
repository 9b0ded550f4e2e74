#include "volume_set.h"

#include <algorithm>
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
  volumes_.push_back(Volume{std::move(file), total_, static_cast<uint64_t>(size.QuadPart)});
  total_ += static_cast<uint64_t>(size.QuadPart);
  return true;
}

bool VolumeSet::Open(const std::wstring& path) {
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

bool VolumeSet::ReadAt(uint64_t offset, void* buffer, size_t size, size_t* got) {
  // Decoding threads take turns reading; the lock keeps seek and read together.
  std::lock_guard<std::mutex> guard(lock_);
  *got = 0;
  auto* out = static_cast<uint8_t*>(buffer);
  while (size > 0 && offset < total_) {
    auto it = std::upper_bound(volumes_.begin(), volumes_.end(), offset,
                               [](uint64_t o, const Volume& v) { return o < v.start; });
    const Volume& v = *(it - 1);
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
