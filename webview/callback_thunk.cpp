#include "callback_thunk.h"

#include <windows.h>

#include <cstring>

namespace zir {

static void PutLittleEndian32(std::vector<uint8_t>& code, uint32_t value);

std::vector<uint8_t> ThunkCode(uint32_t handler, int argumentCount) {
  std::vector<uint8_t> code;
  if (argumentCount < 0) return code;
  code.reserve(ThunkSize(argumentCount));
  code.insert(code.end(), {0x55, 0x8B, 0xEC, 0xB8});  // push ebp; mov ebp, esp; mov eax, T
  PutLittleEndian32(code, handler);
  // The engine's last argument first, so the handler sees them in order.
  for (int i = 1; i <= argumentCount; ++i) {
    code.insert(code.end(), {0xFF, 0xB5});  // push dword [ebp + D(i)]
    PutLittleEndian32(code, static_cast<uint32_t>(4 * (argumentCount - i + 1) + 4));
  }
  code.insert(code.end(), {0xFF, 0xD0, 0x5D, 0xC3});  // call eax; pop ebp; ret
  return code;
}

void* MakeThunk(const void* handler, int argumentCount) {
  if (argumentCount < 0) return nullptr;
  std::vector<uint8_t> code =
      ThunkCode(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(handler)), argumentCount);
  void* block = VirtualAlloc(nullptr, code.size(), MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
  if (!block) return nullptr;
  std::memcpy(block, code.data(), code.size());
  // Never writable and executable at once: flip to execute-read once written.
  DWORD previous = 0;
  if (!VirtualProtect(block, code.size(), PAGE_EXECUTE_READ, &previous)) {
    VirtualFree(block, 0, MEM_RELEASE);
    return nullptr;
  }
  FlushInstructionCache(GetCurrentProcess(), block, code.size());
  return block;
}

void FreeThunk(void* thunk) {
  if (thunk) VirtualFree(thunk, 0, MEM_RELEASE);
}

static void PutLittleEndian32(std::vector<uint8_t>& code, uint32_t value) {
  for (int shift = 0; shift < 32; shift += 8) code.push_back(static_cast<uint8_t>(value >> shift));
}

}  // namespace zir
