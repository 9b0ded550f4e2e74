// The xz decoder over 7-Zip's XzUnpacker and the ANSI file calls.
#include "engine/store/object_decoder.h"

#include <windows.h>

#include <algorithm>
#include <mutex>
#include <vector>

#include "handles.h"

extern "C" {
#include "7zCrc.h"
#include "Alloc.h"
#include "Xz.h"
#include "XzCrc64.h"
}

namespace zir {

// Reads and writes in pieces of this size: few file calls (each a trip to
// the wineserver under Wine), little memory per worker.
constexpr size_t kDecodeChunk = 256 * 1024;

static void PrepareTables();
static Result WriteAll(HANDLE file, const uint8_t* data, size_t count, const std::string& path);

// The decoder's CRC tables are process-wide; filled once, before any worker
// decodes.
static void PrepareTables() {
  static std::once_flag once;
  std::call_once(once, [] {
    CrcGenerateTable();
    Crc64GenerateTable();
  });
}

static Result WriteAll(HANDLE file, const uint8_t* data, size_t count, const std::string& path) {
  size_t done = 0;
  while (done < count) {
    DWORD written = 0;
    if (!WriteFile(file, data + done, static_cast<DWORD>(count - done), &written, nullptr) || written == 0)
      return Result::FailWithLastError("write decoded object", path);
    done += written;
  }
  return Result::Ok();
}

namespace {
// The decoder's state, freed on every way out.
class Unpacker {
 public:
  Unpacker() {
    XzUnpacker_Construct(&state_, &g_Alloc);
    XzUnpacker_Init(&state_);
  }
  ~Unpacker() { XzUnpacker_Free(&state_); }
  Unpacker(const Unpacker&) = delete;
  Unpacker& operator=(const Unpacker&) = delete;
  CXzUnpacker* get() { return &state_; }

 private:
  CXzUnpacker state_;
};
}  // namespace

Result DecodeXzFile(const std::string& encodedPath, const std::string& decodedPath, uint64_t expectedSize) {
  PrepareTables();
  UniqueHandle in(CreateFileA(encodedPath.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
  if (!in.valid()) return Result::FailWithLastError("open object", encodedPath);
  UniqueHandle out(CreateFileA(decodedPath.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                               nullptr));
  if (!out.valid()) return Result::FailWithLastError("create decoded object", decodedPath);

  Unpacker unpacker;
  std::vector<uint8_t> input(kDecodeChunk), output(kDecodeChunk);
  size_t inPos = 0, inLen = 0;
  bool inputEnded = false;
  uint64_t produced = 0;
  Result result;
  for (;;) {
    if (inPos == inLen && !inputEnded) {
      DWORD got = 0;
      if (!ReadFile(in.get(), input.data(), static_cast<DWORD>(input.size()), &got, nullptr)) {
        result = Result::FailWithLastError("read object", encodedPath);
        break;
      }
      inPos = 0;
      inLen = got;
      inputEnded = got == 0;
    }
    // Room for what is still due plus one byte: that byte, if the stream
    // gives it, shows the object is larger than listed.
    const uint64_t due = expectedSize - produced;
    SizeT outLen = static_cast<SizeT>(std::min<uint64_t>(output.size(), due + 1));
    SizeT srcLen = inLen - inPos;
    ECoderStatus status = CODER_STATUS_NOT_SPECIFIED;
    const SRes res = XzUnpacker_Code(unpacker.get(), output.data(), &outLen, input.data() + inPos, &srcLen,
                                     inputEnded ? 1 : 0, CODER_FINISH_ANY, &status);
    inPos += srcLen;
    if (res != SZ_OK) {
      result = Result::Fail("object is not valid xz", encodedPath).Code(res);
      break;
    }
    if (outLen > due) {
      result = Result::Fail("object decodes to more than its listed size", encodedPath);
      break;
    }
    produced += outLen;
    if (outLen > 0) {
      result = WriteAll(out.get(), output.data(), outLen, decodedPath);
      if (!result) break;
    }
    // Everything read and nothing more comes out: the input is done.
    if (inputEnded && inPos == inLen && outLen == 0 && srcLen == 0) {
      if (!XzUnpacker_IsStreamWasFinished(unpacker.get())) {
        result = Result::Fail("object ends inside its xz stream", encodedPath);
      } else if (produced != expectedSize) {
        result = Result::Fail("object decodes to less than its listed size", encodedPath);
      }
      break;
    }
  }
  return result;
}

}  // namespace zir
