// RAII owners for Win32 handles and COM pointers, so an early return never
// leaks a HANDLE, HKEY, HMODULE, GDI object, COM reference or memory block.
#pragma once
#ifdef _WIN32

#include <windows.h>
#include <objbase.h>
#include <unknwn.h>

#include <utility>

namespace zir {

// Owns one value of T and closes it exactly once. Traits supplies the empty value, the test for a
// real one and the matching close call, so types that share HANDLE can still close differently.
// Copying is deleted, because two owners would close the same handle twice.
template <typename T, typename Traits>
class UniqueResource {
 public:
  UniqueResource() = default;
  explicit UniqueResource(T value) : value_(value) {}
  ~UniqueResource() { reset(); }
  UniqueResource(const UniqueResource&) = delete;
  UniqueResource& operator=(const UniqueResource&) = delete;
  UniqueResource(UniqueResource&& other) noexcept : value_(other.release()) {}
  UniqueResource& operator=(UniqueResource&& other) noexcept {
    // The other owner is emptied before this one closes its old value, so the handle never has two
    // owners.
    if (this != &other) reset(other.release());
    return *this;
  }
  T get() const { return value_; }
  bool valid() const { return Traits::Valid(value_); }
  explicit operator bool() const { return valid(); }
  // Hands the value over without closing it; from here the caller must close it.
  T release() { T v = value_; value_ = Traits::Empty(); return v; }
  // Closes the old value first, so the value passed in must not be the one already held.
  void reset(T value = Traits::Empty()) {
    if (Traits::Valid(value_)) Traits::Close(value_);
    value_ = value;
  }
  // For out-parameters: closes what is held and hands out the slot.
  T* put() { reset(); return &value_; }

 private:
  T value_ = Traits::Empty();
};

struct KernelHandleTraits {  // CreateFile and snapshots: INVALID_HANDLE_VALUE is empty
  static HANDLE Empty() { return INVALID_HANDLE_VALUE; }
  // Null counts as empty too, because several kernel calls report failure with null instead of
  // INVALID_HANDLE_VALUE.
  static bool Valid(HANDLE h) { return h != INVALID_HANDLE_VALUE && h != nullptr; }
  static void Close(HANDLE h) { CloseHandle(h); }
};
struct RegKeyTraits {
  static HKEY Empty() { return nullptr; }
  static bool Valid(HKEY h) { return h != nullptr; }
  static void Close(HKEY h) { RegCloseKey(h); }
};
struct ModuleTraits {
  static HMODULE Empty() { return nullptr; }
  static bool Valid(HMODULE h) { return h != nullptr; }
  // FreeLibrary gives back one load reference, so the owner should hold a module from LoadLibrary,
  // not one from GetModuleHandle.
  static void Close(HMODULE h) { FreeLibrary(h); }
};
struct GdiTraits {
  static HGDIOBJ Empty() { return nullptr; }
  static bool Valid(HGDIOBJ h) { return h != nullptr; }
  // DeleteObject fails while the object is selected into a device context; select it out before
  // the owner ends.
  static void Close(HGDIOBJ h) { DeleteObject(h); }
};
struct DcTraits {
  static HDC Empty() { return nullptr; }
  static bool Valid(HDC h) { return h != nullptr; }
  // DeleteDC fits created contexts; one from GetDC needs ReleaseDC instead.
  static void Close(HDC h) { DeleteDC(h); }
};
struct FindTraits {
  static HANDLE Empty() { return INVALID_HANDLE_VALUE; }
  static bool Valid(HANDLE h) { return h != INVALID_HANDLE_VALUE && h != nullptr; }
  // Search handles need FindClose, not CloseHandle, hence traits apart from KernelHandleTraits.
  static void Close(HANDLE h) { FindClose(h); }
};
struct VirtualMemTraits {
  static void* Empty() { return nullptr; }
  static bool Valid(void* p) { return p != nullptr; }
  // MEM_RELEASE demands size 0 and the base address that VirtualAlloc returned.
  static void Close(void* p) { VirtualFree(p, 0, MEM_RELEASE); }
};

struct LocalMemTraits {  // blocks the security calls hand out (LocalFree)
  static void* Empty() { return nullptr; }
  static bool Valid(void* p) { return p != nullptr; }
  static void Close(void* p) { LocalFree(p); }
};

using UniqueHandle = UniqueResource<HANDLE, KernelHandleTraits>;
using UniqueRegKey = UniqueResource<HKEY, RegKeyTraits>;
using UniqueModule = UniqueResource<HMODULE, ModuleTraits>;
using UniqueGdiObject = UniqueResource<HGDIOBJ, GdiTraits>;
using UniqueDc = UniqueResource<HDC, DcTraits>;
using UniqueFind = UniqueResource<HANDLE, FindTraits>;
using UniqueVirtualMem = UniqueResource<void*, VirtualMemTraits>;
using UniqueLocalMem = UniqueResource<void*, LocalMemTraits>;

// Owner of one COM reference.
template <typename T>
class ComPtr {
 public:
  // No constructor takes a raw pointer: a reference comes in through put() or from another ComPtr.
  ComPtr() = default;
  ~ComPtr() { reset(); }
  ComPtr(const ComPtr& o) : p_(o.p_) { if (p_) p_->AddRef(); }
  ComPtr& operator=(const ComPtr& o) {
    // Counting up before the release keeps the object alive when both sides hold the same pointer,
    // self-assignment included.
    if (o.p_) o.p_->AddRef();
    reset();
    p_ = o.p_;
    return *this;
  }
  ComPtr(ComPtr&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  ComPtr& operator=(ComPtr&& o) noexcept {
    if (this != &o) { reset(); p_ = std::exchange(o.p_, nullptr); }
    return *this;
  }
  T* get() const { return p_; }
  T* operator->() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }
  // COM calls fill an out-parameter with a reference already counted, so no AddRef follows.
  T** put() { reset(); return &p_; }
  void** put_void() { return reinterpret_cast<void**>(put()); }
  void reset() { if (p_) { p_->Release(); p_ = nullptr; } }

 private:
  T* p_ = nullptr;
};

// CoInitializeEx / CoUninitialize for the scope, when the first succeeded.
class ComScope {
 public:
  explicit ComScope(DWORD model = COINIT_APARTMENTTHREADED) : hr_(CoInitializeEx(nullptr, model)) {}
  // S_FALSE, COM already initialized on this thread, also counts as success and needs its own
  // CoUninitialize. Declare the scope before any ComPtr that relies on it, so that those release
  // first.
  ~ComScope() { if (SUCCEEDED(hr_)) CoUninitialize(); }
  ComScope(const ComScope&) = delete;
  ComScope& operator=(const ComScope&) = delete;
  // RPC_E_CHANGED_MODE means the thread already runs COM in the other model: usable, but nothing
  // to undo here.
  bool ok() const { return SUCCEEDED(hr_) || hr_ == RPC_E_CHANGED_MODE; }
 private:
  HRESULT hr_;
};

}  // namespace zir

#endif  // _WIN32
