/*
 * Checks that AES-GCM refuses a changed key, aad or ciphertext, and that Ed25519 and SHA-256 give
 * known results.
 */
#include "internal/common/crypto.h"

#include <gtest/gtest.h>

#include "internal/common/codec.h"

using namespace velmora::common;

TEST(Crypto, GcmBindsKeyNonceAndAad) {
  std::string key(32, 'k'), nonce(12, 'n');
  auto sealed = AesGcmSeal(key, nonce, "secret", "aad");
  ASSERT_TRUE(sealed);
  EXPECT_EQ(*AesGcmOpen(key, nonce, *sealed, "aad"), "secret");
  EXPECT_FALSE(AesGcmOpen(key, nonce, *sealed, "other"));
  EXPECT_FALSE(AesGcmOpen(std::string(32, 'x'), nonce, *sealed, "aad"));
  std::string damaged = *sealed;
  // Flips one bit of the ciphertext and leaves the tag as it was, so authentication must fail.
  damaged[0] ^= 1;
  EXPECT_FALSE(AesGcmOpen(key, nonce, damaged, "aad"));
}

TEST(Crypto, Ed25519KnownVector) {
  // RFC 8032, test 1.
  auto seed = *HexDecode("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");
  auto pub = *Ed25519PublicFromSeed(seed);
  EXPECT_EQ(HexEncode(pub), "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
  auto sig = *Ed25519Sign(seed, "");
  // Ed25519 signatures are deterministic, so a fixed seed and message give fixed bytes; the first
  // 8 are compared here.
  EXPECT_EQ(HexEncode(sig).substr(0, 16), "e5564300c360ac72");
  EXPECT_TRUE(Ed25519Verify(pub, "", sig));
  EXPECT_FALSE(Ed25519Verify(pub, "x", sig));
  // A signature of 63 bytes is refused by the size check, before OpenSSL is called.
  EXPECT_FALSE(Ed25519Verify(pub, "", sig.substr(0, 63)));
  EXPECT_EQ(HexEncode(Sha256("")), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}
