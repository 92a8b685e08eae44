// A real tray for the tests that run it as a child's account over the model's broker:
//   winui_tray_probe tray     takes the single-instance lock "VelmoraProbe" (a second copy in the
//                             session prints "second" and exits 0), prints "first", runs a Tray:
//                             tip "sonde", green; each handler leaves a trace on the desktop;
//                             menu 1 starts a window process; ends with 0 when Run returns.
//   winui_tray_probe window   a window process: waits until killed.
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "internal/winui/winui.h"

using namespace velmora;

namespace {

constexpr winui::Color kGreen{0x3D, 0xA5, 0x8E};
constexpr winui::Color kAmber{0xE8, 0xA8, 0x3C};

std::string selfPath() {
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof(buf) - 1);
  return n > 0 ? std::string(buf, size_t(n)) : std::string();
}

int tray() {
  auto inst = winui::SingleInstance("VelmoraProbe");
  if (!inst.First) {
    std::puts("second");
    return 0;
  }
  std::puts("first");
  std::fflush(stdout);
  winui::DPIAware();
  std::vector<std::unique_ptr<winui::WindowProcess>> windows;
  std::vector<std::jthread> waiters;
  int ticks = 0;
  winui::Tray* t = nullptr;
  winui::Handlers h;
  h.OnWake = [&] { t->Balloon("réveil", "la sonde a été réveillée"); };
  h.OnTimer = [&] {
    // Once, after two seconds: the timer runs.
    if (++ticks == 2) t->Balloon("minuterie", "2 s");
  };
  h.OnMenu = [] {
    return std::vector<winui::MenuItem>{{1, "Mon temps", false, false},
                                        {0, "", false, false},
                                        {5, "Utiliser ma tirelire", false, true},
                                        {6, "Mode devoirs", true, false}};
  };
  h.OnCommand = [&](uint32_t id) {
    t->Balloon("commande", std::to_string(id));
    if (id == 1) {
      const std::vector<std::string> args = {"ppid=" + std::to_string(::getpid()), "message=dis \"bonjour\""};
      std::vector<std::string> argv = {selfPath(), "window", "time"};
      argv.insert(argv.end(), args.begin(), args.end());
      auto w = winui::StartWindow(winui::CommandLine(argv), "time", args);
      if (w) {
        auto* p = w->get();
        windows.push_back(std::move(*w));
        waiters.emplace_back([p] { (void)p->Wait(); });
      }
    }
    if (id == 6)
      for (auto& w : windows) w->Kill();
  };
  h.OnBalloonClick = [&] { t->SetTip("bulle cliquée"); };
  h.OnTrayClick = [&] { t->SetIcon(kAmber); };
  h.OnSession = [&](bool locked) { t->SetTip(locked ? "session verrouillée" : "session déverrouillée"); };
  winui::Tray tr(h);
  t = &tr;
  // A wake posted from another thread, as the pipe client's reader does.
  std::jthread waker([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    tr.Wake();
  });
  auto err = tr.Run("sonde", kGreen);
  for (auto& w : windows) w->Kill();
  waiters.clear();
  inst.Release();
  if (err) {
    std::fprintf(stderr, "%s\n", err.Text().c_str());
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "tray") return tray();
  if (mode == "window") {
    for (;;) ::pause();
  }
  std::fprintf(stderr, "usage : winui_tray_probe tray|window\n");
  return 2;
}
