#pragma once
// The device identity as kept in the store under "identity" (its stored form belongs to the
// link package).
#include <string_view>

#include "internal/common/error.h"
#include "internal/common/result.h"
#include "internal/link/identity.h"
#include "internal/store/kv.h"

namespace velmora::env {

inline constexpr std::string_view kIdentityKey = "identity";

// SaveIdentity of an identity without a device id.
extern const common::Error kErrEmptyIdentity;  // "identité vide"

struct StoredIdentity {
  link::Identity identity;
  bool enrolled = false;  // false: no identity stored yet
};

// The stored identity. A missing row is no error (enrolled = false); a failed read or a row
// that does not decode is returned as the error.
common::Result<StoredIdentity> LoadIdentity(store::KV& kv);

// Stores the identity under "identity"; refuses one whose device id is empty.
common::Error SaveIdentity(store::KV& kv, const link::Identity& id);

}  // namespace velmora::env
