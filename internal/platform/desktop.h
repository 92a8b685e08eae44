#pragma once
// The desktop of each interactive session on the machine model: the calls shaped like the
// Win32 ones the child's interface makes (Shell_NotifyIcon, the tray window's messages,
// CreateMutex in the "Local\" namespace, GetLastInputInfo, GetTickCount, the foreground
// window), and the model's side that shows a desktop and acts as the child would.
//
// One desktop per session, in $ROOT/model/desktop.db, emptied when the session is opened and
// when it ends. A desktop holds one notification-area icon (the agent's: colour, pixels as an
// .ico file, tip) with the process that added it, the balloons shown, a journal of the window
// processes the interface started, the last-input tick, the foreground program and the inputs
// waiting for the icon's process (right-click, menu choice, clicks, shell restart).
//
// Only the processes of a session (and LocalSystem) change its desktop: the tray-side calls
// act on the caller's own session, which the broker fixes from the caller's account and
// environment; the model's side is LocalSystem's (`velmora-machine desktop`).
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/common/result.h"

namespace velmora::platform {

// ERROR_ALREADY_EXISTS: a named mutex that another live process holds.
extern const common::Error kErrAlreadyExists;
// Shell_NotifyIcon returning FALSE: the caller has no icon on its session's desktop.
extern const common::Error kErrNoIcon;

// The error of an input sent to a session whose icon has no live process behind it.
common::Error NoTrayError(uint32_t session);

// One menu item as the tray built it for a right-click.
struct DesktopMenuItem {
  uint32_t id = 0;
  std::string text;
  bool checked = false;
  bool grayed = false;
};

// An input waiting for the icon's process. Kinds: "menu" (a right-click closed without a
// choice), "click" (a right-click choosing id), "tray-click", "balloon-click",
// "taskbar-created" (the shell restarted).
struct DesktopInput {
  int64_t seq = 0;
  std::string kind;
  uint32_t id = 0;
};

// What the icon's process learns on each poll: the inputs it has now taken and the session's
// lock flag.
struct DesktopPoll {
  bool locked = false;
  std::vector<DesktopInput> inputs;
};

// ---- The icon's process (its own session's desktop).

// NIM_ADD: the icon with its colour (0xRRGGBB), pixels (an .ico file's bytes) and tip; the
// calling process becomes the icon's. Replaces an icon left by a process that has ended.
common::Error DesktopAddIcon(uint32_t color, std::string_view ico, std::string_view tip);
// NIM_MODIFY of the colour and pixels, or of the tip.
common::Error DesktopSetIcon(uint32_t color, std::string_view ico);
common::Error DesktopSetTip(std::string_view tip);
// NIM_MODIFY with NIF_INFO: a balloon, recorded with the model's wall time.
common::Error DesktopBalloon(std::string_view title, std::string_view text);
// NIM_DELETE.
common::Error DesktopDeleteIcon();
// Takes the inputs waiting for the caller's icon and reads the session's lock flag.
common::Result<DesktopPoll> DesktopTake();
// Answers an input taken: an error text (empty when done) and, for a right-click, the items
// the menu showed.
common::Error DesktopAnswer(int64_t seq, std::string_view error, const std::vector<DesktopMenuItem>& items);

// GetTickCount: milliseconds since boot on 32 bits (wraps after 49.7 days).
uint32_t TickCount();
// GetLastInputInfo: the tick of the session's last input.
common::Result<uint32_t> LastInputTick();
// The full image path of the foreground window's process (QueryFullProcessImageName).
common::Result<std::string> ForegroundImage();

// CreateMutex with a name: "Local\NAME" (or a bare NAME) lives in the caller's session,
// "Global\NAME" in the machine's. The mutex is freed when its handle closes or its holder ends.
class NamedMutex {
 public:
  NamedMutex(std::string key, uint32_t session) : key_(std::move(key)), session_(session) {}
  NamedMutex(NamedMutex&& o) noexcept : key_(std::move(o.key_)), session_(o.session_), held_(o.held_) {
    o.held_ = false;
  }
  NamedMutex& operator=(NamedMutex&&) = delete;
  NamedMutex(const NamedMutex&) = delete;
  ~NamedMutex() { Close(); }
  // CloseHandle.
  void Close();

 private:
  std::string key_;
  uint32_t session_;
  bool held_ = true;
};
common::Result<NamedMutex> CreateNamedMutex(std::string_view name);

// Notes a window process the interface started (or its end) in the session's journal.
common::Error DesktopJournalWindow(uint32_t pid, std::string_view view, const std::vector<std::string>& args,
                                   bool ended);

// SendInput of one key event to the caller's session's desktop. The desktop knows one
// shortcut, the colour filter's (left Windows key, left Ctrl, C down, then up in reverse
// order): whole, with "HotkeyEnabled" 1 in the user's ColorFiltering key and the session
// unlocked, it toggles "Active" there. A locked session's desktop gets no keys.
inline constexpr uint16_t kVkLWin = 0x5B;
inline constexpr uint16_t kVkLControl = 0xA2;
inline constexpr uint16_t kVkC = 0x43;
common::Error SendKey(uint16_t vk, bool up);

// The colour filter's values, in the session user's HKU\<SID>\Software\Microsoft\ColorFiltering,
// where Windows keeps them, and the interface's marker under Software\Velmora.
inline constexpr std::string_view kColorFilterKey = "Software\\Microsoft\\ColorFiltering";
inline constexpr std::string_view kVelmoraUserKey = "Software\\Velmora";

// ---- The model's side (LocalSystem: velmora-machine, tests).

struct DesktopBalloonRecord {
  std::string at;  // RFC 3339, model wall time
  std::string title, text;
};
struct DesktopWindowRecord {
  uint32_t pid = 0;
  bool running = false;
  std::string view;
  std::vector<std::string> args;
};
struct DesktopState {
  std::optional<uint32_t> icon;  // colour; none when no live process shows an icon
  std::string tip;
  std::vector<DesktopBalloonRecord> balloons;  // the last 20, oldest first
  std::vector<DesktopWindowRecord> windows;    // the last 20, oldest first
  uint32_t idleSec = 0;
  std::string foreground;  // file name of the foreground program, lower case; empty when none
  // The colour filter (values read as 0 when absent or unreadable).
  bool filterActive = false;
  uint32_t filterType = 0;
  bool grayByUs = false;
};
common::Result<DesktopState> DesktopShow(uint32_t session);
// The .ico file of the session's icon (empty when none).
common::Result<std::string> DesktopIconFile(uint32_t session);

// Sends an input to the session's icon and waits until its process has handled it. For a
// right-click ("menu", "click") answers the items the menu showed. Fails with NoTrayError when
// no live process holds the icon, or when it ends or stops answering meanwhile; with the
// tray's answer when it refused the input (a grayed or absent item).
common::Result<std::vector<DesktopMenuItem>> DesktopSend(uint32_t session, std::string_view kind, uint32_t id,
                                                         std::chrono::milliseconds timeout);
// The idle time: input stopped secs seconds ago, or none for input going on (the default).
common::Error DesktopSetIdle(uint32_t session, std::optional<uint32_t> secs);
// The foreground window's process: a process of the session, or a program named by its image.
common::Error DesktopSetForegroundPid(uint32_t session, uint32_t pid);
common::Error DesktopSetForegroundImage(uint32_t session, std::string_view image);
// The child switches the colour filter as Settings would (sets "Active").
common::Error DesktopSetColorFilter(uint32_t session, bool active);
// The shortcut stops (broken) or resumes having any effect.
common::Error DesktopSetShortcutBroken(uint32_t session, bool broken);
// Empties the session's desktop (logon, logoff).
common::Error DesktopClear(uint32_t session);

// The fixed sizes of the model's texts: a tip, a balloon's title and text, a window's view and
// arguments are refused beyond them (the interface cuts its texts to the fields before).
inline constexpr size_t kDesktopMaxText = 1024;
inline constexpr size_t kDesktopMaxIco = 64 * 1024;

}  // namespace velmora::platform
