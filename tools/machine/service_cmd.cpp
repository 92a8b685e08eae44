// velmora-machine service: create, start, stop, control, query, delete and list the model's
// services.
#include <charconv>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>

#include "internal/platform/scm.h"
#include "tools/machine/commands.h"

namespace velmora::machine {
namespace {

namespace scm = platform::scm;
using namespace std::chrono_literals;

// There is no default case: a value outside the four enumerators leaves the switch and prints as
// "unknown".
const char* stateName(scm::State s) {
  switch (s) {
    case scm::State::Stopped:
      return "stopped";
    case scm::State::StartPending:
      return "start-pending";
    case scm::State::StopPending:
      return "stop-pending";
    case scm::State::Running:
      return "running";
  }
  return "unknown";
}

// The whole string must be a decimal number that fits in 32 bits. from_chars takes no sign,
// leading space or 0x prefix, and the end pointer check rejects trailing text: "12x" stops at the
// x and gives nullopt, as does 4294967296, which is out of range.
std::optional<uint32_t> parseU32(const std::string& s) {
  uint32_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

int fail(const common::Error& e) {
  std::fprintf(stderr, "erreur : %s\n", e.Text().c_str());
  return 1;
}

int usage() {
  std::fprintf(stderr,
               "usage : velmora-machine service create NOM PROGRAMME [ARGS...] | start NOM | stop NOM | "
               "control NOM stop|shutdown|interrogate|session TYPE SESSION|power TYPE | query NOM | "
               "delete NOM | list\n");
  return 2;
}

// Here a[0] is the word "control", a[1] the service and a[2] the control. The argument count must
// match exactly, so "stop" with an extra argument gets the usage text and nothing is sent.
int control(const Args& a) {
  if (a.size() < 3) return usage();
  const std::string& name = a[1];
  const std::string& what = a[2];
  // type stays 0 and session stays empty for the controls that carry no such data.
  uint32_t code = 0, type = 0;
  std::optional<uint32_t> session;
  if (what == "stop" && a.size() == 3) {
    code = scm::kControlStop;
  } else if (what == "shutdown" && a.size() == 3) {
    code = scm::kControlShutdown;
  } else if (what == "interrogate" && a.size() == 3) {
    code = scm::kControlInterrogate;
  } else if (what == "session" && a.size() == 5) {
    auto t = parseU32(a[3]);
    session = parseU32(a[4]);
    if (!t || !session) return usage();
    code = scm::kControlSessionChange;
    type = *t;
  } else if (what == "power" && a.size() == 4) {
    auto t = parseU32(a[3]);
    if (!t) return usage();
    code = scm::kControlPowerEvent;
    type = *t;
  } else {
    return usage();
  }
  auto st = scm::Control(name, code, type, session);
  if (!st) return fail(st.error());
  std::printf("%s\n", stateName(st->state));
  return 0;
}

}  // namespace

// Exit codes: 0 for success, 1 for a failed operation, 2 for a wrong command line.
int ServiceCmd(const Args& a) {
  if (a.empty()) return usage();
  const std::string& op = a[0];
  if (op == "create" && a.size() >= 3) {
    // With exactly three arguments begin() + 3 equals end(), so the service is created with an
    // empty argument list.
    Args rest(a.begin() + 3, a.end());
    if (auto err = scm::Create(a[1], a[2], rest)) return fail(err);
    return 0;
  }
  if (op == "start" && a.size() == 2) {
    if (auto err = scm::Start(a[1])) return fail(err);
    // Like "sc start" followed by a wait: scripts get the service's first settled state.
    auto deadline = std::chrono::steady_clock::now() + 30s;
    auto st = scm::Query(a[1]);
    // Polls every 20 ms while the start is pending, for at most 30 s. A failed query also ends the
    // loop, and is reported below.
    while (st && st->state == scm::State::StartPending && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(20ms);
      st = scm::Query(a[1]);
    }
    if (!st) return fail(st.error());
    std::printf("%s\n", stateName(st->state));
    // Anything but running counts as failure, including a service still start-pending at the
    // deadline or one that has already stopped.
    return st->state == scm::State::Running ? 0 : 1;
  }
  if (op == "stop" && a.size() == 2) {
    if (auto err = scm::Stop(a[1])) return fail(err);
    auto st = scm::Query(a[1]);
    // The service may no longer exist once it has stopped; that counts as a successful stop, with
    // no state to print.
    if (!st) return st.error().Is(scm::kErrServiceDoesNotExist) ? 0 : fail(st.error());
    std::printf("%s %u\n", stateName(st->state), st->exitCode);
    return 0;
  }
  if (op == "control") return control(a);
  if (op == "query" && a.size() == 2) {
    auto st = scm::Query(a[1]);
    if (!st) return fail(st.error());
    std::printf("%s pid=%d exit=%u\n", stateName(st->state), st->pid, st->exitCode);
    return 0;
  }
  if (op == "delete" && a.size() == 2) {
    if (auto err = scm::Delete(a[1])) return fail(err);
    return 0;
  }
  if (op == "list" && a.size() == 1) {
    auto list = scm::List();
    if (!list) return fail(list.error());
    for (const auto& e : *list)
      std::printf("%s %s %s\n", e.name.c_str(), stateName(e.status.state), e.program.c_str());
    return 0;
  }
  // Reached by an unknown operation and by a known one with the wrong number of arguments.
  return usage();
}

}  // namespace velmora::machine
