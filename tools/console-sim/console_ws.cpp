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

// One per connection, created in OpenWS and shared by its three callbacks, which lock mu_ before
// they touch it. What must survive the connection is kept in the state folder instead.
struct WsState {
  std::string nonce;
  std::string device;
  bool authed = false;
  std::chrono::steady_clock::time_point opened = std::chrono::steady_clock::now();
  // Starts empty for each connection, which is why a command still on disk goes out again after a
  // reconnect but not at every tick.
  std::set<std::string> sent;  // command files sent in this session
  std::string mode;
};
}  // namespace

void Console::record(const char* file, const Json& line) {
  (void)AppendLine(dir_ / file, common::DumpJson(line));
}

// The folder commands/deviceID is the queue: this only writes a file there, and sendPending picks
// it up at a later tick or login. An empty argsJSON becomes {}, while valid JSON that is not an
// object, such as [1], is an error.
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
  // The id becomes part of a file name, and the ack handler applies the same test before it
  // deletes by id.
  if (!ValidToken(id)) return Error::New("identifiant de commande invalide");
  Json msg = {{"type", "command"}, {"id", id}, {"name", name}, {"child_id", childID}, {"args", args}};
  auto dir = dir_ / "commands" / deviceID;
  std::error_code ec;
  fs::create_directories(dir, ec);
  // The file name keeps the order of queuing.
  auto stamp = std::to_string(std::chrono::system_clock::now().time_since_epoch().count());
  // sendPending sorts the names as text, which matches time order as long as the clock counts have
  // the same number of digits.
  if (auto err = WriteFileAtomic(dir / (stamp + "-" + id + ".json"), common::DumpJson(msg))) return err;
  return id;
}

// Takes no lock itself; onOpen calls it with mu_ held. A file that is missing, unreadable or
// longer than 64 bytes counts as normal, and a word that the callbacks do not compare against has
// the same effect. A stored "silent" plus newline comes back as "silent".
std::string Console::wsMode() {
  auto t = ReadFile(dir_ / "ws.mode", 64);
  if (!t) return "normal";
  std::string m = *t;
  while (!m.empty() && (m.back() == '\n' || m.back() == ' ')) m.pop_back();
  return m;
}

// onOpen copies the mode into the session, so a change affects connections opened afterwards and
// leaves running ones as they are.
Error Console::SetWsMode(const std::string& mode) {
  static const char* kModes[] = {"normal", "no-challenge", "empty-nonce", "silent", "refuse"};
  if (std::find(std::begin(kModes), std::end(kModes), mode) == std::end(kModes)) return Error::New("mode inconnu : " + mode);
  return WriteFileAtomic(dir_ / "ws.mode", mode + "\n");
}

// The message waits as a file in push/deviceID until onTick of an authenticated session takes it.
// Unlike a command, it is deleted when taken and needs no acknowledgement.
Error Console::Push(const std::string& deviceID, const std::string& what, const std::string& arg) {
  std::lock_guard l(mu_);
  if (!Device(deviceID)) return Error::New("appareil inconnu");
  Json msg;
  if (what == "policy") {
    // arg: empty, "bad-sig" (one bit of the signature flipped) or "for:OTHER" (signed for
    // another device), for tests of the agent's refusals.
    if (!arg.empty() && arg != "bad-sig" && !arg.starts_with("for:")) return Error::New("variante inconnue : " + arg);
    int64_t version = 0;
    // With "for:dev2" the envelope is made for dev2, yet the file still goes to deviceID's folder,
    // so a device receives an envelope meant for another.
    auto env = envelopeFor(arg.starts_with("for:") ? arg.substr(4) : deviceID, &version);
    if (!env) return env.error();
    Json e = *common::ParseJson(*env);
    if (arg == "bad-sig") {
      auto sig = common::Base64Decode(e["sig"].get<std::string>());
      if (!sig || sig->empty()) return Error::New("signature illisible");
      (*sig)[0] = char((*sig)[0] ^ 1);
      e["sig"] = common::Base64Encode(*sig);
    }
    msg = {{"type", "policy"}, {"envelope", e}};
  } else if (what == "time") {
    std::string now = arg.empty() ? common::FormatRFC3339(clock_.Now()) : arg;
    if (!common::ParseRFC3339(now)) return Error::New("heure RFC 3339 attendue : " + now);
    msg = {{"type", "time"}, {"now", now}};
  } else if (what == "close") {
    int code = 1000;
    if (!arg.empty()) {
      try {
        code = std::stoi(arg);
      } catch (const std::exception&) {
        return Error::New("code de fermeture invalide");
      }
    }
    if (code < 1000 || code > 4999) return Error::New("code de fermeture invalide");
    // This object has no type because it is not sent as a message: onTick recognises the "close"
    // key and closes the connection with that code.
    msg = {{"close", code}};
  } else {
    return Error::New("message inconnu : " + what);
  }
  auto dir = dir_ / "push" / deviceID;
  std::error_code ec;
  fs::create_directories(dir, ec);
  auto stamp = std::to_string(std::chrono::system_clock::now().time_since_epoch().count());
  return WriteFileAtomic(dir / (stamp + "-" + what + ".json"), common::DumpJson(msg));
}

// The query is cut off before the comparison, and null makes the server answer 404. No device is
// known yet; the auth message names it. The callbacks hold this as a plain pointer, so the Console
// must outlive the server that runs them.
std::shared_ptr<WsCallbacks> Console::OpenWS(const HttpRequest& req) {
  std::string_view target = req.target;
  if (link::APIPath(target.substr(0, target.find('?'))) != "/api/v1/agent/ws") return nullptr;
  auto state = std::make_shared<WsState>();
  auto cb = std::make_shared<WsCallbacks>();

  // Needs mu_ held and an authenticated state->device. Because ec is passed, a device without a
  // commands folder yields an empty list rather than an exception.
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
    std::lock_guard l(mu_);
    std::string mode = wsMode();
    state->mode = mode;
    auto r = common::RandomBytes(24);
    state->nonce = r ? common::Base64Encode(*r) : "nonce";
    // In this mode and the next the nonce is not sent, so the session ends at onTick's time limit
    // unless an auth message is refused first.
    if (mode == "silent") {
      say("session ouverte : mode silencieux, aucun défi");
      return;
    }
    if (mode == "no-challenge") {
      c.Send(common::DumpJson(Json{{"type", "time"}, {"now", common::FormatRFC3339(clock_.Now())}}));
      say("session ouverte : mode sans défi");
      return;
    }
    if (mode == "empty-nonce") state->nonce.clear();
    c.Send(common::DumpJson(Json{{"type", "challenge"}, {"nonce", state->nonce}}));
    say("session ouverte : défi envoyé");
  };
  cb->onMessage = [this, state, sendPending](WsConnection& c, const std::string& text) {
    std::lock_guard l(mu_);
    auto j = common::ParseJson(text);
    // Malformed messages are dropped without closing; before login they do not extend the time
    // limit.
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
      // Set before the signature is checked so that a refusal record names the claimed device;
      // authed, not device, tells whether the claim is proven.
      state->device = dev;
      auto raw = common::Base64Decode(sig);
      // The length test comes first so that Ed25519Verify gets a full 64-byte signature. What is
      // signed is the nonce's Base64 text, 32 characters for 24 random bytes, not the decoded
      // bytes.
      if (!raw || raw->size() != common::kEd25519SignatureSize ||
          !common::Ed25519Verify(d->publicKey, state->nonce, *raw)) {
        return refuse("signature invalide");
      }
      if (d->revoked) return refuse("appareil révoqué");
      // Comes after the other checks, so this mode turns away even a device whose login is valid.
      if (state->mode == "refuse") return refuse("mode refus");
      state->authed = true;
      say("session authentifiée : appareil " + dev);
      record("ws.jsonl", {{"device_id", dev}, {"step", "auth"}});
      c.Send(common::DumpJson(Json{{"type", "time"}, {"now", common::FormatRFC3339(clock_.Now())}}));
      sendPending(c);
      return;
    }
    // The acknowledgement is recorded even when no file matches. Only this device's folder is
    // searched, and deleting the file is what keeps the command out of later sessions.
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
      // The steady clock keeps the limit independent of changes to the system time. The test runs
      // only on ticks, so the close comes at the first tick after the limit.
      if (std::chrono::steady_clock::now() - state->opened > kAuthLimit) {
        say("session fermée : pas d'authentification en 10 s");
        c.Close(1008);
      }
      return;
    }
    // Orders given meanwhile by the command line.
    sendPending(c);
    std::vector<fs::path> files;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir_ / "push" / state->device, ec)) files.push_back(e.path());
    std::sort(files.begin(), files.end());
    for (const auto& f : files) {
      auto text = ReadFile(f, 16u << 20);
      // Removed before sending, and even when the read failed, so a bad file is dropped rather
      // than tried again.
      fs::remove(f, ec);
      if (!text) continue;
      auto j = common::ParseJson(*text);
      if (j && j->is_object() && j->contains("close")) {
        int code = (*j)["close"].is_number_integer() ? (*j)["close"].get<int>() : 1000;
        say("session de " + state->device + " fermée (code " + std::to_string(code) + ")");
        record("ws.jsonl", {{"device_id", state->device}, {"step", "close"}, {"code", code}});
        c.Close(static_cast<uint16_t>(code));
        // Push files that sort after this one stay on disk for the device's next session.
        return;
      }
      c.Send(*text);
      std::string type = j && j->is_object() && (*j)["type"].is_string() ? (*j)["type"].get<std::string>() : "";
      say("message " + type + " envoyé à " + state->device);
      record("ws.jsonl", {{"device_id", state->device}, {"step", "push"}, {"type", type}});
    }
  };
  return cb;
}

}  // namespace velmora::consolesim
