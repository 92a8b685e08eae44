// The Windows colour filter in grayscale, switched by its keyboard shortcut, as Settings offers
// no call for it. Only the interface's own marker lets it switch the filter off, so a filter
// the child switched on stays on.
#include <thread>

#include "internal/platform/desktop.h"
#include "internal/platform/registry.h"
#include "internal/winui/winui.h"

namespace velmora::winui {

using common::Error;

namespace {

const std::string kFilterKey(platform::kColorFilterKey);
const std::string kMarkerKey(platform::kVelmoraUserKey);

// A value that cannot be read counts as 0: the filter off, not switched on by us.
bool isOne(std::string_view key, std::string_view name) {
  auto reg = platform::OpenRegistry();
  if (!reg) return false;
  auto v = (*reg)->GetDword(platform::Hive::CurrentUser, key, name);
  return v && *v == 1;
}

void sendShortcut(const Sleeper& sleep) {
  struct Key {
    uint16_t vk;
    bool up;
  };
  const Key keys[] = {{platform::kVkLWin, false}, {platform::kVkLControl, false}, {platform::kVkC, false},
                      {platform::kVkC, true},     {platform::kVkLControl, true},  {platform::kVkLWin, true}};
  for (const auto& k : keys) {
    (void)platform::SendKey(k.vk, k.up);
    sleep(std::chrono::milliseconds(15));
  }
}

Error setMarker(bool on) {
  auto reg = platform::OpenRegistry();
  if (!reg) return reg.error();
  if (on) return (*reg)->SetDword(platform::Hive::CurrentUser, kMarkerKey, "GrayByUs", 1);
  auto err = (*reg)->DeleteValue(platform::Hive::CurrentUser, kMarkerKey, "GrayByUs");
  return err && err.Is(platform::kErrRegNotFound) ? Error{} : err;
}

}  // namespace

void RealSleep(std::chrono::milliseconds d) { std::this_thread::sleep_for(d); }

bool GrayActive() { return isOne(kFilterKey, "Active"); }

bool GrayMarker() { return isOne(kMarkerKey, "GrayByUs"); }

Error SetGray(bool wanted, const Sleeper& sleep) {
  if (GrayActive() == wanted) {
    // Already off: a marker left behind (the child turned our filter off) must go, or a filter
    // the child switches on later would be taken for ours.
    if (!wanted && GrayMarker()) return setMarker(false);
    return {};
  }
  if (!wanted && !GrayMarker()) return {};
  if (wanted) {
    auto reg = platform::OpenRegistry();
    if (!reg) return reg.error();
    if (auto err = (*reg)->CreateKey(platform::Hive::CurrentUser, kFilterKey)) return err;
    if (auto err = (*reg)->SetDword(platform::Hive::CurrentUser, kFilterKey, "FilterType", 0)) return err;
    if (auto err = (*reg)->SetDword(platform::Hive::CurrentUser, kFilterKey, "HotkeyEnabled", 1)) return err;
  }
  for (int attempt = 0; attempt < 3; ++attempt) {
    sendShortcut(sleep);
    for (int check = 0; check < 8; ++check) {
      if (check > 0) sleep(std::chrono::milliseconds(250));
      if (GrayActive() == wanted) return setMarker(wanted);
    }
  }
  return Error::New("le filtre de couleur n'a pas changé d'état");
}

}  // namespace velmora::winui
