#pragma once
// The policy store: holds the newest verified policy in memory and the last two accepted
// envelopes in the key-value store under "policy.cache", and hands out copies.
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "internal/common/error.h"
#include "internal/common/result.h"
#include "internal/policy/policy.h"
#include "internal/policy/verify.h"
#include "internal/store/kv.h"

namespace velmora::policy {

// Key of the cache entry in the key-value store.
inline constexpr const char* kCacheKey = "policy.cache";

class Store {
 public:
  // kv must outlive the store. key is the console's Ed25519 public key; an empty deviceId
  // accepts a policy issued for any device.
  Store(store::KV& kv, std::string key, std::string deviceId);
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Offers a new envelope. Refused envelopes change nothing, in memory or in the cache.
  // Errors: those of Verify, kErrOtherDevice, kErrTooOld (an equal version too),
  // "écriture du cache de politique : <cause>".
  common::Error Accept(std::string_view kid, std::string_view payload, std::string_view sig);

  // A copy of the held policy; later changes do not reach it.
  Policy Current() const;
  // True once a verified policy is held (restored at start or accepted).
  bool Restored() const;

 private:
  friend common::Result<std::unique_ptr<Store>> OpenStore(store::KV&, std::string, std::string);
  common::Error restore();
  bool forThisDevice(const Policy& p) const { return deviceId_.empty() || p.deviceId == deviceId_; }

  store::KV& kv_;
  const std::string key_;
  const std::string deviceId_;

  mutable std::shared_mutex mu_;
  Policy current_;
  std::optional<Envelope> currentEnv_;
  std::optional<Envelope> previousEnv_;
  bool restored_ = false;
};

// Builds the store on the default policy and restores the cached one: the newer envelope
// when it still verifies for this device, else the older one. A cache that cannot be decoded,
// or that was sealed under a machine key since lost (store::kErrUnreadable), leaves the
// default policy; one that cannot be read fails with "lecture du cache de politique : <cause>".
common::Result<std::unique_ptr<Store>> OpenStore(store::KV& kv, std::string key, std::string deviceId);

}  // namespace velmora::policy
