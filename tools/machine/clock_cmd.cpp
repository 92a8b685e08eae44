// velmora-machine clock show              -> "TIME OFFSET": the machine's time (RFC 3339, UTC)
//                                            and its offset from the host's clock (signed seconds)
// velmora-machine clock set RFC3339        -> the machine's time becomes that instant
// velmora-machine clock shift +N|-N        -> moves the machine's time by N seconds
// velmora-machine clock reset              -> back to the host's time
// Only the wall clock moves; the monotonic clock of the programs is untouched.
#include <charconv>
#include <cstdio>
#include <string>

#include "internal/common/rfc3339.h"
#include "internal/platform/sysclock.h"
#include "tools/machine/commands.h"

namespace velmora::machine {

namespace {

using std::chrono::seconds;

int usage() {
  std::fprintf(stderr, "usage : velmora-machine clock show | set RFC3339 | shift ±SECONDES | reset\n");
  return 2;
}

int fail(const common::Error& err) {
  std::fprintf(stderr, "erreur : %s\n", err.Text().c_str());
  return 1;
}

int show() {
  auto off = platform::ClockOffset();
  if (!off) return fail(off.error());
  const auto now = std::chrono::system_clock::now() + *off;
  std::printf("%s %+lld\n", common::FormatRFC3339(now).c_str(), static_cast<long long>(off->count()));
  return 0;
}

}  // namespace

int ClockCmd(const Args& args) {
  if (args.empty()) return usage();
  const std::string& verb = args[0];
  if (verb == "show" && args.size() == 1) return show();
  if (verb == "reset" && args.size() == 1) {
    if (auto err = platform::SetClockOffset(seconds(0))) return fail(err);
    return show();
  }
  if (verb == "set" && args.size() == 2) {
    auto t = common::ParseRFC3339(args[1]);
    if (!t) return fail(common::Error::New("heure invalide : " + args[1]));
    auto d = std::chrono::round<seconds>(*t - std::chrono::system_clock::now());
    if (auto err = platform::SetClockOffset(d)) return fail(err);
    return show();
  }
  if (verb == "shift" && args.size() == 2) {
    std::string_view s = args[1];
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    long long n = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
    if (s.empty() || ec != std::errc() || p != s.data() + s.size())
      return fail(common::Error::New("décalage invalide : " + args[1]));
    auto cur = platform::ClockOffset();
    if (!cur) return fail(cur.error());
    if (auto err = platform::SetClockOffset(*cur + seconds(n))) return fail(err);
    return show();
  }
  return usage();
}

}  // namespace velmora::machine
