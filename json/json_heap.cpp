// The parse heap.
#include "json_heap.h"

#include <cstdlib>
#include <new>

namespace zir {

constexpr int64_t kOpenBias = int64_t{1} << 48;   // keeps an open heap alive whatever is freed
// Chunks stay below the C runtime's threshold for mapping blocks of their
// own, so they come from (and go back to) its heap: a chunk mapped fresh
// for every parse costs a page fault per 4 KB touched.
constexpr size_t kFirstChunk = 64 * 1024;
constexpr size_t kLargestChunk = 64 * 1024;
constexpr size_t kAlignment = 8;

struct JsonHeap::Chunk {
  Chunk* next;
};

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

void* JsonHeap::Allocate(JsonHeap* heap, size_t bytes, JsonHeap** from) {
  if (heap && heap->open_) {
    void* block = heap->Take(bytes);
    if (block) {
      ++heap->made_;
      *from = heap;
      return block;
    }
  }
  *from = nullptr;
  return std::malloc(bytes);
}

void JsonHeap::Free(JsonHeap* from, void* block) {
  if (!block) return;
  if (!from) {
    std::free(block);
    return;
  }
  if (from->live_.fetch_sub(1, std::memory_order_acq_rel) == 1) from->Destroy();
}

void* JsonHeap::Take(size_t bytes) {
  bytes = (bytes + kAlignment - 1) & ~(kAlignment - 1);
  if (static_cast<size_t>(limit_ - cursor_) < bytes) {
    size_t size = nextChunk_;
    if (size < bytes + sizeof(Chunk) + kAlignment) size = bytes + sizeof(Chunk) + kAlignment;
    auto* chunk = static_cast<Chunk*>(std::malloc(size));
    if (!chunk) return nullptr;
    chunk->next = chunks_;
    chunks_ = chunk;
    cursor_ = reinterpret_cast<char*>(chunk) + ((sizeof(Chunk) + kAlignment - 1) & ~(kAlignment - 1));
    limit_ = reinterpret_cast<char*>(chunk) + size;
    if (nextChunk_ < kLargestChunk) nextChunk_ *= 2;
  }
  void* block = cursor_;
  cursor_ += bytes;
  return block;
}

void JsonHeap::Destroy() {
  for (Chunk* chunk = chunks_; chunk;) {
    Chunk* next = chunk->next;
    std::free(chunk);
    chunk = next;
  }
  this->~JsonHeap();
  std::free(this);
}

}  // namespace zir
