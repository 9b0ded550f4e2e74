// The archiver library's calling surface as its host sees it: the progress
// callback and the record it is handed, the volume wait and its requests,
// the answer of a call a callback stopped. 7-zip32.dll is built against it
// and the engine calls it through it, so the two cannot disagree on a field.
// The common archivers' DLLs share the record's first fields; only ours,
// asked through SevenZipSetDigestReport, hands out the whole record.
#pragma once

#include <windows.h>

#include <cstddef>
#include <cstdint>

// The progress callback: (window, message, state, record). Answering FALSE
// asks the library to stop.
using ArchiverProc = BOOL(WINAPI*)(HWND window, UINT message, UINT state, void* info);

constexpr UINT kArchiverProgressMessage = WM_USER + 1;  // the `message` argument of every notice
constexpr UINT kArchiverStateBegin = 0;                  // a file starts
constexpr UINT kArchiverStateInProcess = 1;              // bytes of it were written
constexpr UINT kArchiverStateEnd = 2;                    // it is complete under its name

// The start of every archiver's record: the 32-bit size of the file being
// extracted and the bytes of it written so far.
struct ArchiverProgressInfo {
  uint32_t fileSize;
  uint32_t writtenSize;
};

// Our library's whole record: the common archivers' fields (the names in the
// system code page), then the MD5 of the file as written, filled in the end
// notice.
constexpr size_t kArchiverNameSize = 513;
constexpr size_t kArchiverDigestSize = 16;
struct ArchiverEndRecord {
  uint32_t fileSize;
  uint32_t writtenSize;
  char sourceName[kArchiverNameSize];
  char destinationName[kArchiverNameSize];
  uint8_t md5[kArchiverDigestSize];
};

// The volume wait given through SevenZipSetVolumeWait: (user, volume number
// from 1, request, size). Called from whichever thread reads (decoding
// threads included), so it must be safe to call from several at once.
using ArchiverVolumeWait = BOOL(WINAPI*)(void* user, UINT number, UINT request, ULONGLONG* size);
constexpr UINT kArchiverVolumeSize = 0;   // *size = the volume's size; FALSE: no such volume
constexpr UINT kArchiverVolumeReady = 1;  // returns once the volume is complete; FALSE: stop
// TRUE when the volume is complete now; never waits. A host that does not
// know the question answers FALSE: the library then decodes ahead only over
// the volumes it has read.
constexpr UINT kArchiverVolumeArrived = 2;

// The library's answer when a callback asked it to stop.
constexpr int kArchiverStopped = 0x800A;
