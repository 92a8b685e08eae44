/*
 * Turns a request into a fixed text, signs that text with the Ed25519 seed at the front of the
 * key, and puts the result in headers. Sign parses the URL, takes a timestamp from nextTS and sets
 * the headers last, so a failure leaves the request as it was. SignChallenge signs the nonce
 * directly and touches neither clock nor counter. The counter is guarded by mu_ and can be backed
 * by a key-value store.
 */
#include "internal/link/signer.h"

#include <cctype>
#include <algorithm>
#include <charconv>
#include <chrono>

#include "internal/common/codec.h"
#include "internal/common/crypto.h"

namespace velmora::link {

using common::Error;
using common::Result;

std::string_view APIPath(std::string_view escapedPath) {
  auto i = escapedPath.find("/api/v1/");
  return i == std::string_view::npos ? escapedPath : escapedPath.substr(i);
}

std::string SigningString(std::string_view method, std::string_view path, std::string_view ts,
                          std::string_view body) {
  std::string out;
  // 67 is the 64 hex digits of the hash plus the three newlines.
  out.reserve(method.size() + path.size() + ts.size() + 67);
  // toupper is undefined for negative values, hence the cast to unsigned char.
  for (char c : method) out += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  out += '\n';
  out += path;
  out += '\n';
  out += ts;
  out += '\n';
  out += common::HexEncode(common::Sha256(body));
  return out;
}

Signer::Signer(std::string deviceID, std::string key, const common::WallClock& clock)
    : deviceID_(std::move(deviceID)), key_(std::move(key)), now_(clock) {}

Signer::~Signer() {
  common::Wipe(key_);
}

std::mutex& SignedCallMutex() {
  static std::mutex mu;
  return mu;
}

namespace {
int64_t storedLast(store::KV& kv) {
  auto [value, found, err] = kv.Get(kLastTsKey);
  int64_t v = 0;
  if (err || !found) return 0;
  auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), v);
  // A partly numeric value such as "12x" counts as 0, like a missing one.
  return ec == std::errc() && p == value.data() + value.size() ? v : 0;
}
}  // namespace

void Signer::KeepLastIn(store::KV* kv) {
  std::lock_guard l(mu_);
  kv_ = kv;
}

int64_t Signer::nextTS() {
  std::lock_guard l(mu_);
  auto t = std::chrono::duration_cast<std::chrono::seconds>(now_.Now().time_since_epoch()).count();
  if (kv_) last_ = std::max(last_, storedLast(*kv_));
  // With last_ at 1001, a clock at 940 gives 1002 and a clock at 1010 gives 1010.
  last_ = last_ < t ? t : last_ + 1;
  // A failed store write is ignored; last_ still grows in memory.
  if (kv_) (void)kv_->Put(kLastTsKey, std::to_string(last_));
  return last_;
}

Error Signer::Sign(Request& req, std::string_view body) {
  auto u = ParseURL(req.url);
  if (!u) return Error::Wrap("signature", u.error());
  std::string ts = std::to_string(nextTS());
  auto sig = common::Ed25519Sign(std::string_view(key_).substr(0, common::kEd25519SeedSize),
                                 SigningString(req.method, APIPath(u->path), ts, body));
  if (!sig) return Error::Wrap("signature", sig.error());
  req.SetHeader(kHeaderDevice, deviceID_);
  req.SetHeader(kHeaderTs, ts);
  req.SetHeader(kHeaderSig, common::Base64Encode(*sig));
  return Error();
}

Result<std::string> Signer::SignChallenge(std::string_view nonce) const {
  auto sig = common::Ed25519Sign(std::string_view(key_).substr(0, common::kEd25519SeedSize), nonce);
  if (!sig) return Error::Wrap("signature", sig.error());
  return common::Base64Encode(*sig);
}

}  // namespace velmora::link
