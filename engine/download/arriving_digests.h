// The digests of a ".part" computed while it arrives: each time more of the
// file is whole from its start, the new bytes are read back from the file
// (still in the system's cache) and hashed, so the check of the whole file
// hashes only what came last instead of reading the file again.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "result.h"
#include "signature.h"

namespace zir {

class ArrivingDigests {
 public:
  ArrivingDigests() { Reset(); }
  // Bytes [0, hashed()) of the file are in the digests.
  int64_t hashed() const { return static_cast<int64_t>(running_->size()); }
  // Starts over (the file was cut below what was hashed, or a transfer may
  // rewrite it from its start).
  void Reset() { running_ = std::make_unique<RunningDigests>(); }
  // Hashes [hashed(), upTo) of the file at `path`, read through a handle of
  // its own that others may write beside (the transfers writing later
  // pieces) and rename (the check). On failure the digests start over.
  Result Advance(const std::string& path, int64_t upTo);
  // The same through the caller's handle (with read access).
  Result AdvanceThrough(void* file, int64_t upTo, const std::string& path);
  // The digests of [0, hashed()); the object starts over.
  FileDigests Finish();

 private:
  std::unique_ptr<RunningDigests> running_;
};

}  // namespace zir
