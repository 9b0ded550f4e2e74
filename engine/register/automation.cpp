// IDispatch by member name: the one place the engine builds DISPPARAMS.
#include "engine/register/automation.h"

#include "text.h"

namespace zir {

static HRESULT InvokeWithVariants(IDispatch* object, const wchar_t* name, WORD kind,
                                  std::vector<VARIANT>& argsInOrder, VARIANT* result);

void AutoVariant::SetText(VARIANT* v, const std::string& local) {
  VariantClear(v);
  std::u16string w = LocalToWide(local, CP_ACP);
  v->vt = VT_BSTR;
  v->bstrVal = SysAllocStringLen(AsWide(w), static_cast<UINT>(w.size()));
}

ComPtr<IDispatch> CreateAutomationObject(const wchar_t* progId) {
  ComPtr<IDispatch> object;
  CLSID clsid;
  if (FAILED(CLSIDFromProgID(progId, &clsid))) return object;
  CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER | CLSCTX_LOCAL_SERVER, IID_IDispatch,
                   object.put_void());
  return object;
}

// IDispatch wants its arguments last-first; callers list them in call order.
static HRESULT InvokeWithVariants(IDispatch* object, const wchar_t* name, WORD kind,
                                  std::vector<VARIANT>& argsInOrder, VARIANT* result) {
  if (!object) return E_POINTER;
  DISPID id;
  LPOLESTR names[] = {const_cast<LPOLESTR>(name)};
  HRESULT hr = object->GetIDsOfNames(IID_NULL, names, 1, LOCALE_USER_DEFAULT, &id);
  if (FAILED(hr)) return hr;
  std::vector<VARIANT> reversed(argsInOrder.rbegin(), argsInOrder.rend());
  DISPPARAMS params{};
  params.cArgs = static_cast<UINT>(reversed.size());
  params.rgvarg = reversed.empty() ? nullptr : reversed.data();
  DISPID putId = DISPID_PROPERTYPUT;
  if (kind & DISPATCH_PROPERTYPUT) {
    params.cNamedArgs = 1;
    params.rgdispidNamedArgs = &putId;
  }
  return object->Invoke(id, IID_NULL, LOCALE_USER_DEFAULT, kind, &params, result, nullptr, nullptr);
}

HRESULT InvokeMember(IDispatch* object, const wchar_t* name, WORD kind,
                     const std::vector<std::string>& args, VARIANT* result) {
  std::vector<VARIANT> variants(args.size());
  for (size_t i = 0; i < args.size(); ++i) {
    VariantInit(&variants[i]);
    AutoVariant::SetText(&variants[i], args[i]);
  }
  HRESULT hr = InvokeWithVariants(object, name, kind, variants, result);
  for (VARIANT& v : variants) VariantClear(&v);
  return hr;
}

HRESULT PutTextProperty(IDispatch* object, const wchar_t* name, const std::string& value) {
  return InvokeMember(object, name, DISPATCH_PROPERTYPUT, {value}, nullptr);
}

HRESULT PutIntegerProperty(IDispatch* object, const wchar_t* name, int value) {
  std::vector<VARIANT> args(1);
  VariantInit(&args[0]);
  args[0].vt = VT_I4;
  args[0].lVal = value;
  return InvokeWithVariants(object, name, DISPATCH_PROPERTYPUT, args, nullptr);
}

ComPtr<IDispatch> TakeDispatch(VARIANT* v) {
  ComPtr<IDispatch> out;
  if (v->vt == VT_DISPATCH && v->pdispVal) {
    *out.put() = v->pdispVal;  // the reference moves into the owner
    v->vt = VT_EMPTY;
    v->pdispVal = nullptr;
  }
  return out;
}

std::string TextOf(const VARIANT& v) {
  if (v.vt != VT_BSTR || !v.bstrVal) return std::string();
  return WideToLocal(std::u16string_view(reinterpret_cast<const char16_t*>(v.bstrVal), SysStringLen(v.bstrVal)),
                     CP_ACP);
}

}  // namespace zir
