/*
 * Runs random generation, SHA-256, HMAC-SHA1, AES-256-GCM and Ed25519 through OpenSSL on
 * std::string byte buffers. The AES and Ed25519 functions check the sizes of keys, nonces and
 * signatures first, because OpenSSL gets bare pointers for several of them and would read past a
 * short buffer. Contexts and key objects sit in unique_ptr, so early returns free them too. An
 * Ed25519 private key travels as its seed, and the OpenSSL key object is rebuilt from it on each
 * call.
 */
#include "internal/common/crypto.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <memory>

namespace velmora::common {
namespace {

// OpenSSL takes unsigned char pointers. The mutable overload exposes the string's own storage, so
// the string must already have its full size before OpenSSL writes into it.
const uint8_t* U(std::string_view s) { return reinterpret_cast<const uint8_t*>(s.data()); }
uint8_t* U(std::string& s) { return reinterpret_cast<uint8_t*>(s.data()); }

// One deleter serves the three OpenSSL types; the overload is chosen by the pointer's type.
struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

Error cryptoError(const char* what) { return Error::New(std::string("crypto : ") + what); }

}  // namespace

Result<std::string> RandomBytes(size_t n) {
  std::string out(n, '\0');
  // Zero bytes need no random source and give an empty string. Only a return of 1 means success;
  // without this check the zero-filled buffer would pass for random data.
  if (n && RAND_bytes(U(out), int(n)) != 1) return cryptoError("source aléatoire indisponible");
  return out;
}

std::string Sha256(std::string_view data) {
  std::string out(SHA256_DIGEST_LENGTH, '\0');
  SHA256(U(data), data.size(), U(out));
  return out;
}

std::string HmacSha1(std::string_view key, std::string_view data) {
  std::string out(20, '\0');
  unsigned int len = 20;
  HMAC(EVP_sha1(), key.data(), int(key.size()), U(data), data.size(), U(out), &len);
  return out;
}

// The caller chooses the nonce and must not use it twice with the same key, since GCM's protection
// depends on that.
Result<std::string> AesGcmSeal(std::string_view key, std::string_view nonce, std::string_view plain,
                               std::string_view aad) {
  if (key.size() != kAesKeySize || nonce.size() != kGcmNonceSize) return cryptoError("clé ou nonce invalide");
  std::unique_ptr<EVP_CIPHER_CTX, CtxFree> ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return cryptoError("contexte");
  // GCM ciphertext is as long as the plaintext, so "secret" gives 6 + 16 = 22 bytes.
  std::string out(plain.size() + kGcmTagSize, '\0');
  int len = 0, total = 0;
  // The aad must go in before the plaintext; the null output pointer marks it as data to
  // authenticate but not encrypt.
  if (EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, U(key), U(nonce)) != 1 ||
      (!aad.empty() && EVP_EncryptUpdate(ctx.get(), nullptr, &len, U(aad), int(aad.size())) != 1) ||
      EVP_EncryptUpdate(ctx.get(), U(out), &len, U(plain), int(plain.size())) != 1)
    return cryptoError("chiffrement");
  total = len;
  if (EVP_EncryptFinal_ex(ctx.get(), U(out) + total, &len) != 1) return cryptoError("chiffrement");
  total += len;
  // The tag exists only once EVP_EncryptFinal_ex has run, so this step comes last and writes just
  // after the ciphertext.
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, int(kGcmTagSize), U(out) + total) != 1)
    return cryptoError("chiffrement");
  return out;
}

Result<std::string> AesGcmOpen(std::string_view key, std::string_view nonce, std::string_view sealed,
                               std::string_view aad) {
  // The minimum size keeps the subtraction below from wrapping around. Exactly 16 bytes is a valid
  // length: a tag over an empty plaintext.
  if (key.size() != kAesKeySize || nonce.size() != kGcmNonceSize || sealed.size() < kGcmTagSize)
    return cryptoError("message chiffré invalide");
  std::unique_ptr<EVP_CIPHER_CTX, CtxFree> ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return cryptoError("contexte");
  size_t n = sealed.size() - kGcmTagSize;
  std::string out(n, '\0');
  std::string tag(sealed.substr(n));
  int len = 0;
  // The expected tag must be set before EVP_DecryptFinal_ex, the call that compares it and decides
  // whether the message is authentic.
  if (EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, U(key), U(nonce)) != 1 ||
      (!aad.empty() && EVP_DecryptUpdate(ctx.get(), nullptr, &len, U(aad), int(aad.size())) != 1) ||
      EVP_DecryptUpdate(ctx.get(), U(out), &len, U(sealed), int(n)) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, int(kGcmTagSize), U(tag)) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), U(out) + len, &len) != 1) {
    // EVP_DecryptUpdate may already have written plaintext that failed authentication, so it is
    // erased before the error is returned.
    Wipe(out);
    return cryptoError("authentification échouée");
  }
  return out;
}

Result<std::string> Ed25519PublicFromSeed(std::string_view seed) {
  if (seed.size() != kEd25519SeedSize) return cryptoError("graine Ed25519 invalide");
  std::unique_ptr<EVP_PKEY, CtxFree> k(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, U(seed), seed.size()));
  if (!k) return cryptoError("graine Ed25519 invalide");
  std::string pub(kEd25519PublicSize, '\0');
  size_t len = pub.size();
  if (EVP_PKEY_get_raw_public_key(k.get(), U(pub), &len) != 1) return cryptoError("clé publique");
  return pub;
}

Result<Ed25519KeyPair> Ed25519Generate() {
  auto seed = RandomBytes(kEd25519SeedSize);
  if (!seed) return seed.error();
  // The public key is derived from the seed, so the two halves of the pair match.
  auto pub = Ed25519PublicFromSeed(*seed);
  if (!pub) return pub.error();
  return Ed25519KeyPair{std::move(*seed), std::move(*pub)};
}

Result<std::string> Ed25519Sign(std::string_view seed, std::string_view message) {
  if (seed.size() != kEd25519SeedSize) return cryptoError("graine Ed25519 invalide");
  std::unique_ptr<EVP_PKEY, CtxFree> k(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, U(seed), seed.size()));
  std::unique_ptr<EVP_MD_CTX, CtxFree> md(EVP_MD_CTX_new());
  if (!k || !md) return cryptoError("signature");
  std::string sig(kEd25519SignatureSize, '\0');
  size_t len = sig.size();
  // The digest argument is null because Ed25519 does its own hashing, and the message is signed in
  // one call.
  if (EVP_DigestSignInit(md.get(), nullptr, nullptr, nullptr, k.get()) != 1 ||
      EVP_DigestSign(md.get(), U(sig), &len, U(message), message.size()) != 1)
    return cryptoError("signature");
  return sig;
}

bool Ed25519Verify(std::string_view publicKey, std::string_view message, std::string_view signature) {
  if (publicKey.size() != kEd25519PublicSize || signature.size() != kEd25519SignatureSize) return false;
  std::unique_ptr<EVP_PKEY, CtxFree> k(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, U(publicKey), publicKey.size()));
  std::unique_ptr<EVP_MD_CTX, CtxFree> md(EVP_MD_CTX_new());
  if (!k || !md) return false;
  // EVP_DigestVerify can return a negative value on error, which a plain truth test would accept,
  // hence the comparison with 1.
  return EVP_DigestVerifyInit(md.get(), nullptr, nullptr, nullptr, k.get()) == 1 &&
         EVP_DigestVerify(md.get(), U(signature), signature.size(), U(message), message.size()) == 1;
}

void Wipe(std::string& secret) {
  // OPENSSL_cleanse is not optimised away as a plain memset could be. It must run before clear(),
  // which sets the size to 0.
  if (!secret.empty()) OPENSSL_cleanse(secret.data(), secret.size());
  secret.clear();
}

}  // namespace velmora::common
