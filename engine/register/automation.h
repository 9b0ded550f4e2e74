// Late-bound COM automation (IDispatch by member name), for the system's
// scripting objects: WScript.Shell, Scripting.FileSystemObject and WMI's
// SWbemLocator. Every call answers an HRESULT or an empty owner; nothing throws.
#pragma once

#include <windows.h>
#include <oleauto.h>

#include <string>
#include <vector>

#include "handles.h"

namespace zir {

// Owns one VARIANT (VariantClear on destruction).
class AutoVariant {
 public:
  AutoVariant() { VariantInit(&value_); }
  ~AutoVariant() { VariantClear(&value_); }
  AutoVariant(const AutoVariant&) = delete;
  AutoVariant& operator=(const AutoVariant&) = delete;
  VARIANT* get() { return &value_; }
  const VARIANT& operator*() const { return value_; }
  // A local text (system code page) as a VT_BSTR.
  static void SetText(VARIANT* v, const std::string& local);

 private:
  VARIANT value_;
};

// CoCreateInstance of a ProgID, asking for IDispatch.
ComPtr<IDispatch> CreateAutomationObject(const wchar_t* progId);

// Calls a method or reads a property; `args` in call order, given as local
// texts (each becomes a BSTR). `result` may be null.
HRESULT InvokeMember(IDispatch* object, const wchar_t* name, WORD kind,
                     const std::vector<std::string>& args, VARIANT* result);
// Sets a property to a text or an integer.
HRESULT PutTextProperty(IDispatch* object, const wchar_t* name, const std::string& value);
HRESULT PutIntegerProperty(IDispatch* object, const wchar_t* name, int value);

// A VT_DISPATCH result taken over into an owner (empty for any other type).
ComPtr<IDispatch> TakeDispatch(VARIANT* v);
// A VT_BSTR result as local text (empty for any other type).
std::string TextOf(const VARIANT& v);

}  // namespace zir
