/*
 * Converts the device identity between its stored JSON text and the in-memory form with a full
 * 64-byte key. Marshal writes only the seed, and ParseIdentity checks the decoded parts and
 * rebuilds the key through PrivateKeyFromSeed. Temporary copies of the seed are wiped along the
 * way.
 */
#include "internal/link/identity.h"

#include "internal/common/codec.h"
#include "internal/common/crypto.h"
#include "internal/common/json.h"

namespace velmora::link {

using common::Error;
using common::Result;

const Error kErrInvalidIdentity = Error::New("identité invalide");

namespace {

struct identityJSON {
  std::string deviceID;
  std::string seed;
  std::string serverKey;
  std::string totpSecret;
};

Error Decode(const common::Json& j, identityJSON& v) {
  common::ObjReader r(j);
  r.Get("device_id", v.deviceID)
      .Get("seed", v.seed)
      .Get("server_key", v.serverKey)
      .Get("totp_secret", v.totpSecret);
  return r.err();
}

}  // namespace

std::string Identity::Marshal() const {
  common::OJson j;
  j["device_id"] = deviceID;
  j["seed"] = common::Base64Encode(Seed());
  j["server_key"] = common::Base64Encode(serverKey);
  j["totp_secret"] = common::Base64Encode(totpSecret);
  return common::DumpJson(j);
}

Result<std::string> PrivateKeyFromSeed(std::string_view seed) {
  auto pub = common::Ed25519PublicFromSeed(seed);
  if (!pub) return pub.error();
  // The 32 seed bytes are followed by the 32 public bytes; Seed() and PublicKey() rely on this
  // order.
  std::string key(seed);
  key += *pub;
  return key;
}

Result<Identity> ParseIdentity(std::string_view data) {
  identityJSON raw;
  // Text that cannot be decoded keeps its own error, distinct from kErrInvalidIdentity.
  if (auto err = common::DecodeJson(data, raw)) return err;
  auto seed = common::Base64Decode(raw.seed);
  auto server = common::Base64Decode(raw.serverKey);
  auto totp = common::Base64Decode(raw.totpSecret);
  common::Wipe(raw.seed);
  // The secret only has to be valid base64: any length passes, even zero.
  if (!seed || !server || !totp || seed->size() != common::kEd25519SeedSize ||
      server->size() != common::kEd25519PublicSize || raw.deviceID.empty()) {
    if (seed) common::Wipe(*seed);
    return kErrInvalidIdentity;
  }
  auto key = PrivateKeyFromSeed(*seed);
  common::Wipe(*seed);
  if (!key) return kErrInvalidIdentity;
  return Identity{std::move(raw.deviceID), std::move(*key), std::move(*server), std::move(*totp)};
}

}  // namespace velmora::link
