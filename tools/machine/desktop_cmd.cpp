// velmora-machine desktop: a session's desktop as the child sees it, and the child's hands on
// it. Texts are %q-quoted. Inputs wait until the icon's process has taken and handled them;
// with no live icon process they fail (exit 1). Bad arguments exit 2.
//   show SESSION            icon RRGGBB|absent, tip "T", balloon TIME "TITLE" "TEXT" (last 20),
//                           window PID running|ended VIEW "k=v"… (last 20), idle N, foreground NAME|-
//   menu SESSION            right-click: one line per item, ID -|checked|grayed|checked,grayed "TEXT",
//                           then "closed"
//   click SESSION ID        right-click and choose ID: the menu's lines, then "chosen ID"
//   tray-click | balloon-click | shell-restart SESSION
//   idle SESSION N|active   foreground SESSION PID|IMAGE
//   colorfilter SESSION on|off            the child switches the filter as Settings would
//   colorfilter SESSION broken|working    the shortcut stops / resumes having any effect
//   show also prints: gray on|off (Active 1 and FilterType 0), filter active=0|1 type=N byus=0|1
#include <charconv>
#include <cstdio>
#include <optional>
#include <string>

#include "internal/common/quote.h"
#include "internal/platform/desktop.h"
#include "tools/machine/commands.h"

namespace velmora::machine {

namespace {

constexpr auto kInputTimeout = std::chrono::seconds(10);

int usage() {
  std::fprintf(stderr,
               "usage : velmora-machine desktop show SESSION | menu SESSION | click SESSION ID\n"
               "          | tray-click SESSION | balloon-click SESSION | shell-restart SESSION\n"
               "          | idle SESSION N|active | foreground SESSION PID|IMAGE\n"
               "          | colorfilter SESSION on|off|broken|working\n");
  return 2;
}

int fail(const common::Error& err) {
  std::fprintf(stderr, "erreur : %s\n", err.Text().c_str());
  return 1;
}

bool number(const std::string& s, uint32_t& out) {
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return !s.empty() && ec == std::errc() && p == s.data() + s.size();
}

int show(uint32_t session) {
  auto s = platform::DesktopShow(session);
  if (!s) return fail(s.error());
  if (s->icon)
    std::printf("icon %06X\n", *s->icon);
  else
    std::printf("icon absent\n");
  std::printf("tip %s\n", common::Quote(s->tip).c_str());
  for (const auto& b : s->balloons)
    std::printf("balloon %s %s %s\n", b.at.c_str(), common::Quote(b.title).c_str(), common::Quote(b.text).c_str());
  for (const auto& w : s->windows) {
    std::string line = "window " + std::to_string(w.pid) + (w.running ? " running " : " ended ") + w.view;
    for (const auto& a : w.args) line += " " + common::Quote(a);
    std::printf("%s\n", line.c_str());
  }
  std::printf("idle %u\n", s->idleSec);
  std::printf("foreground %s\n", s->foreground.empty() ? "-" : s->foreground.c_str());
  std::printf("gray %s\n", s->filterActive && s->filterType == 0 ? "on" : "off");
  std::printf("filter active=%d type=%u byus=%d\n", s->filterActive ? 1 : 0, s->filterType, s->grayByUs ? 1 : 0);
  return 0;
}

void printMenu(const std::vector<platform::DesktopMenuItem>& items) {
  for (const auto& it : items) {
    const char* state = it.checked && it.grayed ? "checked,grayed" : it.grayed ? "grayed" : it.checked ? "checked" : "-";
    std::printf("%u %s %s\n", it.id, state, common::Quote(it.text).c_str());
  }
}

}  // namespace

int DesktopCmd(const Args& args) {
  if (args.size() < 2) return usage();
  const std::string& verb = args[0];
  uint32_t session = 0;
  if (!number(args[1], session)) return usage();
  if (verb == "show" && args.size() == 2) return show(session);
  if (verb == "menu" && args.size() == 2) {
    auto items = platform::DesktopSend(session, "menu", 0, kInputTimeout);
    if (!items) return fail(items.error());
    printMenu(*items);
    std::printf("closed\n");
    return 0;
  }
  if (verb == "click" && args.size() == 3) {
    uint32_t id = 0;
    if (!number(args[2], id) || id == 0) return usage();
    auto items = platform::DesktopSend(session, "click", id, kInputTimeout);
    if (!items) return fail(items.error());
    printMenu(*items);
    std::printf("chosen %u\n", id);
    return 0;
  }
  if ((verb == "tray-click" || verb == "balloon-click" || verb == "shell-restart") && args.size() == 2) {
    auto r = platform::DesktopSend(session, verb == "shell-restart" ? "taskbar-created" : verb, 0, kInputTimeout);
    if (!r) return fail(r.error());
    return 0;
  }
  if (verb == "idle" && args.size() == 3) {
    std::optional<uint32_t> secs;
    if (args[2] != "active") {
      uint32_t n = 0;
      if (!number(args[2], n) || n > 4000000) return usage();
      secs = n;
    }
    if (auto err = platform::DesktopSetIdle(session, secs)) return fail(err);
    return 0;
  }
  if (verb == "colorfilter" && args.size() == 3) {
    const std::string& what = args[2];
    common::Error err;
    if (what == "on" || what == "off")
      err = platform::DesktopSetColorFilter(session, what == "on");
    else if (what == "broken" || what == "working")
      err = platform::DesktopSetShortcutBroken(session, what == "broken");
    else
      return usage();
    if (err) return fail(err);
    return 0;
  }
  if (verb == "foreground" && args.size() == 3) {
    uint32_t pid = 0;
    auto err = number(args[2], pid) ? platform::DesktopSetForegroundPid(session, pid)
                                    : platform::DesktopSetForegroundImage(session, args[2]);
    if (err) return fail(err);
    return 0;
  }
  return usage();
}

}  // namespace velmora::machine
