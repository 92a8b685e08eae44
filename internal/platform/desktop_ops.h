#pragma once
// The desktop's operations as the broker serves them (rows of broker_ops.cpp). The icon's
// calls act on the caller's own session, which the broker works out from the caller's account
// and environment, and on the caller's own process (its pid from SO_PEERCRED): a process
// cannot name another session's desktop.
#include "internal/common/json.h"
#include "internal/common/result.h"
#include "internal/platform/broker.h"
#include "internal/platform/desktop.h"

namespace velmora::platform::broker::desk {

using Work = common::Result<common::Json> (*)(const Caller&, const common::Json&);

common::Result<common::Json> Add(const Caller& c, const common::Json& a);
common::Result<common::Json> SetIcon(const Caller& c, const common::Json& a);
common::Result<common::Json> SetTip(const Caller& c, const common::Json& a);
common::Result<common::Json> Balloon(const Caller& c, const common::Json& a);
common::Result<common::Json> Delete(const Caller& c, const common::Json& a);
common::Result<common::Json> Take(const Caller& c, const common::Json& a);
common::Result<common::Json> Answer(const Caller& c, const common::Json& a);
common::Result<common::Json> LastInput(const Caller& c, const common::Json& a);
common::Result<common::Json> Foreground(const Caller& c, const common::Json& a);
common::Result<common::Json> Mutex(const Caller& c, const common::Json& a);
common::Result<common::Json> Unmutex(const Caller& c, const common::Json& a);
common::Result<common::Json> Window(const Caller& c, const common::Json& a);
common::Result<common::Json> Key(const Caller& c, const common::Json& a);

// The menu items a tray answers with (a child's process writes them): checked types, at most
// 64 items of at most kDesktopMaxText bytes.
common::Result<std::vector<DesktopMenuItem>> ItemsFrom(const common::Json& j);

// The model's side, LocalSystem's.
common::Result<common::Json> Show(const Caller& c, const common::Json& a);
common::Result<common::Json> Send(const Caller& c, const common::Json& a);
common::Result<common::Json> Idle(const Caller& c, const common::Json& a);
common::Result<common::Json> SetForeground(const Caller& c, const common::Json& a);
common::Result<common::Json> Clear(const Caller& c, const common::Json& a);
common::Result<common::Json> Filter(const Caller& c, const common::Json& a);
common::Result<common::Json> Shortcut(const Caller& c, const common::Json& a);

}  // namespace velmora::platform::broker::desk
