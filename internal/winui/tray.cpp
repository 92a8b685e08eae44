// The tray window over the platform's desktop. Win32 gives the tray a window whose message
// loop receives the wake message, the one-second timer, the icon's callbacks, the session
// notifications, WM_CLOSE and "TaskbarCreated"; here the same loop waits on an eventfd for
// posted messages (wake, close), on its timer, and on the desktop, which it reads every
// 150 ms for the child's inputs and the session's lock flag, so every input is answered
// within a second. SIGTERM is the model's WM_CLOSE.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

#include "internal/platform/desktop.h"
#include "internal/winui/winui.h"

namespace velmora::winui {

using common::Error;

namespace {

constexpr auto kPollEvery = std::chrono::milliseconds(150);
constexpr auto kTimerEvery = std::chrono::seconds(1);
// RegisterWindowMessage answers from 0xC000 up; the model registers one message.
constexpr uint32_t kTaskbarCreatedId = 0xC0DE;

// SIGTERM reaches the loop through a pipe: writing is all a signal handler may do.
int gSigPipe[2] = {-1, -1};
std::once_flag gSigOnce;

void onTerm(int) {
  const int saved = errno;
  if (gSigPipe[1] >= 0) (void)!::write(gSigPipe[1], "x", 1);
  errno = saved;
}

void makeSigPipe() {
  std::call_once(gSigOnce, [] {
    if (::pipe2(gSigPipe, O_CLOEXEC | O_NONBLOCK) != 0) gSigPipe[0] = gSigPipe[1] = -1;
  });
}

uint32_t rgb(Color c) { return uint32_t(c.R) << 16 | uint32_t(c.G) << 8 | c.B; }

std::vector<platform::DesktopMenuItem> shown(const std::vector<MenuItem>& items) {
  std::vector<platform::DesktopMenuItem> out;
  for (const auto& it : items) out.push_back({it.ID, CutField(it.Text, 1024), it.Checked, it.Grayed});
  return out;
}

}  // namespace

Tray::Tray(Handlers h) : H(std::move(h)) { wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK); }

Tray::~Tray() {
  if (wakeFd_ >= 0) ::close(wakeFd_);
}

void Tray::post(Msg m) {
  {
    std::lock_guard l(mu_);
    if (!window_) return;  // PostMessage to no window fails; the caller ignores it
    if (m.msg == kWmWake) {
      if (wakePending_) return;  // one wake drains everything queued before it
      wakePending_ = true;
    }
    queue_.push_back(m);
  }
  uint64_t one = 1;
  (void)!::write(wakeFd_, &one, sizeof(one));
}

void Tray::Wake() { post({kWmWake, 0, 0}); }

void Tray::Close() { post({kWmClose, 0, 0}); }

void Tray::addIcon() {
  std::string tip;
  {
    std::lock_guard l(mu_);
    tip = tip_;
  }
  // A failed icon call is ignored, as a failed Shell_NotifyIcon is: the next change or
  // "TaskbarCreated" tries again.
  iconShown_ = !platform::DesktopAddIcon(rgb(colour_), IcoFile(DrawIcon(colour_)), tip);
}

void Tray::SetTip(std::string_view text) {
  const std::string cut = CutField(text, kTipUnits);
  {
    std::lock_guard l(mu_);
    if (cut == tip_) return;
    tip_ = cut;
  }
  (void)platform::DesktopSetTip(cut);
}

void Tray::SetIcon(Color colour) {
  // The colour is kept even when the change fails, so the icon comes back in it when the
  // shell restarts.
  colour_ = colour;
  (void)platform::DesktopSetIcon(rgb(colour), IcoFile(DrawIcon(colour)));
}

void Tray::Balloon(std::string_view title, std::string_view text) {
  (void)platform::DesktopBalloon(CutField(title, kTitleUnits), CutField(text, kInfoUnits));
}

int64_t Tray::Dispatch(uint32_t msg, uint64_t wParam, int64_t lParam) {
  if (msg == kWmWake) {
    {
      std::lock_guard l(mu_);
      wakePending_ = false;
    }
    if (H.OnWake) H.OnWake();
  } else if (msg == kWmIcon) {
    switch (uint32_t(lParam) & 0xFFFF) {
      case kWmContextMenu:
        showMenu();
        break;
      case kNinSelect:
        if (H.OnTrayClick) H.OnTrayClick();
        break;
      case kNinBalloonUserClick:
        if (H.OnBalloonClick) H.OnBalloonClick();
        break;
      default:
        break;
    }
  } else if (msg == kWmTimer) {
    if (wParam == kTimerId && H.OnTimer) H.OnTimer();
  } else if (msg == kWmWtsSessionChange) {
    if (wParam == kWtsSessionLock && H.OnSession) H.OnSession(true);
    if (wParam == kWtsSessionUnlock && H.OnSession) H.OnSession(false);
  } else if (msg == kWmClose) {
    // DestroyWindow sends WM_DESTROY at once.
    Dispatch(kWmDestroy, 0, 0);
  } else if (msg == kWmDestroy) {
    quit_ = true;  // PostQuitMessage
  } else if (taskbar_ != 0 && msg == taskbar_) {
    addIcon();
  }
  return 0;
}

// The pop-up menu of a right-click. On the model, TrackPopupMenu's answer is the desktop
// input being handled: a right-click closed without a choice, or the item the child chose.
void Tray::showMenu() {
  const Choice c = choice_;
  choice_ = {};
  std::vector<MenuItem> items = H.OnMenu ? H.OnMenu() : std::vector<MenuItem>{};
  uint32_t chosen = 0;
  std::string refused;
  if (c.choose) {
    const MenuItem* hit = nullptr;
    for (const auto& it : items)
      if (it.ID == c.id && !(it.ID == 0 && it.Text.empty())) hit = &it;
    if (!hit)
      refused = "le menu n'a pas d'élément " + std::to_string(c.id);
    else if (hit->Grayed)
      refused = "l'élément " + std::to_string(c.id) + " du menu est grisé";
    else
      chosen = c.id;
  }
  // The null message posted after TrackPopupMenu only makes Windows close the menu properly.
  if (c.seq != 0) (void)platform::DesktopAnswer(c.seq, refused, shown(items));
  if (chosen != 0 && H.OnCommand) H.OnCommand(chosen);
}

void Tray::pollDesktop(bool first) {
  auto p = platform::DesktopTake();
  if (!p) return;
  if (first) {
    locked_ = p->locked;
  } else if (p->locked != locked_) {
    locked_ = p->locked;
    Dispatch(kWmWtsSessionChange, locked_ ? kWtsSessionLock : kWtsSessionUnlock, 0);
    if (quit_) return;
  }
  for (const auto& in : p->inputs) {
    if (quit_) {
      (void)platform::DesktopAnswer(in.seq, "la fenêtre de l'icône est fermée", {});
      continue;
    }
    if (in.kind == "menu" || in.kind == "click") {
      choice_ = {in.seq, in.kind == "click", in.id};
      Dispatch(kWmIcon, 0, kWmContextMenu);
      continue;  // showMenu answered
    }
    if (in.kind == "tray-click") {
      Dispatch(kWmIcon, 0, kNinSelect);
    } else if (in.kind == "balloon-click") {
      Dispatch(kWmIcon, 0, kNinBalloonUserClick);
    } else if (in.kind == "taskbar-created") {
      Dispatch(taskbar_, 0, 0);
    }
    (void)platform::DesktopAnswer(in.seq, "", {});
  }
}

Error Tray::Run(std::string_view tip, Color colour) {
  if (wakeFd_ < 0) return Error::New("CreateWindowEx : " + std::string(std::strerror(errno)));
  makeSigPipe();
  struct sigaction act {}, old {};
  act.sa_handler = onTerm;
  sigemptyset(&act.sa_mask);
  act.sa_flags = SA_RESTART;
  ::sigaction(SIGTERM, &act, &old);

  {
    std::lock_guard l(mu_);
    window_ = true;
    tip_ = CutField(tip, kTipUnits);
  }
  taskbar_ = kTaskbarCreatedId;
  colour_ = colour;
  quit_ = false;
  addIcon();
  pollDesktop(true);

  using Clock = std::chrono::steady_clock;
  auto nextTimer = Clock::now() + kTimerEvery;
  auto nextPoll = Clock::now() + kPollEvery;
  while (!quit_) {
    const auto now = Clock::now();
    const auto until = std::min(nextTimer, nextPoll);
    const int wait = until > now ? int(std::chrono::ceil<std::chrono::milliseconds>(until - now).count()) : 0;
    pollfd fds[2] = {{wakeFd_, POLLIN, 0}, {gSigPipe[0], POLLIN, 0}};
    int n = ::poll(fds, gSigPipe[0] >= 0 ? 2 : 1, wait);
    if (n < 0 && errno != EINTR) break;
    if (n > 0 && (fds[1].revents & POLLIN)) {
      char buf[16];
      while (::read(gSigPipe[0], buf, sizeof(buf)) > 0) {
      }
      Dispatch(kWmClose, 0, 0);
    }
    if (n > 0 && (fds[0].revents & POLLIN)) {
      uint64_t v = 0;
      (void)!::read(wakeFd_, &v, sizeof(v));
    }
    std::deque<Msg> posted;
    {
      std::lock_guard l(mu_);
      posted.swap(queue_);
    }
    for (const auto& m : posted) {
      if (quit_) break;
      Dispatch(m.msg, m.wParam, m.lParam);
    }
    if (quit_) break;
    if (Clock::now() >= nextPoll) {
      pollDesktop(false);
      nextPoll = Clock::now() + kPollEvery;
    }
    if (quit_) break;
    if (Clock::now() >= nextTimer) {
      Dispatch(kWmTimer, kTimerId, 0);
      // A late timer does not fire twice to catch up, as WM_TIMER coalesces.
      nextTimer += kTimerEvery;
      if (nextTimer <= Clock::now()) nextTimer = Clock::now() + kTimerEvery;
    }
  }

  {
    std::lock_guard l(mu_);
    window_ = false;
    queue_.clear();
    wakePending_ = false;
  }
  // Inputs that came meanwhile are answered, so nobody waits for a window that is gone.
  if (auto p = platform::DesktopTake())
    for (const auto& in : p->inputs) (void)platform::DesktopAnswer(in.seq, "la fenêtre de l'icône est fermée", {});
  (void)platform::DesktopDeleteIcon();
  iconShown_ = false;
  ::sigaction(SIGTERM, &old, nullptr);
  return {};
}

}  // namespace velmora::winui
