#pragma once
// The camera and microphone schedule: whether a moment falls in one of the child's "off"
// periods, and switching both devices through the machine's consent store, keeping the values
// from before the first switch-off so that switching on gives them back.
#include <string_view>
#include <vector>

#include "internal/common/clock.h"
#include "internal/common/error.h"
#include "internal/platform/registry.h"
#include "internal/policy/effective_zone.h"
#include "internal/policy/policy.h"

namespace velmora::webcam {

inline constexpr std::string_view kConsentStore =
    "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\CapabilityAccessManager\\ConsentStore\\";
inline constexpr std::string_view kBackupKey = "SOFTWARE\\Velmora\\ConsentBackup";

// hhmm is "HH:MM". Periods whose texts are not exactly 5 characters are ignored; a period that
// ends before it starts runs across midnight; one that ends where it starts is never in force.
bool Within(const std::vector<policy::Interval>& periods, std::string_view hhmm);
// The same for an instant read in a zone.
bool Within(const std::vector<policy::Interval>& periods, const policy::Zone& zone, common::SysTime t);

// Denies ("Deny") or gives back both devices. Every device is tried; failures are joined.
common::Error Apply(platform::Registry& reg, bool off);

}  // namespace velmora::webcam
