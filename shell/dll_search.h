// Where the program's libraries come from. The program is often started from
// a download folder, where anyone may have left a DLL named like a system
// one. System DLLs outside the KnownDLLs are delay-loaded from System32
// (cmake: zir_delay_load_system_dlls); our own companions are loaded by full
// path.
#pragma once

namespace zir {

// Restricts the default DLL search of this process to System32
// (SetDefaultDllDirectories): a system library loaded later (rsaenh and
// schannel behind CryptoAPI and libcurl, WIC behind the engine) takes its
// own imports from there, never from the program's folder. Nothing of ours
// is loaded by name. The first call of the program; false on a system
// without the function (Windows 7 without KB2533623).
bool RestrictDllSearch();

}  // namespace zir
