#pragma once
// Parent codes on the console's side: the secret shared with each device at enrollment is
// kept in the state folder (secrets/<ID>.totp, base32, mode 0600 in a 0700 folder), and the
// code a parent's app would show is computed from it.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "internal/common/clock.h"
#include "internal/common/result.h"

namespace velmora::consolesim {

common::Error SaveParentSecret(const std::filesystem::path& dir, std::string_view deviceID, std::string_view secret);
// The code of the step of `at`, moved by `stepDelta` steps.
common::Result<std::string> ParentCode(const std::filesystem::path& dir, std::string_view deviceID,
                                       common::SysTime at, int64_t stepDelta);

// `console-sim parent-code DEVICE [--at RFC3339] [--step ±N]`: prints the code; returns the
// exit code.
int ParentCodeMain(const std::filesystem::path& dir, const std::vector<std::string>& args);

}  // namespace velmora::consolesim
