#pragma once
// Signed envelopes: the console signs the policy document's bytes with its Ed25519 key and
// sends them base64-encoded with the signature. Verify checks one envelope and decodes it.
#include <string>
#include <string_view>

#include "internal/common/error.h"
#include "internal/common/result.h"
#include "internal/policy/policy.h"

namespace velmora::policy {

// Fixed errors, compared with Error::Is.
extern const common::Error kErrBadSignature;  // "politique : signature invalide"
extern const common::Error kErrOtherDevice;   // "politique : autre appareil"
extern const common::Error kErrTooOld;        // "politique : version trop ancienne"

// Longest payload text looked at; anything longer is refused before decoding.
inline constexpr size_t kMaxPayloadChars = 8'388'608;

// One envelope as received and as cached: the texts are kept exactly, never re-encoded, so the
// signature stays checkable at the next start.
struct Envelope {
  std::string kid;      // "kid": signing key id, carried only (there is one console key)
  std::string payload;  // "payload": the document's bytes, standard base64 with padding
  std::string sig;      // "sig": the 64-byte Ed25519 signature, standard base64 with padding
  friend bool operator==(const Envelope&, const Envelope&) = default;
};
common::Error Decode(const common::Json& j, Envelope& out);

// Checks the signature with the console's 32-byte public key, decodes the document and checks
// its schema. Errors: kErrBadSignature, "politique : JSON invalide : <cause>",
// "politique : schéma <n> non géré". Pure.
common::Result<Policy> Verify(std::string_view kid, std::string_view payload, std::string_view sig,
                              std::string_view key);

}  // namespace velmora::policy
