#pragma once
// The device's identity with the console: its id, its Ed25519 key, the console's public key and
// the shared secret behind parent codes. Stored as a small JSON object under the store key
// "identity"; only the 32-byte seed of the private key is kept, the public half is rebuilt.
#include <string>
#include <string_view>

#include "internal/common/error.h"
#include "internal/common/result.h"

namespace velmora::link {

// Returned for a stored identity that decodes but does not hold usable keys or an id.
extern const common::Error kErrInvalidIdentity;  // "identité invalide"

struct Identity {
  std::string deviceID;
  std::string key;         // Ed25519 private key, 64 bytes: seed then public key
  std::string serverKey;   // console's Ed25519 public key, 32 bytes
  std::string totpSecret;  // raw bytes, any length (possibly empty)

  // The stored form: {"device_id", "seed", "server_key", "totp_secret"}, byte texts in
  // standard base64.
  std::string Marshal() const;

  std::string_view Seed() const { return std::string_view(key).substr(0, key.size() < 32 ? key.size() : 32); }
  std::string_view PublicKey() const {
    return key.size() == 64 ? std::string_view(key).substr(32) : std::string_view();
  }
};

common::Result<Identity> ParseIdentity(std::string_view data);

// The 64-byte private key form from a 32-byte seed.
common::Result<std::string> PrivateKeyFromSeed(std::string_view seed);

}  // namespace velmora::link
