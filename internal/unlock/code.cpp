/*
 * Turns an instant into a step, a step into a code, and a typed code back into the step it belongs
 * to. match builds on the other two and returns the step rather than a yes or no, so that a caller
 * can remember which steps are spent.
 */
#include "internal/unlock/code.h"

#include <openssl/crypto.h>

#include <array>

#include "internal/common/crypto.h"

namespace velmora::unlock {

int64_t stepOf(common::SysTime t) {
  const int64_t s = std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
  // Floor division, so an instant before 1970 does not share step 0 with the one after.
  return s >= 0 ? s / kStepSeconds : -((-s + kStepSeconds - 1) / kStepSeconds);
}

std::string code(std::string_view secret, uint64_t step) {
  std::array<char, 8> counter{};
  for (int i = 7; i >= 0; --i) {
    counter[size_t(i)] = char(step & 0xff);
    step >>= 8;
  }
  std::string mac = common::HmacSha1(secret, std::string_view(counter.data(), counter.size()));
  // The empty result can match nothing, since match asks for six characters.
  if (mac.size() != 20) return {};
  const auto* h = reinterpret_cast<const unsigned char*>(mac.data());
  // The offset is 0 to 15, so the last byte read, off + 3, is at most 18 of 0 to 19.
  const unsigned off = h[19] & 0x0f;
  const uint32_t bin = (uint32_t(h[off] & 0x7f) << 24) | (uint32_t(h[off + 1]) << 16) |
                       (uint32_t(h[off + 2]) << 8) | uint32_t(h[off + 3]);
  common::Wipe(mac);
  std::string out(6, '0');
  uint32_t v = bin % 1000000;
  for (int i = 5; i >= 0; --i) {
    out[size_t(i)] = char('0' + v % 10);
    v /= 10;
  }
  return out;
}

std::optional<int64_t> match(std::string_view secret, std::string_view typed, common::SysTime now) {
  if (secret.empty() || typed.size() != 6) return std::nullopt;
  // ASCII digits only: no locale's idea of a digit, no other script's.
  for (char ch : typed)
    if (ch < '0' || ch > '9') return std::nullopt;
  const int64_t t = stepOf(now);
  const int64_t steps[3] = {t, t - 1, t + 1};
  std::optional<int64_t> found;
  for (int64_t s : steps) {
    if (s < 0) continue;  // no code exists before the first step
    std::string want = code(secret, uint64_t(s));
    const bool same = want.size() == 6 && CRYPTO_memcmp(want.data(), typed.data(), 6) == 0;
    common::Wipe(want);
    // No early exit: the remaining steps are still computed, and the first match in the order is
    // kept.
    if (same && !found) found = s;
  }
  return found;
}

}  // namespace velmora::unlock
