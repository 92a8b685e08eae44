/*
 * Plays the server for the agent: it enrolls devices with one-time codes, checks signed calls,
 * hands out signed policies and stores uploads. Handle takes the lock, splits the target and
 * passes the request to the list service, to enroll or to signedCall. Nearly all state is read
 * from the folder at each request, so codes, forced answers and policies changed by another
 * process take effect without a restart. Exclusive creation and removal of files settle which of
 * two parties came first.
 */
#include "tools/console-sim/console.h"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <regex>
#include <system_error>

#include "internal/common/codec.h"
#include "internal/common/crypto.h"
#include "internal/common/json.h"
#include "internal/common/quote.h"
#include "internal/common/rfc3339.h"
#include "internal/link/signer.h"
#include "tools/console-sim/files.h"
#include "tools/console-sim/lists.h"
#include "tools/console-sim/parent_code.h"

namespace velmora::consolesim {

namespace fs = std::filesystem;
using common::Error;
using common::Json;
using common::Result;

// Found by the JSON reader through argument-dependent lookup.
Error Decode(const Json& j, AccountRecord& a) {
  common::ObjReader r(j);
  r.Get("sid", a.sid).Get("display_name", a.displayName).Get("is_admin", a.isAdmin);
  return r.err();
}

// Turns the base64 key of the file into the raw bytes that signature checks use. A key of the
// wrong length fails here, so a loaded record holds one of the right size.
Error Decode(const Json& j, DeviceRecord& d) {
  common::ObjReader r(j);
  std::string pub;
  r.Get("device_id", d.id).Get("public_key", pub).Get("last_ts", d.lastTs).Get("revoked", d.revoked);
  r.Get("device_name", d.deviceName).Get("os_version", d.osVersion).Get("agent_version", d.agentVersion);
  r.Get("accounts", d.accounts);
  // The reader is asked before the key is decoded, so a missing or mistyped member is reported as
  // such and not as a bad key.
  if (r.err()) return r.err();
  auto raw = common::Base64Decode(pub);
  if (!raw || raw->size() != common::kEd25519PublicSize) return Error::New("clé publique invalide");
  d.publicKey = *raw;
  return Error();
}

namespace {

HttpResponse status(int code, std::string body = {}) {
  return HttpResponse{code, std::move(body)};
}

HttpResponse jsonReply(int code, const Json& j) {
  return HttpResponse{code, common::DumpJson(j)};
}

// The inverse of the Decode for DeviceRecord. The member names must stay the same in both, or
// records already on disk stop loading.
Json encode(const DeviceRecord& d) {
  Json accounts = Json::array();
  for (const auto& a : d.accounts) {
    accounts.push_back({{"sid", a.sid}, {"display_name", a.displayName}, {"is_admin", a.isAdmin}});
  }
  return {{"device_id", d.id},
          {"public_key", common::Base64Encode(d.publicKey)},
          {"last_ts", d.lastTs},
          {"revoked", d.revoked},
          {"device_name", d.deviceName},
          {"os_version", d.osVersion},
          {"agent_version", d.agentVersion},
          {"accounts", accounts}};
}

// What a device sends to enroll. Here publicKey is still base64 text, while DeviceRecord keeps the
// raw bytes.
struct enrollBody {
  std::string code;
  std::string publicKey;
  std::string deviceName;
  std::string osVersion;
  std::string agentVersion;
  std::vector<AccountRecord> accounts;
};

Error Decode(const Json& j, enrollBody& b) {
  common::ObjReader r(j);
  r.Get("code", b.code).Get("public_key", b.publicKey).Get("device_name", b.deviceName);
  r.Get("os_version", b.osVersion).Get("agent_version", b.agentVersion).Get("accounts", b.accounts);
  return r.err();
}

// Accepts digits only, so no sign, blank or empty text. Nineteen digits can still exceed int64_t:
// 9999999999999999999 passes the first test and is refused by from_chars. On failure out keeps its
// value.
bool parseInt(std::string_view s, int64_t& out) {
  if (s.empty() || s.size() > 19 ||
      !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return false;
  }
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

// Returns the first value of the key as it stands, without percent-decoding; empty when the key is
// absent. For "a=1&since=5" and "since", the first part fails the comparison and the second gives
// "5".
std::string queryValue(std::string_view query, std::string_view key) {
  while (!query.empty()) {
    auto amp = query.find('&');
    auto part = query.substr(0, amp);
    // The size test comes first because part[key.size()] is read; it also skips a bare key without
    // '='.
    if (part.size() > key.size() && part.substr(0, key.size()) == key && part[key.size()] == '=') {
      return std::string(part.substr(key.size() + 1));
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return {};
}

}  // namespace

// Neither '.' nor '/' passes, so a token cannot name a parent folder or a path below another one.
// The length limit is 64 characters.
bool ValidToken(std::string_view s) {
  return !s.empty() && s.size() <= 64 && std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

// The clock is held by reference and must outlive the console.
Console::Console(fs::path dir, std::string seed, std::string pub, Printer print,
                 const common::WallClock& clock)
    : dir_(std::move(dir)),
      seed_(std::move(seed)),
      serverPub_(std::move(pub)),
      print_(std::move(print)),
      clock_(clock) {}

Console::~Console() {
  common::Wipe(seed_);
}

// Creates the folders, then settles on one server key. Calling it again on the same folder yields
// the same key.
Result<std::unique_ptr<Console>> Console::Open(fs::path dir, Printer print, const common::WallClock& clock) {
  std::error_code ec;
  for (const char* sub : {"codes", "used", "devices", "batches", "commands", "answer", "push"}) {
    fs::create_directories(dir / sub, ec);
    if (ec) return Error::Wrap("dossier d'état " + dir.string(), Error::New(ec.message()));
  }
  fs::permissions(dir, fs::perms::owner_all, ec);
  auto kp = common::Ed25519Generate();
  if (!kp) return kp.error();
  auto keyFile = dir / "server.key";
  // A fresh key is offered every time, but it is written only when no file exists. Reading the
  // file back afterwards makes two processes that start together agree on the one that was stored.
  auto made = CreateExclusive(keyFile, common::Base64Encode(kp->seed) + "\n");
  // Wiped before the result is looked at, so the error path leaves no copy of the seed either.
  common::Wipe(kp->seed);
  if (!made) return made.error();
  auto text = ReadFile(keyFile, 1024);
  if (!text) return text.error();
  std::string_view t = *text;
  while (!t.empty() && (t.back() == '\n' || t.back() == '\r' || t.back() == ' ')) t.remove_suffix(1);
  auto seed = common::Base64Decode(t);
  // t is a view into this text, so the wipe has to come after the decoding.
  common::Wipe(*text);
  if (!seed || seed->size() != common::kEd25519SeedSize)
    return Error::New("clé du serveur illisible : " + keyFile.string());
  auto pub = common::Ed25519PublicFromSeed(*seed);
  if (!pub) return pub.error();
  return std::make_unique<Console>(std::move(dir), std::move(*seed), std::move(*pub), std::move(print),
                                   clock);
}

void Console::say(const std::string& line) {
  if (print_) print_(line);
}

// Five random bytes are 40 bits, or 8 base32 symbols of 5 bits, written as XXXX-XXXX. A code
// already used or still waiting is skipped, and after 8 attempts the call gives up.
Result<std::string> Console::NewCode() {
  for (int i = 0; i < 8; i++) {
    auto raw = common::RandomBytes(5);
    if (!raw) return raw.error();
    std::string b32 = common::Base32Encode(*raw);  // 8 letters and digits, no padding for 5 bytes
    std::string code = b32.substr(0, 4) + "-" + b32.substr(4, 4);
    if (fs::exists(dir_ / "used" / code)) continue;
    auto made = CreateExclusive(dir_ / "codes" / code, "");
    if (!made) return made.error();
    // False means that the file was already there: another code has this name, so a new one is
    // drawn.
    if (*made) return code;
  }
  return Error::New("impossible de créer un code");
}

// The status is not checked here; enroll ignores a value outside 100 to 599. Turning the switch
// off twice is no error, since removing an absent file sets no error code.
Error Console::ForceEnrollStatus(int st) {
  auto p = dir_ / "enroll.force";
  if (st == 0) {
    std::error_code ec;
    fs::remove(p, ec);
    return ec ? Error::New(ec.message()) : Error();
  }
  return WriteFileAtomic(p, std::to_string(st) + "\n");
}

// Loads the record from disk at each call. It takes no lock: signedCall and SetRevoked call it
// with mu_ held, and locking that mutex again would deadlock.
Result<DeviceRecord> Console::Device(const std::string& id) {
  // The id may come straight from a request header, so it is checked before it becomes part of a
  // path.
  if (!ValidToken(id)) return Error::New("appareil inconnu");
  auto text = ReadFile(dir_ / "devices" / (id + ".json"), 1u << 20);
  if (!text) return Error::New("appareil inconnu");
  DeviceRecord d;
  if (auto err = common::DecodeJson(*text, d)) return Error::Wrap("appareil " + id, err);
  // The file name decides the id, whatever the file's own member says.
  d.id = id;
  return d;
}

std::vector<std::string> Console::DeviceIDs() {
  std::vector<std::string> ids;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir_ / "devices", ec)) {
    auto name = e.path().filename().string();
    // Five is the length of ".json", so a file with just that name gives no empty id.
    if (name.size() > 5 && name.ends_with(".json")) ids.push_back(name.substr(0, name.size() - 5));
  }
  std::sort(ids.begin(), ids.end());
  return ids;
}

// Call with mu_ held: callers load the record, change it and save it whole.
Error Console::saveDevice(const DeviceRecord& d) {
  return WriteFileAtomic(dir_ / "devices" / (d.id + ".json"), common::DumpJson(encode(d)) + "\n");
}

// The lock spans load and save. Otherwise a request handled in between could store a new lastTs
// that this older copy would overwrite.
Error Console::SetRevoked(const std::string& id, bool revoked) {
  std::lock_guard l(mu_);
  auto d = Device(id);
  if (!d) return d.error();
  d->revoked = revoked;
  return saveDevice(*d);
}

// Builds the policy for one device and signs it. Without policy.json a minimal document of version
// 1 is used. The version is handed back so that callers can compare or print it without opening
// the envelope.
Result<std::string> Console::envelopeFor(const std::string& deviceID, int64_t* version) {
  Json doc = {{"schema", 1}, {"version", 1}};
  auto p = dir_ / "policy.json";
  if (fs::exists(p)) {
    auto text = ReadFile(p);
    if (!text) return text.error();
    auto j = common::ParseJson(*text);
    if (!j || !j->is_object()) return Error::New("policy.json : objet JSON attendu");
    doc = std::move(*j);
    if (!doc.contains("schema")) doc["schema"] = 1;
    if (!doc.contains("version")) doc["version"] = 1;
  }
  if (!doc["version"].is_number_integer()) return Error::New("policy.json : \"version\" doit être un entier");
  *version = doc["version"].get<int64_t>();
  // Always overwritten, which ties the signed document to this device; issued_at is filled in only
  // when the operator left it out.
  doc["device_id"] = deviceID;
  if (!doc.contains("issued_at")) doc["issued_at"] = common::FormatRFC3339(clock_.Now());
  // The signature covers exactly these bytes, and they travel as base64, so the receiver can
  // verify them without having to reproduce the same JSON text.
  std::string payload = common::DumpJson(doc);
  auto sig = common::Ed25519Sign(seed_, payload);
  if (!sig) return sig.error();
  // The key id ends in the first 8 hex digits of the public key's SHA-256, so it changes with the
  // key.
  Json env = {{"kid", "console-sim-" + common::HexEncode(common::Sha256(serverPub_)).substr(0, 8)},
              {"payload", common::Base64Encode(payload)},
              {"sig", common::Base64Encode(*sig)}};
  return common::DumpJson(env);
}

HttpResponse Console::Handle(const HttpRequest& req) {
  // Held for the whole request, so requests run one at a time and the helpers called below must
  // not lock again.
  std::lock_guard l(mu_);
  std::string_view target = req.target;
  auto q = target.find('?');
  std::string_view path = target.substr(0, q);
  std::string_view query = q == std::string_view::npos ? std::string_view() : target.substr(q + 1);
  std::string_view api = link::APIPath(path);
  // The list service: plain GETs, no signature.
  if (auto at = path.find("/lists/"); at != std::string_view::npos && !api.starts_with("/api/v1/")) {
    // Seven is the length of "/lists/": "/base/lists/a/b" is passed on as "a/b".
    auto out = ServeLists(dir_, req.method, path.substr(at + 7));
    say("listes : " + std::string(path) + " " + std::to_string(out.status));
    return out;
  }
  // Enrollment is dispatched before the signature check because a new device has no stored key to
  // check against.
  if (api == "/api/v1/enroll") {
    if (req.method != "POST") return status(405);
    return enroll(req);
  }
  if (!api.starts_with("/api/v1/")) return status(404);
  return signedCall(req, api, query);
}

// Checks run from the cheapest to the one that spends the code, so a request refused early leaves
// its code usable.
HttpResponse Console::enroll(const HttpRequest& req) {
  enrollBody b;
  if (auto err = common::DecodeJson(req.body, b)) {
    say("inscription refusée (400) : corps illisible");
    return status(400);
  }
  // Read after the body is parsed and before the code is touched: a forced failure can be followed
  // by a normal attempt with the same code.
  if (auto forced = ReadFile(dir_ / "enroll.force", 64)) {
    int64_t st = 0;
    std::string_view t = *forced;
    while (!t.empty() && (t.back() == '\n' || t.back() == ' ')) t.remove_suffix(1);
    // Anything but a number from 100 to 599 is ignored, and enrollment goes on as usual.
    if (parseInt(t, st) && st >= 100 && st <= 599) {
      say("inscription : réponse forcée " + std::to_string(st));
      return status(static_cast<int>(st));
    }
  }
  auto pub = common::Base64Decode(b.publicKey);
  if (!pub || pub->size() != common::kEd25519PublicSize) {
    say("inscription refusée (400) : clé publique invalide");
    return status(400);
  }
  if (!ValidToken(b.code)) {
    say("inscription refusée (422) : code inconnu");
    return status(422);
  }
  // Removing the code file is the one atomic step that lets a code be used once only.
  if (::unlink((dir_ / "codes" / b.code).c_str()) != 0) {
    // The removal failed, so the code was either spent earlier (410) or never issued (422); the
    // used folder tells which.
    bool used = fs::exists(dir_ / "used" / b.code);
    say(used ? "inscription refusée (410) : code déjà utilisé" : "inscription refusée (422) : code inconnu");
    return status(used ? 410 : 422);
  }
  (void)CreateExclusive(dir_ / "used" / b.code, "");

  // The code is spent from here on: after a 500 the device needs a new one.
  auto rnd = common::RandomBytes(8);
  auto totp = common::RandomBytes(20);
  if (!rnd || !totp) return status(500);
  DeviceRecord d;
  // Eight bytes give "dev-" and 16 hex digits, 20 characters that ValidToken accepts, as later
  // calls require.
  d.id = "dev-" + common::HexEncode(*rnd);
  d.publicKey = *pub;
  d.deviceName = b.deviceName;
  d.osVersion = b.osVersion;
  d.agentVersion = b.agentVersion;
  d.accounts = b.accounts;
  int64_t version = 0;
  // Signed before anything is saved, so a broken policy.json leaves no device record behind.
  auto env = envelopeFor(d.id, &version);
  if (!env) {
    say("inscription : politique impossible à signer : " + env.error().Text());
    return status(500);
  }
  if (auto err = saveDevice(d)) {
    say("inscription : " + err.Text());
    return status(500);
  }
  if (auto err = SaveParentSecret(dir_, d.id, *totp)) {
    say("inscription : " + err.Text());
    return status(500);
  }
  // The envelope is parsed again so that the policy appears as a JSON object in the answer, not as
  // a quoted string.
  Json out = {{"device_id", d.id},
              {"server_public_key", common::Base64Encode(serverPub_)},
              {"policy", *common::ParseJson(*env)},
              {"totp_secret", common::Base32Encode(*totp)}};
  common::Wipe(*totp);
  say("inscription acceptée : appareil " + d.id + ", nom " + common::Quote(d.deviceName) + ", " +
      std::to_string(d.accounts.size()) + " compte(s), politique version " + std::to_string(version));
  return jsonReply(200, out);
}

Error Console::ForceAnswer(const std::string& what, const std::string& how) {
  static const char* kWhat[] = {"events", "usage", "requests", "policy", "time", "status"};
  // The name becomes a file name, so only the listed ones are taken.
  if (std::find(std::begin(kWhat), std::end(kWhat), what) == std::end(kWhat)) return Error::New("réponse inconnue : " + what);
  auto p = dir_ / "answer" / what;
  if (how == "normal") {
    std::error_code ec;
    fs::remove(p, ec);
    return ec ? Error::New(ec.message()) : Error();
  }
  int64_t st = 0;
  if (how != "hang" && (!parseInt(how, st) || st < 100 || st > 599)) return Error::New("statut invalide : " + how);
  return WriteFileAtomic(p, how + "\n");
}

// Empty means that nothing is forced. Trailing line ends and blanks are dropped, so a file written
// by hand with an editor works too.
std::string Console::forced(std::string_view what) {
  auto text = ReadFile(dir_ / "answer" / std::string(what), 64);
  if (!text) return {};
  std::string t = *text;
  while (!t.empty() && (t.back() == '\n' || t.back() == ' ')) t.pop_back();
  return t;
}

namespace {

// Accepts a lower-case version 4 UUID: the third group starts with 4 and the fourth with 8, 9, a
// or b. The pattern is compiled once, on the first call.
bool isBatchID(const std::string& s) {
  static const std::regex uuid("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  return std::regex_match(s, uuid);
}

// What the agent may send, member by member; empty when the body is as it should be.
std::string wireDeviation(std::string_view api, const HttpRequest& req, const Json& body) {
  if (req.Header("Content-Type") != "application/json") return "Content-Type absent ou autre que application/json";
  // Returns the first difference found: not an object, then a member outside the allowed list,
  // then a needed one that is absent.
  auto only = [](const Json& j, std::initializer_list<const char*> allowed, std::initializer_list<const char*> needed)
      -> std::string {
    if (!j.is_object()) return "objet attendu";
    for (const auto& [k, v] : j.items()) {
      if (std::find_if(allowed.begin(), allowed.end(), [&](const char* a) { return k == a; }) == allowed.end())
        return "membre en trop \"" + k + "\"";
    }
    for (const char* n : needed) {
      if (!j.contains(n)) return std::string("membre manquant \"") + n + "\"";
    }
    return {};
  };
  // Requests are only required to be objects; the batch rules below apply to events and usage.
  if (api == "/api/v1/agent/requests") return body.is_object() ? "" : "objet attendu";
  if (auto d = only(body, {"items", "batch_id"}, {"items", "batch_id"}); !d.empty()) return d;
  // The check above has proved that both members exist, which indexing a const object relies on.
  if (!body["batch_id"].is_string() || !isBatchID(body["batch_id"])) return "identifiant de lot invalide";
  if (!body["items"].is_array()) return "\"items\" doit être une liste";
  for (const auto& it : body["items"]) {
    // Usage items must carry all five members, while child_id may be left out of an event.
    std::string d = api == "/api/v1/agent/usage"
                        ? only(it, {"child_id", "day", "app", "domain", "minutes"},
                               {"child_id", "day", "app", "domain", "minutes"})
                        : only(it, {"child_id", "kind", "data", "at"}, {"kind", "data", "at"});
    if (!d.empty()) return "élément : " + d;
  }
  return {};
}

}  // namespace

// Authenticates first, then answers. The order is: known device, valid signature, new timestamp,
// forced answers to GETs, status, revocation, and then the remaining endpoints.
HttpResponse Console::signedCall(const HttpRequest& req, std::string_view api, std::string_view query) {
  auto refuse = [&](const std::string& why) {
    say(req.method + " " + std::string(api) + " refusée (401) : " + why);
    return status(401);
  };
  std::string id = req.Header(link::kHeaderDevice);
  auto d = Device(id);
  if (!d) return refuse("appareil inconnu");
  int64_t ts = 0;
  if (!parseInt(req.Header(link::kHeaderTs), ts)) return refuse("horodatage invalide");
  auto sig = common::Base64Decode(req.Header(link::kHeaderSig));
  // The timestamp is signed as the header's text, not as the parsed number, so "07" and "7" need
  // different signatures.
  if (!sig || sig->size() != common::kEd25519SignatureSize ||
      !common::Ed25519Verify(
          d->publicKey, link::SigningString(req.method, api, req.Header(link::kHeaderTs), req.body), *sig)) {
    return refuse("signature invalide");
  }
  // Timestamps must strictly grow: after 1000, a second 1000 is refused and 1001 passes. The test
  // follows the signature check, so a badly signed request cannot move lastTs.
  if (ts <= d->lastTs) return refuse("horodatage rejoué");
  d->lastTs = ts;
  // Saved before the call is answered: the timestamp is spent even when the answer is an error,
  // and a restart does not forget it.
  if (auto err = saveDevice(*d)) {
    say("appareil " + id + " : " + err.Text());
    return status(500);
  }

  if (req.method == "GET") {
    // The last path segment names the switch: "/api/v1/agent/policy" looks up "policy". For a GET,
    // "hang" is not a number and changes nothing.
    std::string how = forced(api.substr(api.rfind('/') + 1));
    int64_t st = 0;
    if (!how.empty() && parseInt(how, st)) {
      say("réponse forcée " + how + " sur " + std::string(api));
      return status(static_cast<int>(st));
    }
  }
  // Answered before the revocation test, so that a revoked device can still learn its state.
  if (api == "/api/v1/agent/status" && req.method == "GET") {
    say(std::string("statut demandé par ") + id + (d->revoked ? " : révoqué" : " : non révoqué"));
    return jsonReply(200, {{"revoked", d->revoked}});
  }
  if (d->revoked) return refuse("appareil révoqué");
  if (api == "/api/v1/agent/time" && req.method == "GET") {
    return jsonReply(200, {{"now", common::FormatRFC3339(clock_.Now())}});
  }
  if (api == "/api/v1/agent/policy" && req.method == "GET") {
    int64_t since = 0;
    std::string s = queryValue(query, "since");
    if (!s.empty() && !parseInt(s, since)) return status(400);
    int64_t version = 0;
    auto env = envelopeFor(id, &version);
    if (!env) {
      say("politique impossible à signer : " + env.error().Text());
      return status(500);
    }
    // The device already has this version: since=3 gets 204 while the policy is at 3, and the
    // envelope once it reaches 4. Without since the threshold is 0.
    if (version <= since) return status(204);
    say("politique version " + std::to_string(version) + " envoyée à " + id);
    return HttpResponse{200, *env};
  }
  if (req.method == "POST" &&
      (api == "/api/v1/agent/events" || api == "/api/v1/agent/usage" || api == "/api/v1/agent/requests")) {
    auto body = common::ParseJson(req.body);
    if (!body || !body->is_object()) return status(400);
    if (strict_) {
      if (auto d = wireDeviation(api, req, *body); !d.empty()) {
        say("écart : " + std::string(api) + " : " + d);
        return status(400);
      }
    }
    // A forced status is answered before anything is stored, so the same batch sent later still
    // counts as new. "hang" is left for after the storing.
    std::string how = forced(api.substr(api.rfind('/') + 1));
    if (!how.empty() && how != "hang") {
      int64_t st = 0;
      if (parseInt(how, st)) {
        say("réponse forcée " + how + " sur " + std::string(api));
        return status(static_cast<int>(st));
      }
    }
    if (auto b = body->find("batch_id"); b != body->end()) {
      // A batch sent again after a lost answer is stored once.
      if (!b->is_string() || !ValidToken(b->get<std::string>())) return status(400);
      // Creating the file both tests and marks the id in one step; false means that the batch was
      // seen before.
      auto made = CreateExclusive(dir_ / "batches" / b->get<std::string>(), "");
      if (!made) return status(500);
      if (!*made) {
        say("lot répété " + b->get<std::string>() + " sur " + std::string(api) + " de " + id + " : déjà enregistré");
        // The same 200 and empty object as a first delivery, so the sender needs no special case
        // for repeats.
        return jsonReply(200, Json::object());
      }
    }
    Json line = {{"device_id", id}, {"path", std::string(api)}, {"body", *body}};
    if (auto err = AppendLine(dir_ / "uploads.jsonl", common::DumpJson(line))) return status(500);
    // Bodies without an items list, such as a plain request, count as one element.
    size_t n = body->contains("items") && (*body)["items"].is_array() ? (*body)["items"].size() : 1;
    // The upload is on disk but gets no answer. If its batch id is sent again, the repeat test
    // above replies 200 even while the switch is still on.
    if (how == "hang") {
      say("reçu " + std::string(api) + " de " + id + " : " + std::to_string(n) + " élément(s), sans réponse");
      HttpResponse r;
      r.hang = true;
      return r;
    }
    say("reçu " + std::string(api) + " de " + id + " : " + std::to_string(n) + " élément(s)");
    return jsonReply(200, Json::object());
  }
  // Also reached by a known path with the wrong method; only enrollment answers 405.
  return status(404);
}

}  // namespace velmora::consolesim
