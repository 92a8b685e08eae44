#pragma once
// Settings given at installation, in HKEY_LOCAL_MACHINE "SOFTWARE\Velmora". Readers fall back
// silently (default console address, empty code); writers ignore their errors: none of these
// may stop the caller. Each has a form over a given registry for tests and tools.
#include <string>
#include <string_view>

#include "internal/common/error.h"
#include "internal/platform/registry.h"

namespace velmora::env {

inline constexpr std::string_view kSettingsKey = "SOFTWARE\\Velmora";

// The console base address used when none is configured: the build's console origin followed
// by "/velmora".
std::string DefaultServerURL();

// A configured console address as used: trimmed, without trailing "/"; the default when
// nothing is left.
std::string NormalizeServerURL(std::string_view raw);

// Whether a console address (as normalised above) can be used at all: http or https, a host
// name, no blank or control character inside. The error says what is wrong, in French.
common::Error CheckServerURL(std::string_view url);

// `ServerURL`, trimmed, without trailing "/"; the default when missing or blank.
std::string ServerURL();
std::string ServerURL(platform::Registry& reg);

// `EnrollCode`, trimmed; empty when missing.
std::string EnrollCode();
std::string EnrollCode(platform::Registry& reg);

// Deletes `EnrollCode`; errors ignored.
void ClearEnrollCode();
void ClearEnrollCode(platform::Registry& reg);

// Writes `EnrollStatus` ("ok", "already", "refused" or "retry"), creating the key if needed;
// errors ignored.
void SetEnrollStatus(std::string_view status);
void SetEnrollStatus(platform::Registry& reg, std::string_view status);

// `ProductCode`, trimmed; empty when missing.
std::string ProductCode();
std::string ProductCode(platform::Registry& reg);

}  // namespace velmora::env
