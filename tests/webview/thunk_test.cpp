// Callback thunks: their machine code byte for byte, and calls through them
// made the way the engine makes them (caller-cleans, arguments pushed right
// to left) into callee-cleans handlers.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstdint>
#include <vector>

#include "callback_thunk.h"

using zir::CallbackThunk;
using zir::FreeThunk;
using zir::MakeThunk;
using zir::ThunkCode;

// Calls `fn` caller-cleans with (a, b) exactly as a cdecl caller does,
// with ebx and edi holding known values across the call. Stores edx:eax in
// *result and answers how far esp moved (0 = the stack is as the caller
// left it), or 0x7fffffff when ebx or edi came back changed.
extern "C" int ZirCallCdecl2(const void* fn, uint32_t a, uint32_t b, uint64_t* result);
asm(R"(
  .text
  .globl _ZirCallCdecl2
_ZirCallCdecl2:
  push %ebp
  push %ebx
  push %esi
  push %edi
  mov %esp, %esi
  mov $0x13572468, %ebx
  mov $0x24681357, %edi
  pushl 28(%esi)
  pushl 24(%esi)
  call *20(%esi)
  add $8, %esp
  mov 32(%esi), %ecx
  mov %eax, (%ecx)
  mov %edx, 4(%ecx)
  mov %esp, %eax
  sub %esi, %eax
  cmp $0x13572468, %ebx
  jne 1f
  cmp $0x24681357, %edi
  je 2f
1:
  mov $0x7fffffff, %eax
2:
  mov %esi, %esp
  pop %edi
  pop %esi
  pop %ebx
  pop %ebp
  ret
)");

static std::vector<uint8_t> ThunkBytes(const void* thunk, int n) {
  auto* p = static_cast<const uint8_t*>(thunk);
  return std::vector<uint8_t>(p, p + zir::ThunkSize(n));
}

TEST(CallbackThunkCode, MatchesTheLayoutForZeroAndTwoArguments) {
  const void* handler = reinterpret_cast<const void*>(uintptr_t{0x12345678});
  struct Case {
    int n;
    std::vector<uint8_t> bytes;
  };
  const Case cases[] = {
      {0, {0x55, 0x8B, 0xEC, 0xB8, 0x78, 0x56, 0x34, 0x12, 0xFF, 0xD0, 0x5D, 0xC3}},
      {2, {0x55, 0x8B, 0xEC, 0xB8, 0x78, 0x56, 0x34, 0x12, 0xFF, 0xB5, 0x0C, 0x00,
           0x00, 0x00, 0xFF, 0xB5, 0x08, 0x00, 0x00, 0x00, 0xFF, 0xD0, 0x5D, 0xC3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.n);
    EXPECT_EQ(ThunkCode(0x12345678, c.n), c.bytes);
    void* thunk = MakeThunk(handler, c.n);
    ASSERT_NE(thunk, nullptr);
    EXPECT_EQ(ThunkBytes(thunk, c.n), c.bytes);
    FreeThunk(thunk);
  }
}

TEST(CallbackThunkCode, PushesTheLastArgumentFirstForSevenArguments) {
  std::vector<uint8_t> code = ThunkCode(0xCAFEBABE, 7);
  ASSERT_EQ(code.size(), 12u + 6 * 7);
  for (int i = 1; i <= 7; ++i) {
    size_t at = 8 + 6 * (i - 1);
    EXPECT_EQ(code[at], 0xFF);
    EXPECT_EQ(code[at + 1], 0xB5);
    EXPECT_EQ(code[at + 2], 4 * (7 - i + 1) + 4) << "push " << i;
    EXPECT_EQ(code[at + 3], 0);
  }
  EXPECT_TRUE(ThunkCode(1, -1).empty());
}

TEST(CallbackThunkMemory, IsExecutableNotWritableAndReleasedWhole) {
  void* thunk = MakeThunk(reinterpret_cast<const void*>(uintptr_t{1}), 3);
  ASSERT_NE(thunk, nullptr);
  MEMORY_BASIC_INFORMATION info = {};
  ASSERT_NE(VirtualQuery(thunk, &info, sizeof(info)), 0u);
  EXPECT_EQ(info.State, static_cast<DWORD>(MEM_COMMIT));
  EXPECT_EQ(info.Protect, static_cast<DWORD>(PAGE_EXECUTE_READ));
  FreeThunk(thunk);
  ASSERT_NE(VirtualQuery(thunk, &info, sizeof(info)), 0u);
  EXPECT_EQ(info.State, static_cast<DWORD>(MEM_FREE));
  EXPECT_EQ(MakeThunk(nullptr, -1), nullptr);
}

// A handler of the program: callee-cleans, may clobber what stdcall allows.
static uint32_t g_seenA, g_seenB;
static uint64_t __stdcall TwoArgumentHandler(uint32_t a, uint32_t b) {
  g_seenA = a;
  g_seenB = b;
  // A 64-bit script value: edx and eax both carry meaning.
  return (uint64_t{0xFEDCBA98} << 32) | (a ^ b);
}

TEST(CallbackThunkCall, ReachesAStdcallHandlerTheWayTheEngineCalls) {
  CallbackThunk thunk(reinterpret_cast<const void*>(&TwoArgumentHandler), 2);
  ASSERT_TRUE(thunk.valid());
  for (uint32_t round = 0; round < 3; ++round) {
    uint64_t result = 0;
    int drift = ZirCallCdecl2(thunk.entry(), 0x1111 + round, 0x2222, &result);
    EXPECT_EQ(drift, 0) << "the engine's stack must be as it left it, registers preserved";
    EXPECT_EQ(g_seenA, 0x1111 + round);
    EXPECT_EQ(g_seenB, 0x2222u);
    EXPECT_EQ(result, (uint64_t{0xFEDCBA98} << 32) | ((0x1111 + round) ^ 0x2222));
  }
}

// Seven arguments in the engine's order, as the paint-updated event sends.
static int g_seven[7];
static void __stdcall SevenArgumentHandler(int a, int b, int c, int d, int e, int f, int g) {
  int v[7] = {a, b, c, d, e, f, g};
  for (int i = 0; i < 7; ++i) g_seven[i] = v[i];
}

TEST(CallbackThunkCall, PassesSevenArgumentsInOrderThroughACdeclPointer) {
  CallbackThunk thunk(reinterpret_cast<const void*>(&SevenArgumentHandler), 7);
  ASSERT_TRUE(thunk.valid());
  using Cdecl7 = void(__cdecl*)(int, int, int, int, int, int, int);
  for (int round = 0; round < 100; ++round)
    thunk.as<Cdecl7>()(round, 2, 3, 4, -5, 6, 0x7FFFFFFF);
  const int expected[7] = {99, 2, 3, 4, -5, 6, 0x7FFFFFFF};
  for (int i = 0; i < 7; ++i) EXPECT_EQ(g_seven[i], expected[i]) << i;
}
