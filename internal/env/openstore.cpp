/*
 * Loads or creates the machine key, opens the database with it, and wipes the local key whether or
 * not the opening worked.
 */
#include "internal/env/openstore.h"

#include "internal/common/crypto.h"
#include "internal/env/paths.h"

namespace velmora::env {

common::Result<std::unique_ptr<store::Store>> OpenStore() {
  auto key = store::LoadOrCreateKey(DataFile(kKeyFile));
  if (!key) return key.error();
  auto st = store::Store::Open(DataFile(kDatabaseFile).string(), *key);
  common::Wipe(*key);
  return st;
}

}  // namespace velmora::env
