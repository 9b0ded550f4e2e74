// The carried blobs: this build's own pass their check (an empty page or
// libcurl once built green), and damaged ones are named for what is wrong.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "blobs.h"

namespace zir {
namespace {

TEST(CarriedBlobs, ThisBuildCarriesEveryBlobWhole) {
  for (BlobId id : kAllBlobs) {
    Blob blob = GetBlob(id);
    EXPECT_GT(blob.size, 0u) << BlobName(id);
    EXPECT_EQ(BlobProblem(id, blob.bytes()), "") << BlobName(id);
  }
}

// The headers of a loaded image are those of its file: this test program is
// a 32-bit PE image, but an .exe.
std::string OwnImageHeaders() {
  return std::string(reinterpret_cast<const char*>(GetModuleHandleW(nullptr)), 4096);
}

TEST(CarriedBlobs, DamagedBlobsAreRefusedWithTheReason) {
  const std::string dll = std::string(GetBlob(BlobId::Curl).bytes());
  const std::string page = std::string(GetBlob(BlobId::Page).bytes());
  const std::string icon = std::string(GetBlob(BlobId::ConsoleIcon).bytes());
  struct Case {
    BlobId id;
    std::string bytes;
    const char* problem;
  } cases[] = {
      {BlobId::Curl, "", "it is empty"},
      {BlobId::Engine, "", "it is empty"},
      {BlobId::Archiver, "", "it is empty"},
      {BlobId::Page, "", "it is empty"},
      {BlobId::ConsoleIcon, "", "it is empty"},
      {BlobId::Curl, "MZ", "it is not a Windows program image"},
      {BlobId::Engine, "<html>not a dll</html>" + std::string(100, ' '), "it is not a Windows program image"},
      {BlobId::Archiver, dll.substr(0, 0x40), "it has no PE header"},
      {BlobId::Curl, OwnImageHeaders(), "it is not a DLL"},
      {BlobId::Page, page.substr(0, page.size() / 2), "it is not a whole HTML document"},
      {BlobId::Page, "<!DOCTYPE html><html><body></body></html>", "jQuery is not inline"},
      {BlobId::ConsoleIcon, dll, "it is not an ICO file"},
      {BlobId::ConsoleIcon, icon.substr(0, 6), "it is not an ICO file"},
  };
  for (const Case& c : cases) EXPECT_EQ(BlobProblem(c.id, c.bytes), c.problem) << BlobName(c.id);
}

}  // namespace
}  // namespace zir
