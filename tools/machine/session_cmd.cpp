// velmora-machine session logon NAME                 -> prints the new session id
// velmora-machine session lock|unlock|disconnect|logoff ID
// velmora-machine session state ID active|connected|disconnected
// velmora-machine session list                       -> ID NAME SID active|connected|disconnected locked=0|1
#include <cstdio>

#include "internal/platform/wts.h"
#include "tools/machine/commands.h"

namespace velmora::machine {

namespace {

// Nine digits at most, so the largest value, 999999999, fits in uint32_t and stoul cannot throw; a
// ten-digit ID is refused even if it would fit. The digit check also refuses the signs and leading
// spaces stoul would accept. out is left alone on failure.
bool parseId(const std::string& s, uint32_t& out) {
  if (s.empty() || s.size() > 9 || s.find_first_not_of("0123456789") != std::string::npos) return false;
  out = uint32_t(std::stoul(s));
  return true;
}

int fail(const common::Error& err) {
  std::fprintf(stderr, "erreur : %s\n", err.Text().c_str());
  return 1;
}

const char* stateName(platform::ConnectState s) {
  switch (s) {
    case platform::ConnectState::Active:
      return "active";
    case platform::ConnectState::Connected:
      return "connected";
    case platform::ConnectState::Disconnected:
      return "disconnected";
    default:
      return "other";
  }
}

int list() {
  auto all = platform::ModelSessions();
  if (!all) return fail(all.error());
  for (const auto& s : *all) {
    // A session whose account lookup fails is still listed, with "-" as its name, so each line
    // keeps its five columns.
    auto a = platform::AccountBySid(s.sid);
    std::printf("%u %s %s %s locked=%d\n", s.id, a ? a->name.c_str() : "-", s.sid.c_str(), stateName(s.state),
                s.locked ? 1 : 0);
  }
  return 0;
}

}  // namespace

int SessionCmd(const Args& args) {
  const std::string verb = args.empty() ? "" : args[0];
  if (verb == "list" && args.size() == 1) return list();
  if (verb == "logon" && args.size() == 2) {
    auto id = platform::ModelLogon(args[1]);
    if (!id) return fail(id.error());
    std::printf("%u\n", *id);
    return 0;
  }
  uint32_t id = 0;
  // The ID is checked before the verb, so a malformed one is reported first. With fewer than two
  // arguments id stays 0, but no branch below uses it then, as each needs at least two.
  if (args.size() >= 2 && !parseId(args[1], id)) {
    std::fprintf(stderr, "erreur : identifiant de session invalide %s\n", args[1].c_str());
    return 2;
  }
  // Each operation leaves its result here, and the last line turns it into exit code 0 or 1. Only
  // the usage branch returns by itself, with 2.
  common::Error err;
  if (verb == "lock" && args.size() == 2) {
    err = platform::ModelSetLocked(id, true);
  } else if (verb == "unlock" && args.size() == 2) {
    err = platform::ModelSetLocked(id, false);
  } else if (verb == "disconnect" && args.size() == 2) {
    err = platform::WtsDisconnectSession(id);
  } else if (verb == "logoff" && args.size() == 2) {
    err = platform::WtsLogoffSession(id);
  } else if (verb == "state" && args.size() == 3) {
    // An unknown state name changes nothing in the session and becomes an ordinary error, so it
    // exits with 1, not with the usage text and 2.
    const std::string& st = args[2];
    if (st == "active")
      err = platform::ModelSetState(id, platform::ConnectState::Active);
    else if (st == "connected")
      err = platform::ModelSetState(id, platform::ConnectState::Connected);
    else if (st == "disconnected")
      err = platform::ModelSetState(id, platform::ConnectState::Disconnected);
    else
      err = common::Error::New("état inconnu " + st);
  } else {
    std::fprintf(stderr,
                 "usage : velmora-machine session logon|lock|unlock|disconnect|logoff|state|list ...\n");
    return 2;
  }
  return err ? fail(err) : 0;
}

}  // namespace velmora::machine
