/* A client module's plug-in library of the sample platform. */
#include <windows.h>

#ifndef ZIR_SAMPLE_VERSION
#define ZIR_SAMPLE_VERSION "1.0.0.0"
#endif

__declspec(dllexport) const char* PluginVersion(void) { return ZIR_SAMPLE_VERSION; }

BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved) { return TRUE; }
