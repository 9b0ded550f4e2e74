// The xz decoder over 7-Zip's XzUnpacker and the ANSI file calls.
#include "engine/store/object_decoder.h"

#include <windows.h>

#include <algorithm>
#include <mutex>
#include <vector>

#include "handles.h"
#include "install_names.h"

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
static uint64_t DictionaryOf(const CXzBlock& block);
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
// Every allocation of the decoder passes here. A block's decoder is set up
// right after its header is parsed into the unpacker's state, so each
// allocation first checks the dictionary that header declares: for a block
// whose dictionary is past the bound, nothing at all is allocated.
struct BoundedAlloc {
  ISzAlloc functions;  // first: the decoder calls through a pointer to it
  const CXzUnpacker* unpacker = nullptr;
  uint64_t maxDictionary = 0;
  uint64_t refused = 0;  // the dictionary refused; 0: none
};

// The decoder's state, freed on every way out.
class Unpacker {
 public:
  explicit Unpacker(uint64_t maxDictionary) {
    alloc_.functions = {&Allocate, &Release};
    alloc_.maxDictionary = maxDictionary;
    XzUnpacker_Construct(&state_, &alloc_.functions);
    XzUnpacker_Init(&state_);
    alloc_.unpacker = &state_;
  }
  ~Unpacker() { XzUnpacker_Free(&state_); }
  Unpacker(const Unpacker&) = delete;
  Unpacker& operator=(const Unpacker&) = delete;
  CXzUnpacker* get() { return &state_; }
  // The dictionary that was refused (0: none).
  uint64_t Refused() const { return alloc_.refused; }

 private:
  static void* Allocate(ISzAllocPtr functions, size_t size);
  static void Release(ISzAllocPtr functions, void* address) { ISzAlloc_Free(&g_Alloc, address); }

  BoundedAlloc alloc_;
  CXzUnpacker state_{};
};
}  // namespace

// The LZMA2 dictionary the block declares (0: none).
static uint64_t DictionaryOf(const CXzBlock& block) {
  // The LZMA2 property byte: 40 stands for 4 GiB - 1; a larger one is no
  // dictionary at all (the decoder refuses it).
  constexpr unsigned kLargestProperty = 40;
  uint64_t dictionary = 0;
  for (unsigned k = 0; k < XzBlock_GetNumFilters(&block) && k < XZ_NUM_FILTERS_MAX; ++k) {
    const CXzFilter& filter = block.filters[k];
    if (filter.id != XZ_ID_LZMA2 || filter.propsSize != 1) continue;
    const unsigned property = filter.props[0];
    dictionary = property >= kLargestProperty ? UINT32_MAX : (uint64_t(2) | (property & 1)) << (property / 2 + 11);
  }
  return dictionary;
}

void* Unpacker::Allocate(ISzAllocPtr functions, size_t size) {
  auto* alloc = reinterpret_cast<BoundedAlloc*>(const_cast<ISzAlloc*>(functions));
  if (alloc->unpacker) {
    const uint64_t dictionary = DictionaryOf(alloc->unpacker->block);
    if (dictionary > alloc->maxDictionary) {
      alloc->refused = dictionary;
      return nullptr;
    }
  }
  return ISzAlloc_Alloc(&g_Alloc, size);
}

Result DecodeXzFile(const std::string& encodedPath, const std::string& decodedPath, uint64_t expectedSize) {
  PrepareTables();
  UniqueHandle in(CreateFileA(encodedPath.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
  if (!in.valid()) return Result::FailWithLastError("open object", encodedPath);
  UniqueHandle out(CreateFileA(decodedPath.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                               nullptr));
  if (!out.valid()) return Result::FailWithLastError("create decoded object", decodedPath);

  const uint64_t maxDictionary = names::ObjectDictionaryBound(expectedSize);
  Unpacker unpacker(maxDictionary);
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
    if (res != SZ_OK && unpacker.Refused() > 0) {
      result = Result::Fail("object declares a dictionary of " + std::to_string(unpacker.Refused()) +
                                " bytes, more than the " + std::to_string(maxDictionary) + " its size allows",
                            encodedPath);
      break;
    }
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
