// Adapters between the engine's caller-cleans callbacks and the program's
// callee-cleans (stdcall) handlers.
//
// The engine removes a callback's arguments itself after the call; a stdcall
// handler removes them too. A thunk is a few bytes of machine code that takes
// the engine's call, re-pushes its N 32-bit arguments, calls the handler
// (which pops the copies) and returns with the engine's own arguments still
// in place. eax and edx (64-bit script values) pass through unchanged.
//
// Layout for handler T and N arguments (12 + 6*N bytes):
//   55                 push ebp
//   8B EC              mov ebp, esp
//   B8 <T>             mov eax, T
//   FF B5 <D(i)>       push dword [ebp + D(i)], D(i) = 4*(N-i+1) + 4, i = 1..N
//   FF D0              call eax
//   5D                 pop ebp
//   C3                 ret
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace zir {

// Size in bytes of the thunk for `argumentCount` arguments.
constexpr size_t ThunkSize(int argumentCount) { return 12 + 6 * static_cast<size_t>(argumentCount); }

// The thunk's machine code for `handler` and `argumentCount`, as bytes.
std::vector<uint8_t> ThunkCode(uint32_t handler, int argumentCount);

// Makes the thunk in its own block of executable memory; null when the
// memory cannot be had or argumentCount is negative. The block is writable
// only while the code is written, then execute-read.
void* MakeThunk(const void* handler, int argumentCount);
// Releases a block made by MakeThunk; null is allowed.
void FreeThunk(void* thunk);

// Owner of one thunk.
class CallbackThunk {
 public:
  CallbackThunk(const void* handler, int argumentCount)
      : entry_(MakeThunk(handler, argumentCount)), argumentCount_(argumentCount) {}
  ~CallbackThunk() { FreeThunk(entry_); }
  CallbackThunk(const CallbackThunk&) = delete;
  CallbackThunk& operator=(const CallbackThunk&) = delete;

  bool valid() const { return entry_ != nullptr; }
  // The address the engine calls.
  void* entry() const { return entry_; }
  int argumentCount() const { return argumentCount_; }
  // The entry as a callback type of the engine interface.
  template <typename Callback>
  Callback as() const { return reinterpret_cast<Callback>(entry_); }

 private:
  void* entry_;
  int argumentCount_;
};

using CallbackThunkPtr = std::unique_ptr<CallbackThunk>;

}  // namespace zir
