// RC4 / RC2 round trips across the 1000-byte piece boundary, output sizes and
// the wrong-password behaviour.
#include <gtest/gtest.h>

#include <string>

#include "cipher.h"

namespace zir {
namespace {

std::string Pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + 7) & 0xFF);
  return s;
}

const size_t kLengths[] = {1, 8, 13, 999, 1000, 1001, 2000, 2001};

TEST(Cipher, Rc4RoundTripsAndKeepsTheLength) {
  DigestService digests;
  for (size_t n : kLengths) {
    SCOPED_TRACE(n);
    const std::string plain = Pattern(n);
    const std::string sealed = digests.Rc4Encrypt(plain, "password");
    ASSERT_EQ(sealed.size(), n);
    EXPECT_NE(sealed, plain);
    EXPECT_EQ(digests.Rc4Decrypt(sealed, "password"), plain);
  }
}

TEST(Cipher, Rc2RoundTripsWithWholeBlocksOfPadding) {
  DigestService digests;
  for (size_t n : kLengths) {
    SCOPED_TRACE(n);
    const std::string plain = Pattern(n);
    const std::string sealed = digests.Rc2Encrypt(plain, "password");
    // Every piece but the last gives 1000 bytes; the last gains 1..8 bytes.
    const size_t last = n % kCipherPiece == 0 ? kCipherPiece : n % kCipherPiece;
    const size_t expected = (n - last) + (last / 8 + 1) * 8;
    ASSERT_EQ(sealed.size(), expected);
    EXPECT_EQ(digests.Rc2Decrypt(sealed, "password"), plain);
  }
  EXPECT_EQ(digests.Rc2Encrypt(Pattern(8), "k").size(), 16u);
  EXPECT_EQ(digests.Rc2Encrypt(Pattern(13), "k").size(), 16u);
  EXPECT_EQ(digests.Rc2Encrypt(Pattern(1000), "k").size(), 1008u);
}

TEST(Cipher, GbkPasswordsWork) {
  DigestService digests;
  const std::string password = "\xC3\xDC\xC2\xEB";  // 密码
  const std::string sealed = digests.Rc2Encrypt("secret", password);
  EXPECT_EQ(digests.Rc2Decrypt(sealed, password), "secret");
}

TEST(Cipher, WrongPassword) {
  DigestService digests;
  const std::string plain = Pattern(1001);
  const std::string rc4 = digests.Rc4Encrypt(plain, "right");
  const std::string wrong = digests.Rc4Decrypt(rc4, "wrong");
  EXPECT_EQ(wrong.size(), plain.size());
  EXPECT_NE(wrong, plain);
  // RC2 with the wrong key: padding fails to check out (empty) or, by chance,
  // passes and gives garbage; never the plain data.
  int empty = 0;
  for (int i = 0; i < 8; ++i) {
    const std::string rc2 = digests.Rc2Encrypt(plain, "right");
    const std::string out = digests.Rc2Decrypt(rc2, "wrong" + std::to_string(i));
    EXPECT_NE(out, plain);
    if (out.empty()) ++empty;
  }
  EXPECT_GT(empty, 0);
}

TEST(Cipher, EmptyDataOrPasswordGivesEmptyBytes) {
  DigestService digests;
  EXPECT_EQ(digests.Rc4Encrypt("", "p"), "");
  EXPECT_EQ(digests.Rc4Encrypt("data", ""), "");
  EXPECT_EQ(digests.Rc2Encrypt("", "p"), "");
  EXPECT_EQ(digests.Rc2Decrypt("data", ""), "");
  EXPECT_EQ(digests.Rc4Decrypt("", "p"), "");
}

}  // namespace
}  // namespace zir
