#include "engine/download/volume_handover.h"

#include <algorithm>
#include <utility>

namespace zir {

VolumeHandover::VolumeHandover(std::vector<uint64_t> sizes)
    : sizes_(std::move(sizes)), handed_(sizes_.size(), false) {}

bool VolumeHandover::SizeOf(unsigned number, uint64_t& size) const {
  if (number == 0 || number > sizes_.size()) return false;
  size = sizes_[number - 1];
  return true;
}

bool VolumeHandover::WaitFor(unsigned number) {
  if (number == 0 || number > sizes_.size()) return false;
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait(lock, [&] { return handed_[number - 1] || ended_ || abandoned_.load(); });
  return handed_[number - 1] && !abandoned_.load();
}

bool VolumeHandover::Arrived(unsigned number) const {
  if (number == 0 || number > sizes_.size()) return false;
  std::lock_guard<std::mutex> lock(mutex_);
  return handed_[number - 1] && !abandoned_.load();
}

void VolumeHandover::Abandon() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    abandoned_.store(true);
  }
  changed_.notify_all();
}

size_t VolumeHandover::VolumeAt(size_t position) {
  if (position >= sizes_.size()) return kNoVolume;
  if (position == 0) return 0;
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait(lock, [&] { return firstSettled_ || ended_ || abandoned_.load(); });
  if (abandoned_.load() || position >= order_.size()) return kNoVolume;
  return order_[position];
}

void VolumeHandover::FirstSettled(std::string_view startHeader, bool obtained) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    firstSettled_ = true;
    if (obtained) order_ = VolumeFetchOrder(startHeader, sizes_);
    placeOf_.assign(sizes_.size(), 0);
    for (size_t place = 0; place < order_.size(); ++place) placeOf_[order_[place]] = place;
  }
  changed_.notify_all();
}

void VolumeHandover::HandOver(size_t index) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (index < handed_.size()) handed_[index] = true;
  }
  changed_.notify_all();
}

void VolumeHandover::BeginTransfer(size_t index) {
  std::unique_lock<std::mutex> lock(mutex_);
  const size_t place = PlaceLocked(index);
  claims_.insert(place);
  changed_.wait(lock, [&] {
    if (ended_ || abandoned_.load()) return true;
    const bool begun = index == 0 || index >= placeOf_.size() || place <= turn_;
    return begun && !transferring_ && *claims_.begin() == place;
  });
  transferring_ = true;
  turn_ = std::max(turn_, place + 1);
  lock.unlock();
  changed_.notify_all();
}

void VolumeHandover::EndTransfer(size_t index, bool again) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    transferring_ = false;
    if (!again) claims_.erase(PlaceLocked(index));
  }
  changed_.notify_all();
}

void VolumeHandover::TransferOver(size_t index) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    claims_.erase(PlaceLocked(index));
  }
  changed_.notify_all();
}

void VolumeHandover::TurnPassed(size_t index) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const size_t place = index < placeOf_.size() ? placeOf_[index] : 0;
    turn_ = std::max(turn_, place + 1);
  }
  changed_.notify_all();
}

void VolumeHandover::FetchEnded() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ended_ = true;
  }
  changed_.notify_all();
}

}  // namespace zir
