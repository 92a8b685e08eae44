/*
 * Keeps the device identity as one store row, and wipes the serialized text held here once it has
 * been parsed or stored.
 */
#include "internal/env/identity.h"

#include "internal/common/crypto.h"

namespace velmora::env {

const common::Error kErrEmptyIdentity = common::Error::New("identité vide");

common::Result<StoredIdentity> LoadIdentity(store::KV& kv) {
  auto got = kv.Get(kIdentityKey);
  if (got.err) return got.err;
  if (!got.found) return StoredIdentity{};
  auto id = link::ParseIdentity(got.value);
  // Wiped before the parse result is looked at, so the failure path clears the text too.
  common::Wipe(got.value);
  if (!id) return id.error();
  return StoredIdentity{std::move(*id), true};
}

common::Error SaveIdentity(store::KV& kv, const link::Identity& id) {
  if (id.deviceID.empty()) return kErrEmptyIdentity;
  std::string stored = id.Marshal();
  common::Error err = kv.Put(kIdentityKey, stored);
  common::Wipe(stored);
  return err;
}

}  // namespace velmora::env
