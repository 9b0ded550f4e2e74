// DigestService against the standard vectors, files of every size that
// matters, and a context-less service; SHA-256 over CNG likewise.
#include <gtest/gtest.h>
#include <windows.h>
#include <psapi.h>

#include <string>

#include "digest_service.h"
#include "handles.h"
#include "signature.h"

namespace zir {
namespace {

// GetTempPathA ends its answer with a backslash, so the name is appended directly.
std::string TempPath(const char* name) {
  char folder[MAX_PATH];
  GetTempPathA(MAX_PATH, folder);
  return std::string(folder) + name;
}

// CREATE_ALWAYS cuts an existing file to nothing first, so a short input written over a longer one
// leaves no old tail. The handle shares nothing and closes on return, which lets the digest calls
// open the file next. A short write counts as failure.
bool WriteWholeFile(const std::string& path, const std::string& bytes) {
  UniqueHandle f(CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr));
  if (!f) return false;
  DWORD written = 0;
  return WriteFile(f.get(), bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) &&
         written == bytes.size();
}

// The expected digests are upper-case hex, and the comparisons are case-sensitive.
struct Vector {
  std::string input;
  const char* md5;
  const char* sha1;
};

const Vector kVectors[] = {
    // RFC 1321 appendix A.5 and FIPS 180 examples.
    {"a", "0CC175B9C0F1B6A831C399E269772661", "86F7E437FAA5A7FCE15D1DDCB9EAEAEA377667B8"},
    {"abc", "900150983CD24FB0D6963F7D28E17F72", "A9993E364706816ABA3E25717850C26C9CD0D89D"},
    {"message digest", "F96B697D7CB7938D525A2F31AAF161D0", "C12252CEDA8BE8994D5FA0290A47231C1D16AAE3"},
    {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", "8215EF0796A20BCAAAE116D3876C664A",
     "84983E441C3BD26EBAAE4AA1F95129E5E54670F1"},
    {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
     "57EDF4A22BE3C955AC49DA2E2107B67A", "50ABF5706A150990A08B2C5EA40FA0E585554732"},
    // Spans many 32768-byte file pieces, with a short last one.
    {std::string(1000000, 'a'), "7707D6AE4E027C70EEA2A935C2296F21", "34AA973CD4C4DAA4F61EEB2BDBAD27316534016F"},
};

// Checks each input both from memory and from a file. One path serves all vectors, each write
// replacing the one before.
TEST(DigestService, BytesAndFilesGiveTheStandardDigests) {
  DigestService digests;
  ASSERT_TRUE(digests.HasContext());
  const std::string path = TempPath("zir_digest_vector.bin");
  for (const Vector& v : kVectors) {
    // Only the first 20 characters name the case, which keeps the million-byte input out of
    // failure messages.
    SCOPED_TRACE(v.input.substr(0, 20));
    EXPECT_EQ(digests.Md5OfBytes(v.input), v.md5);
    EXPECT_EQ(digests.Sha1OfBytes(v.input), v.sha1);
    // Must stop the test on failure: the file could still hold the previous vector, and the
    // digests would be compared with the wrong input.
    ASSERT_TRUE(WriteWholeFile(path, v.input));
    EXPECT_EQ(digests.Md5OfFile(path), v.md5);
    EXPECT_EQ(digests.Sha1OfFile(path), v.sha1);
  }
  DeleteFileA(path.c_str());
}

// The two forms differ on purpose: a file of zero bytes gives the well-known digest of no data,
// while an empty string gives empty text.
TEST(DigestService, EmptyFileHasADigestButEmptyBytesDoNot) {
  DigestService digests;
  const std::string path = TempPath("zir_digest_empty.bin");
  ASSERT_TRUE(WriteWholeFile(path, ""));
  EXPECT_EQ(digests.Md5OfFile(path), "D41D8CD98F00B204E9800998ECF8427E");
  EXPECT_EQ(digests.Sha1OfFile(path), "DA39A3EE5E6B4B0D3255BFEF95601890AFD80709");
  EXPECT_EQ(digests.Md5OfBytes(""), "");
  EXPECT_EQ(digests.Sha1OfBytes(""), "");
  DeleteFileA(path.c_str());
}

// Failure is reported as empty text, which no readable file gives, since even an empty one has a
// digest.
TEST(DigestService, MissingFileOrEmptyPathGivesEmptyText) {
  DigestService digests;
  EXPECT_EQ(digests.Md5OfFile(TempPath("zir_no_such_file.bin")), "");
  EXPECT_EQ(digests.Sha1OfFile(TempPath("zir_no_such_file.bin")), "");
  EXPECT_EQ(digests.Md5OfFile(""), "");
}

TEST(DigestService, FileOpenForWritingByAnotherIsStillReadable) {
  // The engine hashes volumes the downloader may still hold open for reading.
  DigestService digests;
  const std::string path = TempPath("zir_digest_shared.bin");
  ASSERT_TRUE(WriteWholeFile(path, "abc"));
  // This handle shares reading only, so the digest call can open the file beside it only by asking
  // for no write access and by allowing other readers.
  UniqueHandle reader(CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr));
  ASSERT_TRUE(reader.valid());
  EXPECT_EQ(digests.Md5OfFile(path), "900150983CD24FB0D6963F7D28E17F72");
  // Closed before the deletion: the handle does not share delete access, so DeleteFileA would fail
  // while it is open.
  reader.reset();
  DeleteFileA(path.c_str());
}

TEST(DigestService, Base64FormOfDigests) {
  DigestService digests;
  // Passing false selects Base64 instead of hex. An MD5 of 16 bytes makes six groups of four
  // characters, 24 with two padding signs; a SHA-1 of 20 bytes makes 28 with one.
  const std::string md5 = digests.Md5OfBytes("abc", false);
  EXPECT_EQ(md5, "kAFQmDzST7DWlj99KOF/cg==");
  EXPECT_EQ(md5.size(), 24u);
  EXPECT_EQ(digests.Sha1OfBytes("abc", false), "qZk+NkcGgWq6PiVxeFDCbJzQ2J0=");
  const std::string path = TempPath("zir_digest_b64.bin");
  ASSERT_TRUE(WriteWholeFile(path, "abc"));
  EXPECT_EQ(digests.Md5OfFile(path, false), "kAFQmDzST7DWlj99KOF/cg==");
  DeleteFileA(path.c_str());
}

TEST(Base64Text, Rfc4648VectorsAndLineBreaks) {
  // Lengths 1 to 6 cover each remainder of three twice: two padding signs, one, and none.
  const std::pair<const char*, const char*> cases[] = {
      {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(Base64Text(in), out) << in;
  EXPECT_EQ(Base64Text(""), "");
  // CryptBinaryToString breaks lines every 64 characters.
  const std::string long_input(100, 'x');
  const std::string flat = Base64Text(long_input);
  // 100 bytes make 34 groups of three, the last one padded, so 34 * 4 = 136 characters: long
  // enough that a 64-character line limit would show.
  EXPECT_EQ(flat.size(), 136u);
  EXPECT_EQ(flat.find('\r'), std::string::npos);
  EXPECT_EQ(flat.find('\n'), std::string::npos);
  const std::string broken = Base64Text(long_input, true);
  EXPECT_NE(broken.find("\r\n"), std::string::npos);
  // Taking the breaks out again must give the flat text, so the two forms differ in nothing but CR
  // and LF.
  std::string rejoined;
  for (char c : broken)
    if (c != '\r' && c != '\n') rejoined.push_back(c);
  EXPECT_EQ(rejoined, flat);
}

TEST(DigestService, HexOfNeverReadsPastItsArgument) {
  DigestService digests;
  static const char kRaw[] = "\x01\x23\x45\x67\x89\xAB\xCD\xEF\x00\xFF\x10\x20\x30\x40\x50\x60\x70\x80\x90\xA0\xB0\xC0";
  // The length is passed explicitly because the zero byte would end a C string early; the 1 taken
  // off is the literal's own terminator.
  const std::string bytes(kRaw, sizeof(kRaw) - 1);  // 22 bytes, one of them zero
  // Longer input is cut at the digest's size: 16 of the 22 bytes give 32 digits, and HexOf20 gives
  // 40.
  EXPECT_EQ(digests.HexOf16(bytes), "0123456789ABCDEF00FF102030405060");
  EXPECT_EQ(digests.HexOf20(bytes), "0123456789ABCDEF00FF10203040506070809" "0A0");
  // Shorter input gives just the digits it has: two bytes make four, with no filling up to 32.
  EXPECT_EQ(digests.HexOf16(std::string("\xAB\x01", 2)), "AB01");
  EXPECT_EQ(digests.HexOf20(""), "");
}

TEST(DigestService, ThreeGigabyteSparseFileHashesWithFlatMemory) {
  // Past 2^31 bytes: no 32-bit size arithmetic, and memory stays at one piece.
  DigestService digests;
  const std::string path = TempPath("zir_digest_sparse.bin");
  {
    // The inner block closes this handle before hashing starts; it shares nothing, so the digest
    // call could not open the file while it lives.
    UniqueHandle f(CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr));
    ASSERT_TRUE(f.valid());
    LARGE_INTEGER size;
    // The LL suffix makes the shift 64-bit: 3 * 2^30 is 3,221,225,472, past the largest signed
    // 32-bit value.
    size.QuadPart = 3LL << 30;
    // Moving the pointer and setting the end there gives the file its size without writing 3 GiB;
    // the content reads as zeros.
    ASSERT_TRUE(SetFilePointerEx(f.get(), size, nullptr, FILE_BEGIN));
    ASSERT_TRUE(SetEndOfFile(f.get()));
  }
  PROCESS_MEMORY_COUNTERS before{};
  GetProcessMemoryInfo(GetCurrentProcess(), &before, sizeof(before));
  EXPECT_EQ(digests.Md5OfFile(path), "C698C87FB53058D493492B61F4C74189");
  PROCESS_MEMORY_COUNTERS after{};
  GetProcessMemoryInfo(GetCurrentProcess(), &after, sizeof(after));
  // The peak is a high-water mark for the whole process, so the difference is how far hashing
  // pushed it up. Reading the file into memory whole would exceed the 16 MiB limit many times
  // over.
  EXPECT_LT(after.PeakPagefileUsage - before.PeakPagefileUsage, 16u << 20);
  DeleteFileA(path.c_str());
}

TEST(Sha256, BytesAndFilesGiveTheStandardDigests) {
  // This local type hides the outer Vector, since these cases carry a single digest each.
  struct Vector {
    std::string input;
    const char* sha256;
  } vectors[] = {
      // FIPS 180-2 appendix B.
      {"abc", "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248D6A61D20638B8E5C026930C3E6039A33CE45964FF2167F6ECEDD419DB06C1"},
      // Many 32768-byte file pieces, the last one short.
      {std::string(1000000, 'a'), "CDC76E5C9914FB9281A1C7E284D73E67F1809A48A497200E046D39CCC7112CD0"},
  };
  const std::string path = TempPath("zir_sha256_vector.bin");
  for (const Vector& v : vectors) {
    SCOPED_TRACE(v.input.substr(0, 20));
    EXPECT_EQ(Sha256OfBytes(v.input), v.sha256);
    ASSERT_TRUE(WriteWholeFile(path, v.input));
    EXPECT_EQ(Sha256OfFile(path), v.sha256);
  }
  // An empty file has a digest; empty bytes and a missing file give none.
  ASSERT_TRUE(WriteWholeFile(path, ""));
  EXPECT_EQ(Sha256OfFile(path), "E3B0C44298FC1C149AFBF4C8996FB92427AE41E4649B934CA495991B7852B855");
  // Deleted before the next check, which uses the same path as its missing file.
  DeleteFileA(path.c_str());
  EXPECT_EQ(Sha256OfFile(path), "");
  EXPECT_EQ(Sha256OfBytes(""), "");
}

}  // namespace
}  // namespace zir
