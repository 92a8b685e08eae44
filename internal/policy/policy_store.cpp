/*
 * Keeps one verified policy in memory and mirrors its envelope, with the one accepted before it,
 * to the key-value store. OpenStore builds a Store and calls restore, which reads the cache and
 * puts its envelopes through Verify again; Accept takes new envelopes through that same check. The
 * policy, both envelopes and the restored flag change together under mu_, held exclusively to
 * write and shared to read.
 */
#include "internal/policy/policy_store.h"

#include <mutex>

#include "internal/common/json.h"
#include "internal/store/store.h"

namespace velmora::policy {

using common::Error;
using common::Json;
using common::Result;

namespace {

// The cache entry: {"current": Envelope, "previous": Envelope}, each left out when absent.
struct CacheFile {
  std::optional<Envelope> current;
  std::optional<Envelope> previous;
};

}  // namespace

Error Decode(const Json& j, Envelope& out) {
  common::ObjReader r(j);
  r.Get("kid", out.kid).Get("payload", out.payload).Get("sig", out.sig);
  return r.err();
}

namespace {

Error Decode(const Json& j, CacheFile& out) {
  common::ObjReader r(j);
  r.Get("current", out.current).Get("previous", out.previous);
  return r.err();
}

common::OJson encode(const Envelope& e) {
  common::OJson j = common::OJson::object();
  j["kid"] = e.kid;
  j["payload"] = e.payload;
  j["sig"] = e.sig;
  return j;
}

std::string encodeCache(const Envelope& current, const std::optional<Envelope>& previous) {
  common::OJson j = common::OJson::object();
  j["current"] = encode(current);
  if (previous) j["previous"] = encode(*previous);
  return common::DumpJson(j);
}

}  // namespace

Store::Store(store::KV& kv, std::string key, std::string deviceId)
    : kv_(kv), key_(std::move(key)), deviceId_(std::move(deviceId)), current_(DefaultPolicy()) {}

Error Store::restore() {
  auto got = kv_.Get(kCacheKey);
  // A row sealed under a lost machine key can never be read again; failing here would stop
  // every start for good, so it counts as a cache that cannot be decoded.
  if (got.err && got.err.Is(store::kErrUnreadable)) return {};
  if (got.err) return Error::Wrap("lecture du cache de politique", got.err);
  if (!got.found) return {};
  CacheFile cache;
  if (common::DecodeJson(got.value, cache)) return {};  // undecodable: start on the default policy

  std::unique_lock lock(mu_);
  // The newer envelope is tried first, and the first that verifies for this device wins. With
  // current v2 badly signed and previous v1 good, the first pass continues and the second installs
  // v1.
  for (bool newer : {true, false}) {
    const std::optional<Envelope>& env = newer ? cache.current : cache.previous;
    if (!env) continue;
    auto p = Verify(env->kid, env->payload, env->sig, key_);
    if (!p || !forThisDevice(*p)) continue;
    current_ = std::move(p).value();
    currentEnv_ = env;
    // After a fallback no older envelope is left, so previousEnv_ is emptied. The next Accept
    // writes the restored envelope as "previous", and the failed one drops out of the cache.
    previousEnv_ = newer ? cache.previous : std::nullopt;
    restored_ = true;
    break;
  }
  return {};
}

Result<std::unique_ptr<Store>> OpenStore(store::KV& kv, std::string key, std::string deviceId) {
  auto s = std::make_unique<Store>(kv, std::move(key), std::move(deviceId));
  if (Error err = s->restore()) return err;
  return s;
}

Error Store::Accept(std::string_view kid, std::string_view payload, std::string_view sig) {
  auto p = Verify(kid, payload, sig, key_);
  if (!p) return p.error();
  if (!forThisDevice(*p)) return kErrOtherDevice;

  std::unique_lock lock(mu_);
  // Compared under the lock, so two concurrent calls cannot both pass against the same held
  // version. Holding 5 refuses 4 and 5 and takes 6.
  if (current_.version >= p->version) return kErrTooOld;
  Envelope env{std::string(kid), std::string(payload), std::string(sig)};
  // The write comes before the members change: when Put fails, the old policy and envelopes are
  // still held and the same version can be offered again.
  if (Error err = kv_.Put(kCacheKey, encodeCache(env, currentEnv_)))
    return Error::Wrap("écriture du cache de politique", err);
  previousEnv_ = std::move(currentEnv_);
  currentEnv_ = std::move(env);
  current_ = std::move(p).value();
  restored_ = true;
  return {};
}

Policy Store::Current() const {
  std::shared_lock lock(mu_);
  return current_;
}

bool Store::Restored() const {
  std::shared_lock lock(mu_);
  return restored_;
}

}  // namespace velmora::policy
