// console-sim: a console for development and tests.
//   console-sim serve [--state DIR] [--listen ADDR:PORT]   answer the agent (loopback only)
//   console-sim code [--state DIR]                         create a one-time enrollment code
//   console-sim enroll-status [--state DIR] STATUS|normal  make enrollment answer STATUS
//   console-sim revoke|unrevoke [--state DIR] DEVICE       mark a device revoked or not
//   console-sim devices [--state DIR]                      list the enrolled devices
//   console-sim parent-code [--state DIR] DEVICE [--at RFC3339] [--step ±N]  a parent code
//   console-sim answer [--state DIR] events|usage|requests|policy|time|status STATUS|hang|normal
//   console-sim push-policy DEVICE | push-time DEVICE [RFC3339] | close DEVICE [CODE]   [--state DIR]
//   console-sim push-policy DEVICE bad-sig | for:OTHER     a policy with a broken signature, or
//                                                          signed for another device
//   console-sim ws-mode [--state DIR] normal|no-challenge|empty-nonce|silent|refuse
//   console-sim serve --strict                             every wire deviation answered 400
//   console-sim command [--state DIR] DEVICE NAME [--child ID] [--args JSON] [--id ID]
//                                                          queue a command; prints its id
//   console-sim lists publish [--state DIR] FOLDER [--generated-at T]   sign and publish a bundle
//   console-sim lists publish-manifest [--state DIR] FILE  sign a hand-written manifest as it is
//   console-sim lists fault [--state DIR] NAME short|flip|status N|none   answer a file wrongly
#include <csignal>
#include <cstdio>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "tools/console-sim/console.h"
#include "tools/console-sim/http_server.h"
#include "tools/console-sim/lists.h"
#include "tools/console-sim/parent_code.h"

using namespace velmora;

namespace {

int usage() {
  std::fprintf(stderr,
               "usage : console-sim serve|code|enroll-status|revoke|unrevoke|devices|command|answer|push-policy|push-time|close|ws-mode|lists [--state DIR] "
               "[--listen ADDR:PORT] [arguments]\n");
  return 2;
}

int fail(const common::Error& err) {
  std::fprintf(stderr, "erreur : %s\n", err.Text().c_str());
  return 1;
}

void printLine(const std::string& line) {
  std::cout << line << std::endl;
}

int listsMain(const std::string& state, const std::vector<std::string>& rest, const std::string& generatedAt) {
  if (rest.size() == 2 && rest[0] == "publish") {
    auto payload = consolesim::PublishLists(state, rest[1], generatedAt);
    if (!payload) return fail(payload.error());
    std::cout << *payload << std::endl;
    return 0;
  }
  if (rest.size() == 2 && rest[0] == "publish-manifest") {
    if (auto err = consolesim::PublishListsManifest(state, rest[1])) return fail(err);
    return 0;
  }
  if (rest.size() >= 3 && rest.size() <= 4 && rest[0] == "fault") {
    std::string how = rest[2];
    if (rest.size() == 4) how += " " + rest[3];
    if (auto err = consolesim::SetListsFault(state, rest[1], how)) return fail(err);
    return 0;
  }
  return usage();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  std::string cmd = argv[1];
  std::string state = "console-state";
  std::string listen = "127.0.0.1:0";
  std::vector<std::string> rest;
  std::map<std::string, std::string> opts;
  for (int i = 2; i < argc; i++) {
    std::string a = argv[i];
    if ((a == "--state" || a == "--listen") && i + 1 < argc) {
      (a == "--state" ? state : listen) = argv[++i];
    } else if ((a == "--child" || a == "--args" || a == "--id" || a == "--generated-at") && i + 1 < argc) {
      opts[a] = argv[++i];
    } else {
      rest.push_back(a);
    }
  }
  if (cmd == "parent-code") return consolesim::ParentCodeMain(state, rest);
  if (cmd == "lists") return listsMain(state, rest, opts["--generated-at"]);
  auto console = consolesim::Console::Open(state, printLine);
  if (!console) return fail(console.error());
  auto& c = **console;

  if (cmd == "code" && rest.empty()) {
    auto code = c.NewCode();
    if (!code) return fail(code.error());
    std::cout << *code << std::endl;
    return 0;
  }
  if (cmd == "enroll-status" && rest.size() == 1) {
    int st = 0;
    if (rest[0] != "normal") {
      try {
        st = std::stoi(rest[0]);
      } catch (const std::exception&) {
        return usage();
      }
      if (st < 100 || st > 599) return usage();
    }
    if (auto err = c.ForceEnrollStatus(st)) return fail(err);
    return 0;
  }
  if ((cmd == "revoke" || cmd == "unrevoke") && rest.size() == 1) {
    if (auto err = c.SetRevoked(rest[0], cmd == "revoke")) return fail(err);
    return 0;
  }
  if (cmd == "devices" && rest.empty()) {
    for (const auto& id : c.DeviceIDs()) {
      auto d = c.Device(id);
      if (!d) continue;
      std::cout << id << " nom=" << d->deviceName << " comptes=" << d->accounts.size()
                << " révoqué=" << (d->revoked ? "oui" : "non") << "\n";
    }
    return 0;
  }
  if (((cmd == "push-policy" || cmd == "push-time" || cmd == "close") && !rest.empty() && rest.size() <= 2)) {
    std::string what = cmd == "push-policy" ? "policy" : cmd == "push-time" ? "time" : "close";
    if (auto err = c.Push(rest[0], what, rest.size() > 1 ? rest[1] : "")) return fail(err);
    return 0;
  }
  if (cmd == "ws-mode" && rest.size() == 1) {
    if (auto err = c.SetWsMode(rest[0])) return fail(err);
    return 0;
  }
  if (cmd == "answer" && rest.size() == 2) {
    if (auto err = c.ForceAnswer(rest[0], rest[1])) return fail(err);
    return 0;
  }
  if (cmd == "serve" && !rest.empty() && rest.back() == "--strict") {
    rest.pop_back();
    c.SetStrict(true);
  }
  if (cmd == "command" && rest.size() == 2) {
    auto id = c.QueueCommand(rest[0], rest[1], opts["--child"], opts["--args"], opts["--id"]);
    if (!id) return fail(id.error());
    std::cout << *id << std::endl;
    return 0;
  }
  if (cmd != "serve" || !rest.empty()) return usage();

  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);  // the server thread inherits the mask
  auto server =
      consolesim::HttpServer::Start(
      listen, [&c](const consolesim::HttpRequest& r) { return c.Handle(r); },
      [&c](const consolesim::HttpRequest& r) { return c.OpenWS(r); });
  if (!server) return fail(server.error());
  printLine("écoute sur " + (*server)->Address());
  int sig = 0;
  sigwait(&set, &sig);
  (*server)->Stop();
  printLine("arrêt");
  return 0;
}
