// The parse heap.
#include "json_heap.h"

#include <cstdlib>
#include <new>

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/mman.h>
#endif

namespace zir {

constexpr int64_t kOpenBias = int64_t{1} << 48;  // keeps an open heap alive whatever is freed
// The unit of alignment: the heap of a block sits at the start of its unit.
// 64 KB is also Windows' allocation granularity, so VirtualAlloc hands out
// aligned chunks as they are.
constexpr size_t kUnitBytes = 64 * 1024;
constexpr size_t kUnitHeader = 32;
// Chunks grow from 256 KB to 4 MB: a page message stays small, a package
// list takes few chunks. Pages nobody touched cost no memory.
constexpr size_t kFirstChunk = 256 * 1024;
constexpr size_t kLargestChunk = 4 * 1024 * 1024;
// Larger blocks (the member order of a big object) come from the process
// heap: a unit would waste too much of itself on them.
constexpr size_t kLargestBlock = 4096;
constexpr size_t kAlignment = 8;

struct JsonHeap::Unit {
  JsonHeap* owner;
  Unit* nextChunk;    // first unit of a chunk only
  size_t chunkBytes;  // first unit of a chunk only
};

static void* MapChunk(size_t bytes);
static void UnmapChunk(void* chunk, size_t bytes);
static void PrefaultUnit(void* unit);

static std::atomic<bool> g_enabled{true};

void JsonHeap::SetEnabled(bool enabled) { g_enabled.store(enabled, std::memory_order_relaxed); }

JsonHeap* JsonHeap::Open() {
  if (!g_enabled.load(std::memory_order_relaxed)) return nullptr;
  void* memory = std::malloc(sizeof(JsonHeap));
  if (!memory) return nullptr;
  auto* heap = new (memory) JsonHeap();
  heap->live_.store(kOpenBias + 1, std::memory_order_relaxed);
  heap->nextChunk_ = kFirstChunk;
  return heap;
}

void JsonHeap::Seal() {
  open_ = false;
  // Turn the bias into the count of blocks made, and drop the hold.
  const int64_t adjust = made_ - kOpenBias - 1;
  if (live_.fetch_add(adjust, std::memory_order_acq_rel) + adjust == 0) Destroy();
}

void* JsonHeap::Allocate(JsonHeap* heap, size_t bytes, bool* fromHeap) {
  if (heap && heap->open_ && bytes <= kLargestBlock) {
    void* block = heap->Take(bytes);
    if (block) {
      ++heap->made_;
      *fromHeap = true;
      return block;
    }
  }
  *fromHeap = false;
  return std::malloc(bytes);
}

void JsonHeap::Free(void* block, bool fromHeap) {
  if (!block) return;
  if (!fromHeap) {
    std::free(block);
    return;
  }
  JsonHeap* owner = OwnerOf(block);
  if (owner->live_.fetch_sub(1, std::memory_order_acq_rel) == 1) owner->Destroy();
}

JsonHeap* JsonHeap::OwnerOf(const void* block) {
  const uintptr_t unit = reinterpret_cast<uintptr_t>(block) & ~static_cast<uintptr_t>(kUnitBytes - 1);
  return reinterpret_cast<const Unit*>(unit)->owner;
}

void* JsonHeap::Take(size_t bytes) {
  bytes = (bytes + kAlignment - 1) & ~(kAlignment - 1);
  if (static_cast<size_t>(limit_ - cursor_) < bytes && !NextUnit()) return nullptr;
  void* block = cursor_;
  cursor_ += bytes;
  return block;
}

// The next unit of the current chunk, or the first of a new chunk.
bool JsonHeap::NextUnit() {
  static_assert(sizeof(Unit) <= kUnitHeader, "unit header");
  Unit* unit = nullptr;
  if (limit_ && limit_ < chunkLimit_) {
    unit = reinterpret_cast<Unit*>(limit_);
  } else {
    void* chunk = MapChunk(nextChunk_);
    if (!chunk) return false;
    unit = static_cast<Unit*>(chunk);
    unit->nextChunk = chunks_;
    unit->chunkBytes = nextChunk_;
    chunks_ = unit;
    chunkLimit_ = static_cast<char*>(chunk) + nextChunk_;
    if (nextChunk_ < kLargestChunk) nextChunk_ *= 2;
  }
  PrefaultUnit(unit);
  unit->owner = this;
  cursor_ = reinterpret_cast<char*>(unit) + kUnitHeader;
  limit_ = reinterpret_cast<char*>(unit) + kUnitBytes;
  return true;
}

void JsonHeap::Destroy() {
  for (Unit* chunk = chunks_; chunk;) {
    Unit* next = chunk->nextChunk;
    UnmapChunk(chunk, chunk->chunkBytes);
    chunk = next;
  }
  this->~JsonHeap();
  std::free(this);
}

#ifdef _WIN32
static void* MapChunk(size_t bytes) {
  void* chunk = VirtualAlloc(nullptr, bytes, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
  if (chunk && (reinterpret_cast<uintptr_t>(chunk) & (kUnitBytes - 1)) != 0) {
    // Not on the granularity after all: no parse heap, the process heap serves.
    VirtualFree(chunk, 0, MEM_RELEASE);
    return nullptr;
  }
  return chunk;
}

static void UnmapChunk(void* chunk, size_t) { VirtualFree(chunk, 0, MEM_RELEASE); }

static void PrefaultUnit(void*) {}
#else
// Maps one unit more than asked and gives back what lies before the first
// aligned address and after the chunk.
static void* MapChunk(size_t bytes) {
  const size_t span = bytes + kUnitBytes;
  void* raw = mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) return nullptr;
  const uintptr_t base = reinterpret_cast<uintptr_t>(raw);
  const uintptr_t start = (base + kUnitBytes - 1) & ~static_cast<uintptr_t>(kUnitBytes - 1);
  const size_t head = start - base;
  if (head) munmap(raw, head);
  const size_t tail = span - head - bytes;
  if (tail) munmap(reinterpret_cast<void*>(start + bytes), tail);
  return reinterpret_cast<void*>(start);
}

static void UnmapChunk(void* chunk, size_t bytes) { munmap(chunk, bytes); }

// A unit is about to be filled: its pages are mapped in one call instead of
// one fault per page. Where the kernel cannot, the faults come as before.
static void PrefaultUnit(void* unit) {
#ifdef MADV_POPULATE_WRITE
  madvise(unit, kUnitBytes, MADV_POPULATE_WRITE);
#else
  (void)unit;
#endif
}
#endif

}  // namespace zir
