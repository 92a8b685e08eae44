/*
 * Gives the command line direct access to the sessions API: a listing with the raw lock flags
 * under each session, and two ways to lock. Each command opens its own API object and needs no
 * App.
 */
#include "cmd/velmora-svc/session_cmds.h"

#include <string_view>

#include "internal/sessions/sessions.h"

namespace velmora::svc {

namespace {

std::string_view flag(bool b) {
  return b ? "true" : "false";
}

// The session id of `lock`: decimal, 0 when absent or not a number.
uint32_t sessionArg(const std::vector<std::string>& args) {
  if (args.empty()) return 0;
  const std::string& s = args[0];
  // Ten digits are enough for 4294967295, the largest id, and keep stoull from throwing on
  // overflow.
  if (s.empty() || s.size() > 10 || s.find_first_not_of("0123456789") != std::string::npos) return 0;
  unsigned long long v = std::stoull(s);
  // The cast alone would turn 4294967297 into session 1.
  return v > 0xffffffffULL ? 0 : uint32_t(v);
}

}  // namespace

common::Error SessionsCommand(std::ostream& out) {
  auto s = sessions::New();
  auto list = s->List();
  if (!list) return list.error();
  for (const auto& info : *list) {
    out << "session " << info.ID << " utilisateur=" << info.User << " sid=" << info.SID
        << " connectée=" << flag(info.Connected) << " verrouillée=" << flag(info.Locked)
        << " utilisable=" << flag(info.Usable()) << "\n";
    // A failed flag read is printed on its line and the listing goes on.
    auto raw = s->RawLockFlags(info.ID);
    out << "  brut : niveau=" << raw.Level << " drapeaux=" << raw.Flags << " taille=" << raw.Size
        << " err=" << raw.Err.Text() << "\n";
  }
  out.flush();
  return {};
}

common::Error LockCommand(const std::vector<std::string>& args) {
  return sessions::New()->Lock(sessionArg(args));
}

common::Error LockSessionCommand() {
  return sessions::New()->LockWorkStation();
}

}  // namespace velmora::svc
