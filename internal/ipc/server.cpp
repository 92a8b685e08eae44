/*
 * Runs the service's end of the pipe with one thread per connection. Serve accepts, identifies the
 * account, takes a pending place and starts serveOne, which waits for a first line, trades that
 * place for an admitted one and then answers line by line through HandleLine. Push and PushEach
 * write to admitted connections from other threads. mu_ guards the connection lists and counts,
 * tasksMu_ the threads, and each client's wmu its writes; slow work such as writing or joining is
 * done after mu_ and tasksMu_ are released.
 */
#include "internal/ipc/server.h"

#include <algorithm>
#include <exception>

#include "internal/common/quote.h"
#include "internal/ipc/lines.h"

namespace velmora::ipc {

using common::Error;
using std::chrono::steady_clock;

namespace {

const Error kErrNoHandle = Error::New("ipc : connexion sans descripteur");

// Carries no id, even when the rejected line had one, because nothing from such a line is used.
std::string InvalidMessage() {
  Result r;
  r.type = "result";
  r.ok = false;
  r.error = "message invalide";
  return Encode(r);
}

}  // namespace

common::Result<std::string> ClientSID(const platform::PipeConn& conn) {
  if (conn.Fd() < 0) return kErrNoHandle;
  auto sid = platform::PipeClientSid(conn);
  if (!sid) return Error::Wrap("ImpersonateNamedPipeClient", sid.error());
  return *sid;
}

common::Result<uint32_t> ClientPID(const platform::PipeConn& conn) {
  if (conn.Fd() < 0) return kErrNoHandle;
  auto peer = platform::PipePeerOf(conn);
  if (!peer) return Error::Wrap("GetNamedPipeClientProcessId", peer.error());
  return peer->pid;
}

// Turns one line into what the connection should send, without touching the pipe itself, so it can
// be run without a server.
LineOutcome HandleLine(Handler& h, const std::string& sid, uint32_t pid, std::string_view line,
                       const std::function<void(const Error&)>& onError) {
  LineOutcome out;
  auto req = Parse<Request>(line);
  // The handler is not called for a line that does not parse or has no type.
  if (!req || req->type.empty()) {
    out.reply = InvalidMessage();
    return out;
  }
  // Set after parsing, from the connection, so the handler gets the process id the server found.
  req->PID = pid;
  Result res;
  // A fault in one request must not take the service or the connection down.
  std::string crash;
  try {
    res = h.Handle(sid, *req);
  } catch (const std::exception& e) {
    crash = e.what();
  } catch (...) {
    crash = "exception inconnue";
  }
  if (!crash.empty()) {
    if (onError)
      onError(Error::New("panique dans le traitement d'un message " + common::Quote(req->type) + " : " + crash));
    // Starts from a fresh result so that nothing half-filled by the handler is sent.
    res = Result{};
    res.ok = false;
    res.error = "erreur interne";
  }
  // A ping is always answered as "pong", whatever type the handler set; other requests keep the
  // handler's type or get "result".
  const bool ping = req->type == "ping";
  if (ping)
    res.type = "pong";
  else if (res.type.empty())
    res.type = "result";
  res.id = req->id;
  // A request without an id is handled but gets no reply, since the client could not match one to
  // it. A ping is answered either way.
  if (!req->id.empty() || ping) {
    // Encoding is outside the guard above; it must not end the service either.
    try {
      out.reply = Encode(res);
    } catch (const std::exception& e) {
      if (onError)
        onError(Error::New("encodage de la réponse à " + common::Quote(req->type) + " : " + e.what()));
      // Drops the error text and data, the parts the handler supplied, and keeps just the type and
      // id.
      Result fallback;
      fallback.type = res.type;
      fallback.id = res.id;
      fallback.ok = false;
      fallback.error = "erreur interne";
      out.reply = Encode(fallback);
    }
  }
  out.hello = ping;
  return out;
}

// Close comes first so that the tasks stop waiting on their connections; joining before it could
// last as long as the idle limit.
Server::~Server() {
  Close();
  reapTasks(true);
}

void Server::report(const Error& err) {
  if (OnError) OnError(err);
}

// The LF goes out in the same write as the text, and wmu keeps a reply and a push from mixing
// within a line. The deadline is taken once the lock is held, so waiting for another writer does
// not use it up.
Error Server::write(client& c, const std::string& text) {
  std::string line = text;
  line.push_back('\n');
  std::lock_guard lk(c.wmu);
  return c.conn->Write(line, steady_clock::now() + WriteTimeout);
}

// Moves the chosen tasks into a local list under the lock and joins them when that list is
// destroyed, after the lock is gone. With all false, only tasks whose done flag is set are taken,
// so the accept loop does not wait for a live connection.
void Server::reapTasks(bool all) {
  std::vector<task> done;
  {
    std::lock_guard lk(tasksMu_);
    if (all) {
      done.swap(tasks_);
    } else {
      auto mid = std::partition(tasks_.begin(), tasks_.end(), [](const task& t) { return !t.done->load(); });
      std::move(mid, tasks_.end(), std::back_inserter(done));
      tasks_.erase(mid, tasks_.end());
    }
  }
  // jthread joins as it goes.
}

Error Server::Serve(platform::PipeListener& listener) {
  {
    std::lock_guard lk(mu_);
    // closed_ is never reset: after Close a server does not serve again.
    if (closed_) return Error();
    listener_ = &listener;
  }
  Error result;
  for (;;) {
    auto conn = listener.Accept();
    if (!conn) {
      // Accept also fails when Close shuts the listener, and closed_ is what tells that normal end
      // from a real error.
      std::lock_guard lk(mu_);
      if (!closed_) result = conn.error();
      listener_ = nullptr;
      break;
    }
    reapTasks(false);
    // The caller's account is known as soon as it connects: a stranger is refused here, before
    // it takes one of the places kept for callers that have not spoken yet.
    auto sid = SIDOf ? SIDOf(*conn) : common::Result<std::string>(Error::New("aucune fonction d'identification"));
    if (!sid || sid->empty()) {
      report(Error::Wrap("identification de l'appelant", sid ? Error::New("SID vide") : sid.error()));
      continue;  // the connection closes as it goes out of scope
    }
    // Too many callers that have not said anything yet, in all or from this account.
    if (!takePending(*sid)) continue;
    auto shared = std::make_shared<platform::PipeConn>(std::move(*conn));
    {
      std::lock_guard lk(mu_);
      // Close copies open_ under this same lock. A connection listed after that copy would never
      // be shut, so it is dropped here instead. The Locked variant is needed because mu_ is
      // already held.
      if (closed_) {
        releasePendingLocked(*sid);
        break;
      }
      open_.push_back(shared);
    }
    // The flag is shared because the task record may move within the vector while the thread still
    // has to set it.
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::lock_guard lk(tasksMu_);
    tasks_.push_back(task{std::jthread([this, shared, done, sid = *sid] {
                            serveOne(shared, sid);
                            done->store(true);
                          }),
                          done});
  }
  {
    // The listener may go once Serve has returned.
    std::lock_guard lk(mu_);
    listener_ = nullptr;
  }
  // Close shut every connection down; their tasks end on their own.
  reapTasks(true);
  return result;
}

void Server::forget(const std::shared_ptr<platform::PipeConn>& conn) {
  std::lock_guard lk(mu_);
  std::erase(open_, conn);
  std::erase_if(admitted_, [&](const std::shared_ptr<client>& c) { return c->conn == conn; });
}

// Checks and counts under one lock, so two callers cannot take the same last place. With 8 per
// account and 32 in all, a ninth silent connection of one account is refused while 24 places are
// still free. MaxPending has no fallback: 0 would refuse everyone.
bool Server::takePending(const std::string& sid) {
  const int perSid = MaxPendingPerSID > 0 ? MaxPendingPerSID : 8;
  std::lock_guard lk(mu_);
  if (pending_.load() >= MaxPending) return false;
  int& mine = pendingBySid_[sid];
  if (mine >= perSid) return false;
  ++mine;
  pending_.fetch_add(1);
  return true;
}

// The caller must hold mu_. An account's entry is erased when it reaches zero, so the map holds
// only accounts that are waiting.
void Server::releasePendingLocked(const std::string& sid) {
  pending_.fetch_sub(1);
  if (auto it = pendingBySid_.find(sid); it != pendingBySid_.end() && --it->second <= 0) pendingBySid_.erase(it);
}

void Server::releasePending(const std::string& sid) {
  std::lock_guard lk(mu_);
  releasePendingLocked(sid);
}

void Server::serveOne(const std::shared_ptr<platform::PipeConn>& conn, const std::string& sid) {
  LineReader reader(*conn);
  bool waiting = true;  // holds a pending place
  // On every way out: uncount, unlist and close.
  struct Exit {
    Server* s;
    const std::shared_ptr<platform::PipeConn>& conn;
    const std::string& sid;
    bool& waiting;
    // Closing comes last, so a client that sees the end of its connection is already out of the
    // counts and lists.
    ~Exit() {
      if (waiting) s->releasePending(sid);
      s->forget(conn);
      conn->Close();
    }
  } exit{this, conn, sid, waiting};

  auto first = reader.ReadLine(steady_clock::now() + FirstLine);
  if (!first) return;
  // Cleared before the release so that Exit does not give the same place back twice.
  waiting = false;
  releasePending(sid);

  auto c = std::make_shared<client>();
  c->conn = conn;
  c->sid = sid;
  if (PIDOf) {
    auto pid = PIDOf(*conn);
    if (pid) c->pid = *pid;
  }
  {
    const size_t maxConn = MaxConn > 0 ? size_t(MaxConn) : 64;
    const size_t perSid = PerSID > 0 ? size_t(PerSID) : 4;
    // Counting and adding share one lock hold, otherwise two tasks could both pass the limit. By
    // default the fifth connection of an account is closed here.
    std::lock_guard lk(mu_);
    if (closed_) return;
    size_t same = size_t(std::count_if(admitted_.begin(), admitted_.end(), [&](const auto& o) { return o->sid == c->sid; }));
    if (same >= perSid || admitted_.size() >= maxConn) return;  // refused without a word
    admitted_.push_back(c);
  }
  auto hello = [&]() -> bool {
    if (Handler == nullptr) return true;
    for (const auto& m : Handler->Hello(c->sid))
      if (write(*c, Encode(m))) return false;
    return true;
  };
  if (!hello()) return;

  const auto idle = Idle.count() > 0 ? Idle : std::chrono::milliseconds(std::chrono::minutes(10));
  std::string line = std::move(*first);
  // The next line is read only after the reply is written, which keeps replies in request order.
  // The idle deadline starts anew for each line.
  for (;;) {
    if (Handler != nullptr) {
      auto out = HandleLine(*Handler, c->sid, c->pid, line, OnError);
      if (out.reply && write(*c, *out.reply)) return;
      if (out.hello && !hello()) return;
    } else if (write(*c, InvalidMessage())) {
      return;
    }
    auto next = reader.ReadLine(steady_clock::now() + idle);
    if (!next) return;
    line = std::move(*next);
  }
}

// Only signals the end: Serve or the destructor does the waiting. The closing is done outside mu_,
// which the ending tasks need in forget.
void Server::Close() {
  platform::PipeListener* l = nullptr;
  std::vector<std::shared_ptr<platform::PipeConn>> conns;
  {
    std::lock_guard lk(mu_);
    closed_ = true;
    l = listener_;
    conns = open_;
  }
  if (l) l->Close();
  for (auto& c : conns) c->Close();
}

// Works on a copy of the list, so a client that is slow to read holds up this call but not
// admissions. The shared pointers keep a client alive if its connection ends meanwhile; its failed
// write is just not counted.
int Server::Push(const std::function<bool(const std::string&)>& filter, const Message& m) {
  std::vector<std::shared_ptr<client>> targets;
  {
    std::lock_guard lk(mu_);
    for (const auto& c : admitted_)
      if (!filter || filter(c->sid)) targets.push_back(c);
  }
  const std::string text = Encode(m);
  int n = 0;
  for (auto& c : targets)
    if (!write(*c, text)) ++n;
  return n;
}

// compose runs once per connection, not per account, and without mu_ held, so it may call back
// into PIDs or Admitted. An empty optional skips that connection.
int Server::PushEach(const std::function<std::optional<Message>(const std::string&)>& compose) {
  std::vector<std::shared_ptr<client>> targets;
  {
    std::lock_guard lk(mu_);
    targets = admitted_;
  }
  int n = 0;
  for (auto& c : targets) {
    auto m = compose(c->sid);
    if (m && !write(*c, Encode(*m))) ++n;
  }
  return n;
}

// A process with two admitted connections is listed twice. Connections whose process lookup failed
// hold 0 and are skipped.
std::vector<uint32_t> Server::PIDs(const std::string& sid) {
  std::vector<uint32_t> out;
  std::lock_guard lk(mu_);
  for (const auto& c : admitted_)
    if (c->sid == sid && c->pid != 0) out.push_back(c->pid);
  return out;
}

size_t Server::Admitted() {
  std::lock_guard lk(mu_);
  return admitted_.size();
}

}  // namespace velmora::ipc
