// Registration: the uninstall entry (registry), file versions and shortcuts
// (COM automation objects driven through IDispatch) and shell launches.
#include "registration.h"

#include <oleauto.h>
#include <shellapi.h>

#include <vector>

#include "blobs.h"
#include "handles.h"
#include "installer_state.h"
#include "process_utils.h"
#include "text.h"

namespace zir {

constexpr char kDisplayNameUtf8[] = "Velmora网吧管理平台";
constexpr char kPublisher[] = "Velmora";
constexpr char kServerProgramUtf8[] = "服务端\\KTCoreServer.exe";
constexpr char kServerVersionSourceUtf8[] = "服务端\\ktcoreserver.exe";
constexpr char kConsoleAppUtf8[] = "控制台\\KTCoreApp.exe";
constexpr char kConsoleProgramUtf8[] = "控制台\\KTCoreConsole.exe";
constexpr char kNoExtensionIcon[] = "SHELL32.dll,4";
constexpr char kUninstallArgument[] = "-un";

// Owns a BSTR made from a local text.
class Bstr {
 public:
  explicit Bstr(const std::string& local) {
    std::u16string w = LocalToWide(local, CP_ACP);
    value_ = SysAllocStringLen(AsWide(w), static_cast<UINT>(w.size()));
  }
  ~Bstr() { SysFreeString(value_); }
  Bstr(const Bstr&) = delete;
  Bstr& operator=(const Bstr&) = delete;
  BSTR get() const { return value_; }

 private:
  BSTR value_ = nullptr;
};

static ComPtr<IDispatch> CreateAutomationObject(const wchar_t* progId);
static HRESULT InvokeByName(IDispatch* object, const wchar_t* name, WORD kind,
                            std::vector<VARIANT>& argsInOrder, VARIANT* result);
static HRESULT PutText(IDispatch* object, const wchar_t* name, const std::string& value);
static HRESULT PutInteger(IDispatch* object, const wchar_t* name, int value);
static void SetUninstallValue(HKEY key, const char* name, const std::string& value);

static ComPtr<IDispatch> CreateAutomationObject(const wchar_t* progId) {
  ComPtr<IDispatch> object;
  CLSID clsid;
  if (FAILED(CLSIDFromProgID(progId, &clsid))) return object;
  CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER | CLSCTX_LOCAL_SERVER, IID_IDispatch,
                   object.put_void());
  return object;
}

// IDispatch wants its arguments last-first; callers list them in call order.
static HRESULT InvokeByName(IDispatch* object, const wchar_t* name, WORD kind,
                            std::vector<VARIANT>& argsInOrder, VARIANT* result) {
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

static HRESULT PutText(IDispatch* object, const wchar_t* name, const std::string& value) {
  Bstr text(value);
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_BSTR;
  v.bstrVal = text.get();
  std::vector<VARIANT> args{v};
  return InvokeByName(object, name, DISPATCH_PROPERTYPUT, args, nullptr);
}

static HRESULT PutInteger(IDispatch* object, const wchar_t* name, int value) {
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_I4;
  v.lVal = value;
  std::vector<VARIANT> args{v};
  return InvokeByName(object, name, DISPATCH_PROPERTYPUT, args, nullptr);
}

static void SetUninstallValue(HKEY key, const char* name, const std::string& value) {
  RegSetValueExA(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                 static_cast<DWORD>(value.size() + 1));
}

void WriteUninstallEntry() {
  const InstallerState& s = State();
  UniqueRegKey key;
  if (RegCreateKeyExA(HKEY_CURRENT_USER, kUninstallKeyPath, 0, nullptr, 0, KEY_WRITE, nullptr, key.put(),
                      nullptr) != ERROR_SUCCESS)
    return;
  const std::string installer = s.installFolder + s.installerFileName;
  const std::string values[] = {
      installer,
      Utf8ToLocal(kDisplayNameUtf8),
      s.installFolder,
      FileVersion(s.installFolder + Utf8ToLocal(kServerVersionSourceUtf8)),
      installer + " " + kUninstallArgument,
      kPublisher,
  };
  for (size_t i = 0; i < std::size(kUninstallValueNames); ++i)
    SetUninstallValue(key.get(), kUninstallValueNames[i], values[i]);
}

std::string FileVersion(const std::string& path) {
  if (path.empty()) return std::string();
  ComScope com;
  std::string version;
  {
    ComPtr<IDispatch> fso = CreateAutomationObject(L"Scripting.FileSystemObject");
    if (!fso) return version;
    Bstr file(path);
    VARIANT arg;
    VariantInit(&arg);
    arg.vt = VT_BSTR;
    arg.bstrVal = file.get();
    std::vector<VARIANT> args{arg};
    VARIANT result;
    VariantInit(&result);
    if (SUCCEEDED(InvokeByName(fso.get(), L"GetFileVersion", DISPATCH_METHOD, args, &result)) &&
        result.vt == VT_BSTR && result.bstrVal)
      version = WideToLocal(AsU16(result.bstrVal), CP_ACP);
    VariantClear(&result);
  }
  return version;
}

bool CreateShortcut(const std::string& linkPath, const std::string& targetPath,
                    const std::string& workingFolder, const std::string& arguments,
                    const std::string& iconLocation, int windowStyle,
                    const std::string& description, const std::string& hotkey) {
  ComScope com;
  ComPtr<IDispatch> shell = CreateAutomationObject(L"WScript.Shell");
  if (!shell) return false;

  ComPtr<IDispatch> link;
  {
    Bstr path(linkPath);
    VARIANT arg;
    VariantInit(&arg);
    arg.vt = VT_BSTR;
    arg.bstrVal = path.get();
    std::vector<VARIANT> args{arg};
    VARIANT result;
    VariantInit(&result);
    if (FAILED(InvokeByName(shell.get(), L"CreateShortcut", DISPATCH_METHOD, args, &result))) return false;
    if (result.vt == VT_DISPATCH && result.pdispVal) {
      *link.put() = result.pdispVal;  // the reference moves into the owner
    } else {
      VariantClear(&result);
    }
  }
  if (!link) return false;

  if (FAILED(PutText(link.get(), L"TargetPath", targetPath))) return false;
  PutText(link.get(), L"WorkingDirectory",
          !workingFolder.empty() ? workingFolder : StripTrailingBackslash(ParentFolder(targetPath)));
  std::string icon = iconLocation;
  if (icon.empty()) icon = FileExtension(targetPath).empty() ? std::string(kNoExtensionIcon) : targetPath + ",0";
  PutText(link.get(), L"IconLocation", icon);
  PutInteger(link.get(), L"WindowStyle", windowStyle);
  PutText(link.get(), L"Description", description);
  PutText(link.get(), L"Arguments", arguments);
  // Some shells refuse an empty hotkey; that refusal changes nothing, so it is ignored.
  PutText(link.get(), L"Hotkey", hotkey);
  std::vector<VARIANT> none;
  InvokeByName(link.get(), L"Save", DISPATCH_METHOD, none, nullptr);
  return true;
}

void CreateInstallShortcuts() {
  const InstallerState& s = State();
  if (s.createShortcuts) {
    CreateShortcut(s.desktopFolder + Utf8ToLocal(kServerShortcutUtf8), s.installFolder + Utf8ToLocal(kServerProgramUtf8));
    const std::string consoleLink = s.desktopFolder + Utf8ToLocal(kConsoleShortcutUtf8);
    const std::string consoleApp = s.installFolder + Utf8ToLocal(kConsoleAppUtf8);
    if (PathExists(consoleApp)) {
      // The icon lives inside the installation: the download cache it used to
      // sit in is removed at the end of the run, and the shortcut would lose it.
      const std::string icon = s.installFolder + Utf8ToLocal(kConsoleIconUtf8);
      EnsureFolderFor(icon);
      WriteWholeFile(icon, GetBlob(BlobId::ConsoleIcon).bytes());
      CreateShortcut(consoleLink, consoleApp, std::string(), std::string(), icon);
    } else {
      CreateShortcut(consoleLink, s.installFolder + Utf8ToLocal(kConsoleProgramUtf8));
    }
  }
  CreateShortcut(s.installFolder + kUninstallShortcutName, s.installFolder + s.installerFileName, std::string(),
                 kUninstallArgument);
}

intptr_t OpenWithShell(const std::string& file, const std::string& parameters, int showState, HWND owner,
                       const std::string& verb, const std::string& workingFolder) {
  HINSTANCE rc = ShellExecuteA(owner, verb.c_str(), file.c_str(), parameters.c_str(), workingFolder.c_str(),
                               showState);
  // ShellExecuteA returns a number dressed as a handle: values up to 32 are error codes, such as 2
  // for a file not found. It is not a real module handle and must not be freed.
  return reinterpret_cast<intptr_t>(rc);
}

}  // namespace zir
