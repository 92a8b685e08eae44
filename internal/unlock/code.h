#pragma once
// Parent codes: six-digit time-based one-time passwords (HOTP over 30-second steps) computed
// from the secret the console and the PC share since enrollment. The console shows the code
// of the current step; the PC recomputes it offline.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/common/clock.h"

namespace velmora::unlock {

inline constexpr int64_t kStepSeconds = 30;

// The 30-second step of an instant (whole division of Unix seconds, rounding down).
int64_t stepOf(common::SysTime t);

// The six-digit code of a step: HMAC-SHA1 keyed with the secret over the step as an 8-byte
// big-endian counter, dynamic truncation, modulo 1,000,000, leading zeros kept.
std::string code(std::string_view secret, uint64_t step);

// The step whose code the typed code is, among T, T - 1 and T + 1 (T the step of now), in that
// order; none for an empty secret or a code that is not exactly six ASCII digits. All three
// comparisons run in constant time whatever matches, so timing tells nothing.
std::optional<int64_t> match(std::string_view secret, std::string_view typed, common::SysTime now);

}  // namespace velmora::unlock
