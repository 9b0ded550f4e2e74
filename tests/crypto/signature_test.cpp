// Publisher signatures over CNG under Wine: a list signed with openssl by the
// carried key is accepted, and every way a list or its signature can be
// wrong is refused with its own reason. Keys reach the test the way they
// reach the installer: turned into CNG blobs at build time from the PEM
// public key or the raw point (make-fixtures.sh made both with openssl).
#include <gtest/gtest.h>
#include <windows.h>

#include <string>

#include "handles.h"
#include "publisher_key.h"
#include "signature.h"
#include "text.h"

namespace zir {

extern const unsigned char kSignerRawPointBlob[];
extern const size_t kSignerRawPointBlobSize;
extern const unsigned char kOtherKeyBlob[];
extern const size_t kOtherKeyBlobSize;
extern const unsigned char kNoKeyBlob[];
extern const size_t kNoKeyBlobSize;

namespace {

std::string_view Blob(const unsigned char* data, size_t size) {
  return std::string_view(reinterpret_cast<const char*>(data), size);
}

std::string Fixture(const char* name) {
  const std::string path = ProcessFolder() + "fixtures\\" + name;
  UniqueHandle file(CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr));
  std::string bytes;
  if (!file) return bytes;
  char piece[4096];
  DWORD got = 0;
  while (ReadFile(file.get(), piece, sizeof piece, &got, nullptr) && got > 0) bytes.append(piece, got);
  return bytes;
}

std::string Flipped(std::string bytes, size_t at) {
  bytes[at] = static_cast<char>(bytes[at] ^ 0x01);
  return bytes;
}

class PublisherSignature : public ::testing::Test {
 protected:
  void SetUp() override {
    list = Fixture("setup.update");
    signature = Fixture("setup.update.sig");
    ASSERT_FALSE(list.empty());
    ASSERT_EQ(signature.size(), kEcdsaP256SignatureSize);
  }
  std::string list, signature;
};

TEST_F(PublisherSignature, TheCarriedKeyAcceptsItsOwnSignatureOfTheExactBytes) {
  ASSERT_TRUE(CarriesPublisherKey());
  SignatureResult r = VerifyPublisherSignature(list, signature);
  EXPECT_TRUE(r.ok()) << SignatureCheckName(r.check) << ": " << r.reason;
}

TEST_F(PublisherSignature, EveryWrongListOrSignatureIsRefused) {
  const std::string otherSignature = Fixture("setup.update.other.sig");
  const std::string derSignature = Fixture("setup.update.der.sig");
  ASSERT_EQ(otherSignature.size(), kEcdsaP256SignatureSize);
  struct Case {
    const char* what;
    std::string bytes, signature;
    SignatureCheck expected;
  } cases[] = {
      {"one byte of the list changed", Flipped(list, 10), signature, SignatureCheck::kBadSignature},
      {"a line break added to the list", list + "\n", signature, SignatureCheck::kBadSignature},
      {"the list cut short", list.substr(0, list.size() - 1), signature, SignatureCheck::kBadSignature},
      {"r changed", list, Flipped(signature, 0), SignatureCheck::kBadSignature},
      {"s changed", list, Flipped(signature, 63), SignatureCheck::kBadSignature},
      {"r and s swapped", list, signature.substr(32) + signature.substr(0, 32), SignatureCheck::kBadSignature},
      {"signed by another key", list, otherSignature, SignatureCheck::kBadSignature},
      {"no signature", list, "", SignatureCheck::kMissingSignature},
      {"DER form instead of r||s", list, derSignature, SignatureCheck::kBadSignature},
      {"one byte short", list, signature.substr(0, 63), SignatureCheck::kBadSignature},
      {"a line break after it", list, signature + "\n", SignatureCheck::kBadSignature},
      {"r = s = 0", list, std::string(64, '\0'), SignatureCheck::kBadSignature},
      {"r and s beyond the group order", list, std::string(64, '\xFF'), SignatureCheck::kBadSignature},
  };
  for (const Case& c : cases) {
    SignatureResult r = VerifyPublisherSignature(c.bytes, c.signature);
    EXPECT_EQ(r.check, c.expected) << c.what << ": got " << SignatureCheckName(r.check) << " (" << r.reason << ")";
    EXPECT_FALSE(r.reason.empty()) << c.what;
  }
}

TEST_F(PublisherSignature, TheKeyDecides) {
  // The raw point and the PEM key of one key give the same blob at build time.
  const std::string_view fromRaw = Blob(kSignerRawPointBlob, kSignerRawPointBlobSize);
  ASSERT_EQ(fromRaw.size(), kEcdsaP256PublicBlobSize);
  EXPECT_TRUE(VerifyEcdsaP256Sha256(fromRaw, list, signature).ok());

  const std::string_view other = Blob(kOtherKeyBlob, kOtherKeyBlobSize);
  SignatureResult r = VerifyEcdsaP256Sha256(other, list, signature);
  EXPECT_EQ(r.check, SignatureCheck::kBadSignature) << r.reason;
  EXPECT_TRUE(VerifyEcdsaP256Sha256(other, list, Fixture("setup.update.other.sig")).ok());

  // A build without a key has nothing to check against, whatever comes.
  const std::string_view none = Blob(kNoKeyBlob, kNoKeyBlobSize);
  EXPECT_EQ(none.size(), 0u);
  EXPECT_EQ(VerifyEcdsaP256Sha256(none, list, signature).check, SignatureCheck::kNoKeyCarried);
  EXPECT_EQ(VerifyEcdsaP256Sha256(none, list, "").check, SignatureCheck::kNoKeyCarried);

  // Unusable keys: the check cannot run, and says why.
  std::string p384Magic(fromRaw);
  p384Magic[0] = '\x45', p384Magic[1] = '\x43', p384Magic[2] = '\x53', p384Magic[3] = '\x33';
  for (const std::string& bad : {p384Magic, std::string(fromRaw.substr(0, 40))}) {
    r = VerifyEcdsaP256Sha256(bad, list, signature);
    EXPECT_EQ(r.check, SignatureCheck::kError) << SignatureCheckName(r.check) << ": " << r.reason;
    EXPECT_FALSE(r.reason.empty());
  }
  // A point off the curve: CNG may refuse it on import; Wine 8 imports it
  // and then finds no signature valid. Refused either way.
  std::string notOnCurve(fromRaw);
  notOnCurve[40] = static_cast<char>(notOnCurve[40] ^ 0x01);
  r = VerifyEcdsaP256Sha256(notOnCurve, list, signature);
  EXPECT_TRUE(r.check == SignatureCheck::kError || r.check == SignatureCheck::kBadSignature) << r.reason;
}

}  // namespace
}  // namespace zir
