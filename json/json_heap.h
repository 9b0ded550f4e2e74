// A private heap for the blocks one parse makes (nodes, names, texts,
// tables): bump allocation from large chunks, freed as a whole once the last
// block made from it is gone. A package list of a hundred thousand members
// is millions of small blocks; taking them from one growing chunk instead of
// the process heap keeps parsing fast and the blocks close together.
//
// A block does not carry its heap: chunks are made of aligned 64 KB units,
// each starting with a link to its heap, so the heap of any block is found
// from the block's address. Owners only keep one flag: "from a parse heap".
//
// Only the parse that opened the heap allocates from it (on its own thread);
// once sealed, allocation requests fall back to the process heap, so later
// changes to the tree never grow it. Blocks may be freed on any thread:
// freeing only counts down. Internal to the library.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace zir {

class JsonHeap {
 public:
  // An open heap with the opener's hold; nullptr when out of memory or when
  // parse heaps are switched off (every block then comes from the process heap).
  static JsonHeap* Open();
  // Test hook: the fuzzer switches parse heaps off for some inputs so the
  // address sanitizer sees every block on its own.
  static void SetEnabled(bool enabled);

  // Ends allocation from this heap and gives up the opener's hold: the heap
  // goes away as soon as (or if already) none of its blocks is alive.
  void Seal();

  // `bytes` from this heap while it is open (large blocks always come from
  // the process heap); `*fromHeap` tells which.
  static void* Allocate(JsonHeap* heap, size_t bytes, bool* fromHeap);
  // Frees a block made by Allocate; `fromHeap` is what Allocate reported.
  static void Free(void* block, bool fromHeap);
  // The heap a block of a parse heap came from.
  static JsonHeap* OwnerOf(const void* block);

  // Lets one more owner free a block of this open heap: the parse hands the
  // same read-only name to many members (every entry of a manifest has an
  // "md5"). False once sealed.
  bool ShareBlock() {
    if (!open_) return false;
    ++made_;
    return true;
  }

 private:
  struct Unit;
  JsonHeap() = default;
  void* Take(size_t bytes);
  bool NextUnit();
  void Destroy();

  // Blocks alive plus the opener's hold. While open, allocations are counted
  // in `made_` instead and a bias keeps this from reaching zero early.
  std::atomic<int64_t> live_{0};
  int64_t made_ = 0;
  bool open_ = true;
  Unit* chunks_ = nullptr;  // first unit of every chunk, newest first
  char* cursor_ = nullptr;
  char* limit_ = nullptr;       // end of the current unit
  char* chunkLimit_ = nullptr;  // end of the current chunk
  size_t nextChunk_ = 0;
};

}  // namespace zir
