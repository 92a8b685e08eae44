/*
 * Turns an untrusted envelope into a Policy or an error. Sizes and base64 are checked first, then
 * the signature over the decoded bytes, and only bytes that pass reach DecodePolicy and the schema
 * check. The two other fixed errors defined here are returned by the store.
 */
#include "internal/policy/verify.h"

#include "internal/common/codec.h"
#include "internal/common/crypto.h"

namespace velmora::policy {

using common::Error;
using common::Result;

const Error kErrBadSignature = Error::New("politique : signature invalide");
const Error kErrOtherDevice = Error::New("politique : autre appareil");
const Error kErrTooOld = Error::New("politique : version trop ancienne");

Result<Policy> Verify(std::string_view /*kid*/, std::string_view payload, std::string_view sig,
                      std::string_view key) {
  // The key's size and the payload's length cost nothing to check, so they are settled before any
  // decoding.
  if (key.size() != common::kEd25519PublicSize || payload.size() > kMaxPayloadChars) return kErrBadSignature;
  auto body = common::Base64Decode(payload);
  if (!body) return kErrBadSignature;
  auto signature = common::Base64Decode(sig);
  if (!signature || signature->size() != common::kEd25519SignatureSize) return kErrBadSignature;
  if (!common::Ed25519Verify(key, *body, *signature)) return kErrBadSignature;

  Policy p;
  if (Error err = DecodePolicy(*body, p)) return Error::Wrap("politique : JSON invalide", err);
  if (p.schema != kSchema) return Error::New("politique : schéma " + std::to_string(p.schema) + " non géré");
  return p;
}

}  // namespace velmora::policy
