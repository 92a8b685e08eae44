#pragma once
// The few Win32 user-interface services the child's interface needs: the notification-area
// icon with its hidden window (one-second timer, session notifications, wake message), the
// pop-up menu, balloons, the single-instance lock, input idleness, the foreground program,
// the workstation lock and the start of window processes. Everything here runs over the
// platform's desktop facility (internal/platform/desktop.h), which a Win32 one replaces call
// for call; the pieces that are the same on every platform (icon pixels, field cutting, the
// window procedure's dispatch) are plain functions tested on their own.
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/common/result.h"

namespace velmora::winui {

struct MenuItem {
  uint32_t ID = 0;  // 0 with an empty text: a separator
  std::string Text;
  bool Checked = false;
  bool Grayed = false;
};

// The tray's callbacks, all run on the tray's thread.
struct Handlers {
  std::function<void()> OnWake;
  std::function<void()> OnTimer;
  std::function<std::vector<MenuItem>()> OnMenu;
  std::function<void(uint32_t)> OnCommand;
  std::function<void()> OnBalloonClick;
  std::function<void()> OnTrayClick;
  std::function<void(bool)> OnSession;  // true on lock, false on unlock
};

struct Color {
  uint8_t R = 0, G = 0, B = 0;
  bool operator==(const Color&) const = default;
};

// ---- Window messages of the tray window.
inline constexpr uint32_t kWmDestroy = 0x0002;
inline constexpr uint32_t kWmClose = 0x0010;
inline constexpr uint32_t kWmNull = 0x0000;
inline constexpr uint32_t kWmContextMenu = 0x007B;
inline constexpr uint32_t kWmTimer = 0x0113;
inline constexpr uint32_t kWmWtsSessionChange = 0x02B1;
inline constexpr uint32_t kWmApp = 0x8000;
inline constexpr uint32_t kWmWake = kWmApp + 1;
inline constexpr uint32_t kWmIcon = kWmApp + 2;
inline constexpr uint32_t kNinSelect = 0x0400;
inline constexpr uint32_t kNinBalloonUserClick = 0x0405;
inline constexpr uint32_t kWtsSessionLock = 7;
inline constexpr uint32_t kWtsSessionUnlock = 8;
inline constexpr uint32_t kTimerId = 1;

// ---- Fixed fields of the notification data, in UTF-16 units.
inline constexpr size_t kTipUnits = 128;
inline constexpr size_t kTitleUnits = 64;
inline constexpr size_t kInfoUnits = 256;

// The text cut to fit a field of that many UTF-16 units with its ending zero (units − 1 at
// most), on whole characters: never half a UTF-8 sequence nor half a surrogate pair. Invalid
// UTF-8 bytes count as U+FFFD, as the conversion to UTF-16 makes them.
std::string CutField(std::string_view text, size_t units);
// The length of a text in UTF-16 units (same conversion).
size_t Utf16Units(std::string_view text);

// ---- The icon: 32 × 32 pixels, 32-bit colour with premultiplied alpha, each pixel
// 0xAARRGGBB (so B, G, R, A in memory), row 0 at the top.
using IconPixels = std::array<uint32_t, 32 * 32>;
IconPixels DrawIcon(Color c);
// The pixels as an .ico file (one 32 × 32 32-bit image, bottom-up rows, an all-zero mask).
std::string IcoFile(const IconPixels& px);

// The tray icon and its hidden window.
class Tray {
 public:
  explicit Tray(Handlers h);
  ~Tray();
  Tray(const Tray&) = delete;
  Tray& operator=(const Tray&) = delete;

  Handlers H;

  // Creates the window and the icon and runs the message loop on the calling thread until
  // the window is destroyed (WM_CLOSE, SIGTERM, or the end of the session).
  common::Error Run(std::string_view tip, Color colour);
  // On the tray's thread.
  void SetTip(std::string_view text);
  void SetIcon(Color colour);
  void Balloon(std::string_view title, std::string_view text);
  // From any thread: posts the wake message (dropped when no window exists).
  void Wake();
  // From any thread: posts WM_CLOSE.
  void Close();

  // The window procedure: what each message does. Run feeds it; tests may too.
  int64_t Dispatch(uint32_t msg, uint64_t wParam, int64_t lParam);
  // The registered "TaskbarCreated" message.
  uint32_t TaskbarCreated() const { return taskbar_; }

 private:
  struct Msg {
    uint32_t msg;
    uint64_t wParam;
    int64_t lParam;
  };
  struct Choice {
    int64_t seq = 0;      // the desktop input being answered (0: none)
    bool choose = false;  // the child chose an item
    uint32_t id = 0;
  };
  void post(Msg m);
  void addIcon();
  void showMenu();
  void pollDesktop(bool first);

  int wakeFd_ = -1;  // eventfd: posted messages are waiting
  uint32_t taskbar_ = 0;
  std::mutex mu_;
  std::string tip_;  // guarded by mu_
  std::deque<Msg> queue_;  // guarded by mu_
  bool window_ = false;    // guarded by mu_: the window exists, posts are taken
  bool wakePending_ = false;  // guarded by mu_
  // The tray's thread only.
  Color colour_{};
  bool iconShown_ = false;
  bool quit_ = false;
  bool locked_ = false;
  Choice choice_;
};

// CreateMutex("Local\" + name): the release closes the handle; not first when another live
// process of the session holds it (the release then does nothing).
struct Instance {
  std::function<void()> Release;
  bool First = false;
};
Instance SingleInstance(std::string_view name);

// Per-monitor DPI awareness when offered, else the system-wide one. Nothing to do on the
// machine model, which draws nothing on a screen.
void DPIAware();

// Seconds since the last input: (now − last) / 1000 on unsigned 32-bit ticks, so the tick
// counter's wrap after 49.7 days is harmless.
uint32_t IdleSeconds(uint32_t nowTick, uint32_t lastInputTick);
// 0 when the last-input query fails.
uint32_t LastInputIdleSec();

// The file name of the foreground window's program, lower case ("chrome.exe"); empty on any
// failure or when the image path is longer than 520 UTF-16 units.
std::string ForegroundApp();
// The file name part of an image path, lower case (empty beyond 520 UTF-16 units).
std::string ImageFileName(std::string_view imagePath);

// The pauses of SetGray, injectable so tests do not wait.
using Sleeper = std::function<void(std::chrono::milliseconds)>;
void RealSleep(std::chrono::milliseconds d);
// Switches the colour filter in grayscale on or off with its shortcut: on sets "FilterType" 0
// and "HotkeyEnabled" 1 first and marks "GrayByUs"; off happens only with that marker, and
// removes it. Three attempts, each the six key events 15 ms apart and up to 8 checks 250 ms
// apart; then "le filtre de couleur n'a pas changé d'état". Callers serialise it.
common::Error SetGray(bool wanted, const Sleeper& sleep = RealSleep);
// "Active" is 1 in the user's ColorFiltering key; "GrayByUs" is 1 under Software\Velmora.
bool GrayActive();
bool GrayMarker();

// LockWorkStation.
common::Error LockWorkStation();

// A command line from its words, each quoted by CommandLineToArgvW's rules, so the program
// started reads back exactly these words (blanks, quotes and backslashes included).
std::string CommandLine(const std::vector<std::string>& argv);

// A window process of the interface, started in the caller's session as the caller's account
// (CreateProcess) and noted in the session's desktop journal with its view and arguments.
class WindowProcess {
 public:
  ~WindowProcess();
  WindowProcess(const WindowProcess&) = delete;
  WindowProcess& operator=(const WindowProcess&) = delete;
  uint32_t Pid() const { return pid_; }
  // Blocks until the process ends (one waiting task at a time), notes its end and answers its
  // exit code. Done() is true from then on.
  common::Result<int> Wait();
  bool Done() const { return done_.load(); }
  // TerminateProcess on this very process (never on a reused pid); nothing once it has ended.
  void Kill();

 private:
  friend common::Result<std::unique_ptr<WindowProcess>> StartWindow(const std::string&, std::string_view,
                                                                    const std::vector<std::string>&);
  WindowProcess() = default;
  uint32_t pid_ = 0;
  int pidfd_ = -1;
  std::string view_;
  std::vector<std::string> args_;
  std::atomic<bool> done_{false};
  std::mutex waitMu_;
  struct Handle;
  std::unique_ptr<Handle> handle_;
};
// args are the window's "key=value" words as the command line carries them (for the journal).
common::Result<std::unique_ptr<WindowProcess>> StartWindow(const std::string& commandLine, std::string_view view,
                                                           const std::vector<std::string>& args);

}  // namespace velmora::winui
