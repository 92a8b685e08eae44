#include "cmd/velmora-ui/window.h"

#include <signal.h>

#include <cerrno>
#include <charconv>

namespace velmora::ui {

using namespace std::chrono_literals;

namespace {

template <class T>
std::optional<T> Number(const std::string& s) {
  T v{};
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

}  // namespace

std::optional<WindowArgs> ParseWindowArgs(const std::vector<std::string>& words) {
  if (words.empty() || words[0].empty()) return std::nullopt;
  WindowArgs w;
  w.view = words[0];
  for (size_t i = 1; i < words.size(); ++i) {
    auto eq = words[i].find('=');
    if (eq == std::string::npos) continue;
    w.args[words[i].substr(0, eq)] = words[i].substr(eq + 1);
  }
  if (auto it = w.args.find("ppid"); it != w.args.end()) {
    auto p = Number<uint32_t>(it->second);
    if (p && *p > 0) w.ppid = *p;
  }
  return w;
}

std::optional<std::chrono::seconds> PlaceholderLife(const WindowArgs& w) {
  if (w.view.rfind("overlay-", 0) != 0) return std::nullopt;
  int64_t secs = 0;
  if (auto it = w.args.find("secs"); it != w.args.end()) {
    if (auto n = Number<int64_t>(it->second)) secs = std::clamp<int64_t>(*n, 0, 86400);
  }
  if (w.view == "overlay-end") secs += 5;
  return std::chrono::seconds(secs);
}

bool ProcessAlive(uint32_t pid) { return ::kill(pid_t(pid), 0) == 0 || errno == EPERM; }

int RunPlaceholder(const WindowArgs& w, common::Logger& log, const PlaceholderDeps& d) {
  log.Warn("fenêtre non affichée : pas encore disponible", {{"vue", w.view}});
  auto life = PlaceholderLife(w);
  auto start = d.mono->Now();
  for (int n = 1;; ++n) {
    d.sleep(1s);
    if (life && d.mono->Now() - start >= *life) return 0;
    // The tray that opened this window is checked every 2 seconds.
    if (n % 2 == 0 && w.ppid && !d.parentAlive(*w.ppid)) return 0;
  }
}

}  // namespace velmora::ui
