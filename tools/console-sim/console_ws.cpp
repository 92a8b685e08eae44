// The console's side of the session: a fresh challenge per connection, the device's signature
// checked within 10 seconds (4401 for a bad signature, an unknown or a revoked device), then a
// first "time" message, the commands not yet acknowledged (again in every session until they
// are), and the acknowledgements recorded.
#include <algorithm>
#include <chrono>
#include <set>

#include "internal/common/codec.h"
#include "internal/common/crypto.h"
#include "internal/common/json.h"
#include "internal/common/rfc3339.h"
#include "internal/link/signer.h"
#include "tools/console-sim/console.h"
#include "tools/console-sim/files.h"

namespace velmora::consolesim {

namespace fs = std::filesystem;
using common::Error;
using common::Json;
using common::Result;

namespace {
constexpr auto kAuthLimit = std::chrono::seconds(10);

struct WsState {
  std::string nonce;
  std::string device;
  bool authed = false;
  std::chrono::steady_clock::time_point opened = std::chrono::steady_clock::now();
  std::set<std::string> sent;  // command files sent in this session
};
}  // namespace

void Console::record(const char* file, const Json& line) {
  (void)AppendLine(dir_ / file, common::DumpJson(line));
}

Result<std::string> Console::QueueCommand(const std::string& deviceID, const std::string& name,
                                          const std::string& childID, const std::string& argsJSON, std::string id) {
  std::lock_guard l(mu_);
  if (!Device(deviceID)) return Error::New("appareil inconnu");
  Json args = Json::object();
  if (!argsJSON.empty()) {
    auto a = common::ParseJson(argsJSON);
    if (!a || !a->is_object()) return Error::New("--args : objet JSON attendu");
    args = *a;
  }
  if (id.empty()) {
    auto r = common::RandomBytes(8);
    if (!r) return r.error();
    id = "cmd-" + common::HexEncode(*r);
  }
  if (!ValidToken(id)) return Error::New("identifiant de commande invalide");
  Json msg = {{"type", "command"}, {"id", id}, {"name", name}, {"child_id", childID}, {"args", args}};
  auto dir = dir_ / "commands" / deviceID;
  std::error_code ec;
  fs::create_directories(dir, ec);
  // The file name keeps the order of queuing.
  auto stamp = std::to_string(std::chrono::system_clock::now().time_since_epoch().count());
  if (auto err = WriteFileAtomic(dir / (stamp + "-" + id + ".json"), common::DumpJson(msg))) return err;
  return id;
}

std::shared_ptr<WsCallbacks> Console::OpenWS(const HttpRequest& req) {
  std::string_view target = req.target;
  if (link::APIPath(target.substr(0, target.find('?'))) != "/api/v1/agent/ws") return nullptr;
  auto state = std::make_shared<WsState>();
  auto cb = std::make_shared<WsCallbacks>();

  auto sendPending = [this, state](WsConnection& c) {
    std::vector<fs::path> files;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir_ / "commands" / state->device, ec)) files.push_back(e.path());
    std::sort(files.begin(), files.end());
    for (const auto& f : files) {
      auto name = f.filename().string();
      if (state->sent.contains(name)) continue;
      auto text = ReadFile(f, 1u << 20);
      if (!text) continue;
      state->sent.insert(name);
      c.Send(*text);
      auto j = common::ParseJson(*text);
      std::string id = j && j->contains("id") && (*j)["id"].is_string() ? (*j)["id"].get<std::string>() : "";
      record("ws.jsonl", {{"device_id", state->device}, {"step", "command"}, {"id", id}});
      say("commande " + id + " envoyée à " + state->device);
    }
  };

  cb->onOpen = [this, state](WsConnection& c) {
    auto r = common::RandomBytes(24);
    state->nonce = r ? common::Base64Encode(*r) : "nonce";
    c.Send(common::DumpJson(Json{{"type", "challenge"}, {"nonce", state->nonce}}));
    std::lock_guard l(mu_);
    say("session ouverte : défi envoyé");
  };
  cb->onMessage = [this, state, sendPending](WsConnection& c, const std::string& text) {
    std::lock_guard l(mu_);
    auto j = common::ParseJson(text);
    if (!j || !j->is_object() || !j->contains("type") || !(*j)["type"].is_string()) return;
    std::string type = (*j)["type"];
    auto str = [&](const char* k) {
      auto it = j->find(k);
      return it != j->end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    if (!state->authed) {
      auto refuse = [&](const std::string& why) {
        say("session refusée (4401) : " + why);
        record("ws.jsonl", {{"device_id", state->device}, {"step", "refused"}, {"reason", why}});
        c.Close(4401);
      };
      if (type != "auth") return refuse("authentification attendue");
      std::string dev = str("device_id");
      std::string sig = str("sig");
      auto d = Device(dev);
      if (!d) return refuse("appareil inconnu");
      state->device = dev;
      auto raw = common::Base64Decode(sig);
      if (!raw || raw->size() != common::kEd25519SignatureSize ||
          !common::Ed25519Verify(d->publicKey, state->nonce, *raw)) {
        return refuse("signature invalide");
      }
      if (d->revoked) return refuse("appareil révoqué");
      state->authed = true;
      say("session authentifiée : appareil " + dev);
      record("ws.jsonl", {{"device_id", dev}, {"step", "auth"}});
      c.Send(common::DumpJson(Json{{"type", "time"}, {"now", common::FormatRFC3339(clock_.Now())}}));
      sendPending(c);
      return;
    }
    if (type == "ack") {
      std::string id = str("id");
      record("acks.jsonl", {{"device_id", state->device}, {"id", id}});
      say("accusé reçu pour la commande " + id + " de " + state->device);
      std::error_code ec;
      for (const auto& e : fs::directory_iterator(dir_ / "commands" / state->device, ec)) {
        auto name = e.path().filename().string();
        if (ValidToken(id) && name.ends_with("-" + id + ".json")) fs::remove(e.path(), ec);
      }
    }
  };
  cb->onTick = [this, state, sendPending](WsConnection& c) {
    std::lock_guard l(mu_);
    if (!state->authed) {
      if (std::chrono::steady_clock::now() - state->opened > kAuthLimit) {
        say("session fermée : pas d'authentification en 10 s");
        c.Close(1008);
      }
      return;
    }
    // Orders given meanwhile by the command line.
    sendPending(c);
  };
  return cb;
}

}  // namespace velmora::consolesim
