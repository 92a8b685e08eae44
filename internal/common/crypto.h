#pragma once
// Thin, checked wrappers over OpenSSL's EVP interface for the primitives the agent uses.
// Keys and secrets are std::string byte buffers; callers never log them.
#include <string>
#include <string_view>

#include "internal/common/result.h"

namespace velmora::common {

// Cryptographically random bytes; failure of the system source is reported, never hidden.
Result<std::string> RandomBytes(size_t n);

std::string Sha256(std::string_view data);                      // 32 raw bytes
std::string HmacSha1(std::string_view key, std::string_view data);  // 20 raw bytes

constexpr size_t kAesKeySize = 32;
constexpr size_t kGcmNonceSize = 12;
constexpr size_t kGcmTagSize = 16;
// AES-256-GCM: returns ciphertext followed by the 16-byte tag.
Result<std::string> AesGcmSeal(std::string_view key, std::string_view nonce, std::string_view plain,
                               std::string_view aad);
// Opens ciphertext||tag; any mismatch (key, nonce, aad, damaged bytes) is an error.
Result<std::string> AesGcmOpen(std::string_view key, std::string_view nonce, std::string_view sealed,
                               std::string_view aad);

constexpr size_t kEd25519SeedSize = 32;
constexpr size_t kEd25519PublicSize = 32;
constexpr size_t kEd25519SignatureSize = 64;
struct Ed25519KeyPair {
  std::string seed;    // 32-byte private seed
  std::string publicKey;  // 32 bytes
};
Result<Ed25519KeyPair> Ed25519Generate();
Result<std::string> Ed25519PublicFromSeed(std::string_view seed);
Result<std::string> Ed25519Sign(std::string_view seed, std::string_view message);  // 64 bytes
// False on any malformed key or signature size as well as on a bad signature.
bool Ed25519Verify(std::string_view publicKey, std::string_view message, std::string_view signature);

// Overwrites a secret buffer before it is released.
void Wipe(std::string& secret);

}  // namespace velmora::common
