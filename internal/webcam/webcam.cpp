#include "internal/webcam/webcam.h"

#include <cstdio>
#include <string>

namespace velmora::webcam {

using common::Error;
using platform::Hive;

bool Within(const std::vector<policy::Interval>& periods, std::string_view t) {
  for (const auto& p : periods) {
    if (p.start.size() != 5 || p.end.size() != 5) continue;
    std::string_view s = p.start, e = p.end;
    if (s < e) {
      if (s <= t && t < e) return true;
    } else if (s > e) {
      if (t >= s || t < e) return true;
    }
  }
  return false;
}

bool Within(const std::vector<policy::Interval>& periods, const policy::Zone& zone, common::SysTime t) {
  int m = zone.MinuteOfDay(t);
  char buf[8];
  std::snprintf(buf, sizeof buf, "%02d:%02d", (m / 60) % 100, m % 60);
  return Within(periods, std::string_view(buf));
}

namespace {

// Keeps the value from before the first switch-off: an existing backup is never replaced.
Error saveEarlier(platform::Registry& reg, std::string_view device, const std::string& current) {
  if (auto err = reg.CreateKey(Hive::LocalMachine, kBackupKey)) return err;
  auto have = reg.GetValue(Hive::LocalMachine, kBackupKey, device);
  if (have) return {};
  if (!have.error().Is(platform::kErrRegNotFound)) return have.error();
  return reg.SetString(Hive::LocalMachine, kBackupKey, device, current.empty() ? "Allow" : current);
}

Error applyDevice(platform::Registry& reg, std::string_view device, bool off) {
  std::string key = std::string(kConsentStore) + std::string(device);
  // A PC without the device (or without its consent key) has nothing to switch. Counting it
  // as a failure would retry all day, keep the backup forever, and that stale backup would
  // later overwrite an administrator's "Deny".
  if (!reg.KeyExists(Hive::LocalMachine, key)) return {};
  auto got = reg.GetString(Hive::LocalMachine, key, "Value");
  std::string current = got ? *got : std::string();
  std::vector<Error> errs;
  if (off) {
    if (current != "Deny") {
      if (auto err = saveEarlier(reg, device, current)) errs.push_back(err);
      if (auto err = reg.SetString(Hive::LocalMachine, key, "Value", "Deny")) errs.push_back(err);
    }
  } else {
    auto saved = reg.GetString(Hive::LocalMachine, kBackupKey, device);
    if (saved && !saved->empty() && current == "Deny") {
      if (auto err = reg.SetString(Hive::LocalMachine, key, "Value", *saved)) errs.push_back(err);
    }
  }
  return Error::Join(errs);
}

}  // namespace

Error Apply(platform::Registry& reg, bool off) {
  std::vector<Error> errs;
  for (std::string_view device : {"webcam", "microphone"}) {
    if (auto err = applyDevice(reg, device, off)) errs.push_back(err);
  }
  // The backup goes only once the devices present have their values back: after a failed
  // restore it is all that remembers them, and the next attempt needs it.
  if (!off && errs.empty()) {
    auto err = reg.DeleteTree(Hive::LocalMachine, kBackupKey);
    if (err && !err.Is(platform::kErrRegNotFound)) errs.push_back(err);
  }
  return Error::Join(errs);
}

}  // namespace velmora::webcam
