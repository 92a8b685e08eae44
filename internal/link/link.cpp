/*
 * Keeps the device connected to its console over two channels: a WebSocket session that receives
 * policies, commands and time, and signed HTTP calls that upload the outbox and fetch state. Run
 * repeats Session with growing pauses, while a second thread drains the outbox on a timer or when
 * Kick wakes it. HTTP calls pass through signedDo, which signs and sends under one lock. Handled
 * command ids are remembered in memory and in the store, so a repeated command is acknowledged
 * again without being run again. Callbacks can therefore fire from the session thread, the drain
 * thread or a caller of the fetch methods.
 */
#include "internal/link/link.h"

#include <cmath>
#include <random>
#include <thread>

#include "internal/common/rfc3339.h"

namespace velmora::link {

using common::Error;
using common::Json;
using common::Result;
using namespace std::chrono_literals;

const Error kErrBadChallenge = Error::New("défi du serveur invalide");
const Error kErrBadStatus = Error::New("réponse de statut illisible");

namespace {

constexpr size_t kMaxMessage = 8u << 20;
constexpr size_t kPostAnswerMax = 1u << 20;
constexpr size_t kSmallBody = 4096;
constexpr auto kDialLimit = 15s;
constexpr auto kChallengeLimit = 10s;
constexpr auto kAckLimit = 10s;

Error serverStatus(int status) {
  return Error::New("réponse " + std::to_string(status) + " du serveur");
}

std::string wsURL(const std::string& base) {
  if (base.starts_with("https://")) return "wss://" + base.substr(8) + kWSPath;
  if (base.starts_with("http://")) return "ws://" + base.substr(7) + kWSPath;
  return base + kWSPath;
}

// Reads the first message within the limit; a reader that does not answer in time closes the
// connection, which makes Read return.
Result<std::string> readWithin(WsConn& c, std::chrono::milliseconds limit, std::stop_token stop) {
  std::mutex mu;
  std::condition_variable_any cv;
  bool done = false;
  // The guard wakes for one of three reasons: the read is done, the limit has passed, or stop was
  // requested. It closes the connection only while done is still false. Being declared last, it is
  // joined before mu and cv are destroyed.
  std::jthread guard([&](std::stop_token own) {
    std::unique_lock l(mu);
    std::stop_callback s1(stop, [&] { cv.notify_all(); });
    if (!cv.wait_for(l, own, limit, [&] { return done || stop.stop_requested(); }) || stop.stop_requested()) {
      if (!done) c.Close();
    }
  });
  auto r = c.Read();
  {
    std::lock_guard l(mu);
    done = true;
  }
  cv.notify_all();
  return r;
}

}  // namespace

// An unknown type is not an error: the message comes back with its type alone, and Session passes
// over it.
Result<ServerMsg> ParseServerMsg(std::string_view text) {
  auto j = common::ParseJson(text);
  if (!j) return j.error();
  if (!j->is_object()) return Error::New("message du serveur : objet attendu");
  ServerMsg m;
  common::ObjReader r(*j);
  r.Get("type", m.type);
  if (r.err()) return r.err();
  if (m.type == "challenge") {
    r.Get("nonce", m.nonce);
  } else if (m.type == "policy") {
    if (auto it = j->find("envelope"); it != j->end()) m.envelope = *it;
  } else if (m.type == "time") {
    r.Get("now", m.now);
  } else if (m.type == "command") {
    r.Get("id", m.command.id).Get("name", m.command.name);
    // A "child_id" that is not a text, or "args" that is not an object, counts as absent: the
    // command still runs (and is acknowledged) as one for no child or without arguments.
    if (auto it = j->find("child_id"); it != j->end() && it->is_string()) m.command.childId = it->get<std::string>();
    if (auto it = j->find("args"); it != j->end() && it->is_object()) m.command.args = *it;
  }
  if (r.err()) return r.err();
  return m;
}

bool ValidNonce(std::string_view nonce) {
  if (nonce.empty()) return false;
  // The bytes are read as unsigned, so UTF-8 bytes from 0x80 up are accepted; as signed values
  // they would be negative and fail the first test.
  for (unsigned char c : nonce) {
    if (c < 0x20 || c == 0x7f) return false;
  }
  return true;
}

Result<common::SysTime> ParseTimeBody(std::string_view body) {
  auto j = common::ParseJson(body);
  if (!j) return j.error();
  std::string now;
  common::ObjReader r(*j);
  r.Get("now", now);
  if (r.err()) return r.err();
  return common::ParseRFC3339(now);
}

Result<bool> ParseStatusBody(std::string_view body) {
  auto j = common::ParseJson(body);
  if (!j || !j->is_object()) return kErrBadStatus;
  auto it = j->find("revoked");
  // A missing or non-boolean member is an error rather than false, so a malformed answer is never
  // read as "not revoked".
  if (it == j->end() || !it->is_boolean()) return kErrBadStatus;
  return it->get<bool>();
}

std::unique_ptr<Link> Link::New(std::string baseURL, std::shared_ptr<outbox::Outbox> ob,
                                const common::WallClock* clock, const Identity& id,
                                std::shared_ptr<store::KV> kv) {
  auto l = std::make_unique<Link>();
  while (!baseURL.empty() && baseURL.back() == '/') baseURL.pop_back();
  l->BaseURL = std::move(baseURL);
  l->Ident = id;
  l->Sign = std::make_unique<Signer>(id.deviceID, id.key, clock ? *clock : common::SystemWall());
  // The signer gets a plain pointer; the shared ownership of the store is held in kv_.
  if (kv) l->Sign->KeepLastIn(kv.get());
  l->Outbox = std::move(ob);
  l->HTTP = [](const Request& r, const ClientOptions& o, std::stop_token s) { return Do(r, o, s); };
  l->Dial = DialWS;
  l->Logger = common::Logger::Discard();
  l->kv_ = std::move(kv);
  l->Random = [] {
    thread_local std::mt19937_64 rng{std::random_device{}()};
    return std::uniform_real_distribution<double>(0.0, 1.0)(rng);
  };
  l->Sleep = [](std::stop_token st, std::chrono::milliseconds d) {
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lk(mu);
    // The predicate is constantly false, so a spurious wake-up does not end the wait and wait_for
    // returns false both on time-out and on stop. The token tells them apart: true means the full
    // pause elapsed.
    return !cv.wait_for(lk, st, d, [] { return false; }) && !st.stop_requested();
  };
  return l;
}

std::chrono::milliseconds Link::jitter(std::chrono::milliseconds d) {
  double f = Random ? Random() : 0.0;
  // Keeps the added share below one half. 0.3 is used as it is, 0.8 is halved to 0.4, so 1000 ms
  // becomes 1400 ms; NaN and negative values add nothing.
  if (!(f >= 0.0 && f < 0.5)) f = f < 0.0 || f != f ? 0.0 : std::fmod(f, 1.0) / 2;
  return d + std::chrono::milliseconds(static_cast<int64_t>(double(d.count()) * f));
}

Error Link::Run(std::stop_token stop) {
  // The drain task lives as long as Run; it ends with the same stop token.
  std::jthread drain;
  // drainLoop watches Run's token, not the thread's own, so the join when Run returns ends only
  // once that token is stopped. A new way out of the loop below must respect this.
  if (Outbox) drain = std::jthread([this, stop] { drainLoop(stop); });
  auto delay = BackoffMin;
  while (!stop.stop_requested()) {
    auto end = Session(stop);
    if (stop.stop_requested()) break;
    // A refusal is reported as lost authorisation; other failures leave that state alone.
    if (end.err.Is(kErrRefused) && OnAuth) OnAuth(false);
    // A session that was established starts the pauses over at BackoffMin. Failed attempts in a
    // row wait the minimum, then twice, then four times that, up to BackoffMax, each with jitter
    // on top.
    if (end.established) delay = BackoffMin;
    auto wait = jitter(delay);
    Logger->Info("liaison coupée, nouvelle tentative",
                 {{"erreur", end.err}, {"attente", std::to_string(wait.count()) + "ms"}});
    if (!Sleep(stop, wait)) break;
    if (!end.established) delay = std::min(delay * 2, BackoffMax);
  }
  return kErrCanceled;
}

// Runs one connection from dialling to closing. The server must speak first, with a challenge; the
// device signs its nonce, sends the auth message and then reads until the connection fails or an
// acknowledgement cannot be written.
Link::SessionEnd Link::Session(std::stop_token stop) {
  SessionEnd out;
  loadAcked();
  auto conn = Dial(wsURL(BaseURL), kDialLimit, kMaxMessage, stop);
  if (!conn) {
    out.err = conn.error();
    return out;
  }
  WsConn& c = **conn;
  // Read takes no stop token, so closing the connection is what unblocks it.
  std::stop_callback onStop(stop, [&c] { c.Close(); });

  auto first = readWithin(c, kChallengeLimit, stop);
  if (!first) {
    out.err = first.error();
    c.Close();
    return out;
  }
  auto ch = ParseServerMsg(*first);
  if (!ch || ch->type != "challenge" || !ValidNonce(ch->nonce)) {
    out.err = kErrBadChallenge;
    c.Close();
    return out;
  }
  auto sig = Sign->SignChallenge(ch->nonce);
  if (!sig) {
    out.err = sig.error();
    c.Close();
    return out;
  }
  common::OJson auth;
  auth["type"] = "auth";
  auth["device_id"] = Ident.deviceID;
  auth["sig"] = *sig;
  if (auto err = c.Write(common::DumpJson(auth), kChallengeLimit)) {
    out.err = err;
    c.Close();
    return out;
  }

  std::jthread pinger;
  if (PingEvery.count() > 0) {
    // A failed ping closes the connection, which makes the Read below return and ends the session.
    // A PingEvery of zero disables pinging.
    pinger = std::jthread([this, &c](std::stop_token own) {
      while (Sleep(own, PingEvery)) {
        if (c.Ping(PongWait)) {
          c.Close();
          return;
        }
      }
    });
  }

  for (;;) {
    auto m = c.Read();
    if (!m) {
      out.err = m.error();
      break;
    }
    // No explicit reply to the auth message is looked for: the first message received after it,
    // even an unreadable one, counts as acceptance. Kick then uploads whatever was queued while
    // offline.
    if (!out.established) {
      out.established = true;
      if (OnAuth) OnAuth(true);
      Kick();
    }
    auto msg = ParseServerMsg(*m);
    if (!msg) continue;
    if (msg->type == "policy") {
      policy::Envelope env;
      // Decode returns an error on failure, so a true value here means the envelope is skipped and
      // the session continues.
      if (msg->envelope.is_null() || policy::Decode(msg->envelope, env)) continue;
      if (OnPolicy) OnPolicy(env);
    } else if (msg->type == "command") {
      if (auto err = handleCommand(c, msg->command)) {
        out.err = err;
        break;
      }
    } else if (msg->type == "time") {
      auto t = common::ParseRFC3339(msg->now);
      if (!t) continue;
      if (OnTime) OnTime(*t);
    }
  }
  // The pinger uses c by reference, so it is stopped and joined before the connection is closed
  // and released.
  if (pinger.joinable()) {
    pinger.request_stop();
    pinger.join();
  }
  c.Close();
  return out;
}

void Link::loadAcked() {
  if (ackedLoaded_) return;
  // Set before reading, so the load is attempted once per Link, even if it fails.
  ackedLoaded_ = true;
  if (!kv_) return;
  auto [value, found, err] = kv_->Get(kAckedKey);
  if (err || !found) return;
  auto j = common::ParseJson(value);
  if (!j || !j->is_array()) return;
  for (const auto& v : *j) {
    if (!v.is_string()) continue;
    auto id = v.get<std::string>();
    // Duplicates are skipped, so the set used for lookup and the list that keeps the order hold
    // the same ids.
    if (acked_.insert(id).second) ackedList_.push_back(id);
  }
  while (ackedList_.size() > kAckedMax) {
    acked_.erase(ackedList_.front());
    ackedList_.pop_front();
  }
}

Error Link::handleCommand(WsConn& c, const Command& cmd) {
  // Without an id there is nothing to acknowledge or remember.
  if (cmd.id.empty()) return {};
  // An id already known skips straight to the acknowledgement, which covers a server that never
  // received the first one.
  if (!acked_.contains(cmd.id)) {
    if (OnCommand) {
      if (auto err = OnCommand(cmd)) {
        Logger->Warn("commande non traitée, aucun accusé envoyé",
                     {{"id", cmd.id}, {"nom", cmd.name}, {"erreur", err}});
        // The id is not remembered and the session goes on, so the command runs again if the
        // server sends it again.
        return {};
      }
    }
    acked_.insert(cmd.id);
    ackedList_.push_back(cmd.id);
    // The oldest ids go first; one that has been dropped would count as new if it were delivered
    // again.
    while (ackedList_.size() > kAckedMax) {
      acked_.erase(ackedList_.front());
      ackedList_.pop_front();
    }
    // Remembered before the acknowledgement: a restart between the two must not run the
    // command (grant the minutes) a second time.
    if (kv_) {
      Json list = Json::array();
      for (const auto& id : ackedList_) list.push_back(id);
      (void)kv_->Put(kAckedKey, common::DumpJson(list));
    }
  }
  common::OJson ack;
  ack["type"] = "ack";
  ack["id"] = cmd.id;
  return c.Write(common::DumpJson(ack), kAckLimit);
}

void Link::Kick() {
  {
    std::lock_guard l(kickMu_);
    // The flag keeps a kick that arrives while the drain thread is busy: its next wait returns at
    // once. Several kicks before that merge into one.
    kick_ = true;
  }
  kickCv_.notify_all();
}

void Link::drainLoop(std::stop_token stop) {
  while (!stop.stop_requested()) {
    {
      std::unique_lock l(kickMu_);
      kickCv_.wait_for(l, stop, DrainEvery, [&] { return kick_; });
      // Cleared before draining, so a kick during the upload causes another pass.
      kick_ = false;
    }
    if (stop.stop_requested()) return;
    auto d = DrainNow(stop);
    if (d.err) {
      Logger->Info("envoi différé", {{"envoyés", static_cast<long long>(d.sent)},
                                     {"restants", static_cast<long long>(Outbox->Len())},
                                     {"erreur", d.err}});
    }
  }
}

Link::Drained Link::DrainNow(std::stop_token stop) {
  if (!Outbox) return {};
  auto r = Outbox->DrainBatches(
      [&](std::string_view kind, const std::vector<std::string>& items, const std::string& id) {
        return Send(stop, kind, items, id);
      },
      DrainBatch);
  return {r.sent, r.err};
}

outbox::UploadResult Link::Send(std::stop_token stop, std::string_view kind, const std::vector<std::string>& items,
                                const std::string& batchID) {
  if (kind == "event" || kind == "usage") {
    // The items are the queue's own JSON texts, put in as they are.
    std::string body = "{\"items\":[";
    for (size_t i = 0; i < items.size(); i++) {
      // Two items {"a":1} and {"b":2} give {"items":[{"a":1},{"b":2}],"batch_id":"..."}. The id
      // goes through DumpJson to be quoted and escaped.
      if (i) body += ',';
      body += items[i];
    }
    body += "],\"batch_id\":" + common::DumpJson(Json(batchID)) + "}";
    return checkedPost(stop, kind, kind == "event" ? kEventsPath : kUsagePath, body);
  }
  if (kind == "request") {
    for (size_t i = 0; i < items.size(); i++) {
      if (auto err = checkedPost(stop, kind, kRequestsPath, items[i])) {
        // Requests are posted one at a time, so the error carries how many went through: a failure
        // at index 2 means items 0 and 1 are done.
        return outbox::PartialError{int64_t(i), err};
      }
    }
    return {};
  }
  Logger->Warn("genre inconnu abandonné", {{"genre", kind}, {"éléments", static_cast<long long>(items.size())}});
  // No error is returned, so an unknown kind is reported to the outbox like a finished upload.
  return {};
}

Error Link::checkedPost(std::stop_token stop, std::string_view kind, std::string_view path, const std::string& body) {
  auto st = Post(stop, path, body);
  if (!st) return st.error();
  if (*st >= 200 && *st <= 299) return {};
  // These statuses judge the content itself, and sending the same bytes again would be refused
  // again, so the batch is reported as done. Others, such as 401 or 500, return an error.
  if (*st == 400 || *st == 413 || *st == 422) {
    Logger->Warn("lot refusé définitivement par le serveur, abandonné", {{"genre", kind}, {"statut", *st}});
    return {};
  }
  return serverStatus(*st);
}

Result<Response> Link::signedDo(std::stop_token stop, const std::string& method, std::string_view path,
                                const std::string& body, size_t maxBody) {
  Request req;
  req.method = method;
  req.url = BaseURL + std::string(path);
  if (method == "POST") {
    req.body = body;
    req.SetHeader("Content-Type", "application/json");
  }
  ClientOptions opts;
  opts.timeout = HTTPTimeout;
  opts.maxBody = maxBody;
  // Held from signing until the answer is in, so calls under this lock go out in the order they
  // were signed. A slow call therefore delays the next one, by up to HTTPTimeout.
  std::lock_guard one(SignedCallMutex());
  // Signing comes after the method, URL and body are filled in, because the signer works on the
  // finished request.
  if (auto err = Sign->Sign(req, body)) return err;
  return HTTP(req, opts, stop);
}

Result<int> Link::Post(std::stop_token stop, std::string_view path, const std::string& body) {
  auto r = signedDo(stop, "POST", path, body, kPostAnswerMax);
  if (!r) return r.error();
  noteStatus(r->status);
  return r->status;
}

Result<std::optional<policy::Envelope>> Link::FetchPolicy(std::stop_token stop, int64_t since) {
  auto r = signedDo(stop, "GET", "/api/v1/agent/policy?since=" + std::to_string(since), "", kMaxMessage);
  if (!r) return r.error();
  noteStatus(r->status);
  // 204 carries no envelope and gives an empty optional, which callers must tell apart from an
  // error.
  if (r->status == 204) return std::optional<policy::Envelope>();
  if (r->status != 200) return serverStatus(r->status);
  if (r->bodyError) return r->bodyError;
  auto j = common::ParseJson(r->body);
  if (!j) return j.error();
  policy::Envelope env;
  if (auto err = policy::Decode(*j, env)) return err;
  return std::optional<policy::Envelope>(std::move(env));
}

Result<common::SysTime> Link::FetchTime(std::stop_token stop) {
  auto r = signedDo(stop, "GET", "/api/v1/agent/time", "", kSmallBody);
  if (!r) return r.error();
  noteStatus(r->status);
  if (r->status != 200) return serverStatus(r->status);
  if (r->bodyError) return r->bodyError;
  return ParseTimeBody(r->body);
}

// Unlike the other calls, this one does not pass its status to noteStatus, so it never triggers
// OnAuth.
Result<bool> Link::FetchStatus(std::stop_token stop) {
  auto r = signedDo(stop, "GET", "/api/v1/agent/status", "", kSmallBody);
  if (!r) return r.error();
  if (r->status != 200) return serverStatus(r->status);
  if (r->bodyError || r->truncated) return kErrBadStatus;
  return ParseStatusBody(r->body);
}

// Only 401 and the 2xx range say something about authorisation; a 500, for instance, leaves the
// last reported state standing.
void Link::noteStatus(int status) {
  if (!OnAuth) return;
  if (status == 401) OnAuth(false);
  if (status >= 200 && status <= 299) OnAuth(true);
}

}  // namespace velmora::link
