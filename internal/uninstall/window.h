#pragma once
// The uninstall authorisation window: an hour during which removing the agent counts as
// authorised, opened by the console's "uninstall" command or by a parent code. It lives in
// the store so the stop hook and the cleanup command of another process see it; nothing
// deletes it, it expires.
#include <chrono>
#include <string_view>

#include "internal/common/clock.h"
#include "internal/common/error.h"
#include "internal/store/kv.h"

namespace velmora::uninstall {

// Store key: the end of the window, Unix seconds in decimal.
inline constexpr std::string_view kUntilKey = "uninstall.until";
inline constexpr std::chrono::seconds kWindow{3600};

// Opens the window for one hour from now, replacing any earlier one.
common::Error Authorize(store::KV& kv, common::SysTime now);
// True while now lies strictly before the stored end; a missing or unreadable end is closed.
bool Authorized(store::KV& kv, common::SysTime now);

}  // namespace velmora::uninstall
