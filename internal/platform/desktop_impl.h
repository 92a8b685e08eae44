#pragma once
// The model's desktop inside the platform package, shared by its four files: the store
// (desktop_store.cpp), the tray's own calls (desktop.cpp), the model's side that the child and
// the operator drive (desktop_model.cpp) and the broker's work (desktop_broker.cpp). Nothing
// outside those files includes it.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/common/error.h"
#include "internal/common/json.h"
#include "internal/common/result.h"
#include "internal/platform/desktop.h"
#include "internal/platform/registry_db.h"

namespace velmora::platform::desktop_impl {

inline constexpr size_t kKeep = 20;       // records shown
inline constexpr size_t kKeepRows = 100;  // records kept per session
inline constexpr size_t kMaxMenu = 64;

// Who calls: the session whose desktop it acts on and the calling process.
struct Who {
  uint32_t session = 0;
  uint32_t pid = 0;
  uint32_t uid = 0;
};

// ---- The store (desktop_store.cpp).

common::Result<std::shared_ptr<detail::Conn>> desktopDb();

template <class F>
auto withDb(F fn) -> decltype(fn(std::declval<detail::Db&>())) {
  auto conn = desktopDb();
  if (!conn) return conn.error();
  std::lock_guard l((*conn)->mu);
  return fn(*(*conn)->db);
}

std::filesystem::path icoPath(uint32_t session);
// A process instance's start (clock ticks since boot), -1 when it has ended.
int64_t startOf(uint32_t pid);
bool alive(uint32_t pid, int64_t start);
Who directWho();
common::Error checkText(std::string_view s);
common::Error checkIco(std::string_view ico);
common::Error needDesktop(const Who& w);
common::Error ensureRow(detail::Db& db, uint32_t session);
common::Error mustBeTray(detail::Db& db, const Who& w);
common::Error writeIco(uint32_t session, std::string_view ico);
common::Error run(detail::Db& db, std::string_view sql, const std::function<void(detail::Stmt&)>& bind);
common::Error trim(detail::Db& db, std::string_view table, uint32_t session);
common::Json itemsJson(const std::vector<DesktopMenuItem>& items);
common::Result<std::vector<DesktopMenuItem>> itemsFrom(const common::Json& j);
common::Result<uint32_t> lastInput(uint32_t session);
common::Result<std::string> foreground(uint32_t session);
common::Result<std::string> sessionSid(uint32_t session);

struct FilterValues {
  bool active = false;
  uint32_t type = 0;
  bool hotkey = false;
  bool byUs = false;
};
FilterValues readFilter(const std::string& sid);
common::Error writeActive(const std::string& sid, bool active);

// ---- The tray's own calls, for a known caller (desktop.cpp).

common::Error addIcon(const Who& w, uint32_t color, std::string_view ico, std::string_view tip);
common::Error setIcon(const Who& w, uint32_t color, std::string_view ico);
common::Error setTip(const Who& w, std::string_view tip);
common::Error balloon(const Who& w, std::string_view title, std::string_view text);
common::Error deleteIcon(const Who& w);
common::Result<DesktopPoll> take(const Who& w);
common::Error answer(const Who& w, int64_t seq, std::string_view error, const std::vector<DesktopMenuItem>& items);
common::Result<std::string> createMutex(const Who& w, std::string_view name);
common::Error releaseMutex(const Who& w, std::string_view key);
common::Error journalWindow(const Who& w, uint32_t pid, std::string_view view, const std::vector<std::string>& args,
                            bool ended);
common::Error sendKey(const Who& w, uint16_t vk, bool up);
common::Result<DesktopPoll> pollFrom(const common::Json& j);
common::Json pollJson(const DesktopPoll& p);

// ---- The model's side (desktop_model.cpp).

common::Json stateJson(const DesktopState& s);
common::Result<DesktopState> stateFrom(const common::Json& j);
common::Result<DesktopState> show(uint32_t session);
common::Result<std::vector<DesktopMenuItem>> send(uint32_t session, std::string_view kind, uint32_t id,
                                                  std::chrono::milliseconds timeout);
common::Error setIdle(uint32_t session, std::optional<uint32_t> secs);
common::Error setForeground(uint32_t session, uint32_t pid, std::string_view image);
common::Error clear(uint32_t session);
common::Error setColorFilter(uint32_t session, bool active);
common::Error setBroken(uint32_t session, bool broken);
common::Error modelOnly();

}  // namespace velmora::platform::desktop_impl
