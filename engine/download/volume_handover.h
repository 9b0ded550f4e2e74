// The package's volumes passed from their download to the extraction that
// runs beside it: the order they are fetched in (volume_order.h), each
// volume handed over once it is verified and held, and the end of either
// side.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <set>
#include <string_view>
#include <vector>

#include "engine/extract/archive_extract.h"
#include "formats/volume_order.h"

namespace zir {

class VolumeHandover : public VolumeSource {
 public:
  // No volume at this place in the order: the fetch is to end.
  static constexpr size_t kNoVolume = SIZE_MAX;

  explicit VolumeHandover(std::vector<uint64_t> sizes);

  // The extraction's side (any thread).
  bool SizeOf(unsigned number, uint64_t& size) const override;
  bool WaitFor(unsigned number) override;
  bool Arrived(unsigned number) const override;
  // The extraction is over, complete or not: no further volume is needed,
  // and the transfers under way may stop.
  void Abandon();
  const std::atomic<bool>& abandoned() const { return abandoned_; }

  // The fetch's side (its workers).
  // The volume (0-based) at `position` of the fetch order. Every position
  // after the first waits until volume 1 has settled (FirstSettled); then
  // kNoVolume when it failed, the extraction was abandoned, or the order
  // has no such place.
  size_t VolumeAt(size_t position);
  // Volume 1 has settled: `obtained` (verified and held, `startHeader` its
  // first bytes), or failed.
  void FirstSettled(std::string_view startHeader, bool obtained);
  // Volume `index` (0-based) is verified and held: the extraction may read it.
  void HandOver(size_t index);
  // One transfer at a time, in the fetch order: a transfer of volume
  // `index` waits until every volume before it in the order has begun its
  // own (or needed none: TurnPassed once its fetch is over), no other
  // transfer runs, and no volume earlier in the order waits for its turn.
  // So a volume asked again (EndTransfer with `again`) goes ahead of later
  // ones: the extraction needs it first.
  void BeginTransfer(size_t index);
  // `again`: the volume asks again at once and keeps its claim to the next
  // turn; otherwise the claim goes until its next BeginTransfer.
  void EndTransfer(size_t index, bool again);
  // The volume's fetch is over: whatever claim it held goes.
  void TransferOver(size_t index);
  void TurnPassed(size_t index);
  // The fetch is over: a volume not handed over now never will be.
  void FetchEnded();

 private:
  size_t PlaceLocked(size_t index) const { return index < placeOf_.size() ? placeOf_[index] : index; }

  const std::vector<uint64_t> sizes_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<bool> handed_;
  std::vector<size_t> order_;  // empty until volume 1 settled (and when it failed)
  std::vector<size_t> placeOf_;  // each volume's place in order_
  size_t turn_ = 0;              // the first place whose transfer has not begun
  std::set<size_t> claims_;      // places of the volumes waiting for (or keeping) the next turn
  bool transferring_ = false;
  bool firstSettled_ = false;
  bool ended_ = false;
  std::atomic<bool> abandoned_{false};
};

}  // namespace zir
