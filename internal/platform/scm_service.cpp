// The running service's side of the model's service manager: its control socket and the
// states it reports.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "internal/platform/scm.h"
#include "internal/platform/scm_db.h"
#include "internal/platform/scm_wire.h"

namespace velmora::platform::scm {

using common::Error;
using common::Result;

namespace {

// Connections are served one at a time, so this bounds how long a silent peer keeps the others
// waiting.
constexpr int kReadTimeoutMs = 2000;

// Folds ASCII letters only, as the table's NOCASE does, so both agree on which names are equal.
bool sameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = char(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = char(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

void sendAll(int fd, const std::string& s) {
  size_t off = 0;
  while (off < s.size()) {
    // Without MSG_NOSIGNAL a peer that has already hung up would raise SIGPIPE, which by default
    // ends the whole service.
    ssize_t n = ::send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    off += size_t(n);
  }
}

// One line from a peer, at most kMaxWireLine bytes, within the read timeout.
std::optional<std::string> readLine(int fd) {
  std::string line;
  for (;;) {
    pollfd pfd{fd, POLLIN, 0};
    int r = ::poll(&pfd, 1, kReadTimeoutMs);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return std::nullopt;
    char buf[128];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    line.append(buf, size_t(n));
    // What follows the newline is dropped: a connection carries one control. A peer that closes
    // before sending a newline gives nothing.
    if (auto nl = line.find('\n'); nl != std::string::npos) return line.substr(0, nl);
    if (line.size() > kMaxWireLine) return std::nullopt;
  }
}

// Session 3 gives the bytes 08 00 00 00 03 00 00 00, the same on any host because the id is split
// by shifts.
std::string sessionRecord(uint32_t id) {
  std::string r(8, '\0');
  r[0] = 8;  // cbSize
  for (int i = 0; i < 4; ++i) r[size_t(4 + i)] = char(uint8_t(id >> (8 * i)));
  return r;
}

// Owns the listening socket, the wake pipe and the thread that serves them. The handler runs on
// that thread, so the object must not be destroyed from inside the handler: the destructor would
// wait for its own thread.
class SocketRegistration final : public Registration {
 public:
  SocketRegistration(std::string name, std::filesystem::path path, int listenFd, ino_t ino,
                     std::function<void(const ControlEvent&)> handler)
      : name_(std::move(name)),
        path_(std::move(path)),
        listen_(listenFd),
        ino_(ino),
        handler_(std::move(handler)) {
    // The pipe comes before the thread, which reads wake_ as soon as it runs.
    if (::pipe2(wake_, O_CLOEXEC) != 0) wake_[0] = wake_[1] = -1;
    thread_ = std::thread([this] { serve(); });
  }

  ~SocketRegistration() override {
    if (wake_[1] >= 0) {
      char c = 'q';
      (void)::write(wake_[1], &c, 1);
    }
    // The join comes before the descriptors are closed, as the thread may still be using them. It
    // also waits for a handler call in progress.
    if (thread_.joinable()) thread_.join();
    // Only our own socket: a newer instance may already have put its own in its place.
    struct stat st {};
    if (::stat(path_.c_str(), &st) == 0 && st.st_ino == ino_) ::unlink(path_.c_str());
    ::close(listen_);
    for (int fd : wake_)
      if (fd >= 0) ::close(fd);
  }

  // The pid condition ties the report to the recorded instance: one from an older process matches
  // no row and cannot overwrite the state of its successor. It takes the connection's mutex, so a
  // caller must not hold that already.
  Error SetStatus(State state, uint32_t accepted, uint32_t exitCode) override {
    auto conn = detail::ServicesDb();
    if (!conn) return conn.error();
    std::lock_guard lock((*conn)->mu);
    auto st = (*conn)->db->Prepare(
        "UPDATE services SET state = ?, accepted = ?, exit_code = ? WHERE name = ? AND pid = ?");
    if (!st) return st.error();
    st->Bind(1, int64_t(state)).Bind(2, int64_t(accepted)).Bind(3, int64_t(exitCode)).Bind(4, name_);
    st->Bind(5, int64_t(::getpid()));
    return st->Run();
  }

 private:
  void serve() {
    for (;;) {
      pollfd pfd[2] = {{listen_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
      int r = ::poll(pfd, wake_[0] >= 0 ? 2 : 1, -1);
      if (r < 0 && errno == EINTR) continue;
      // The wake pipe is looked at first, so on shutdown a connection still waiting is not served.
      if (r < 0 || (pfd[1].revents & POLLIN)) return;
      if (!(pfd[0].revents & POLLIN)) continue;
      int c = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      // A failed accept, for instance a peer that has already gone, does not end the service's
      // control channel.
      if (c < 0) continue;
      handle(c);
      ::close(c);
    }
  }

  void handle(int c) {
    // Controls come from the manager, which runs as LocalSystem, or from our own account.
    ucred cred{};
    socklen_t len = sizeof cred;
    // The kernel records these credentials when the peer connects, so they do not depend on
    // anything the message says.
    if (::getsockopt(c, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 ||
        (cred.uid != 0 && cred.uid != ::geteuid())) {
      sendAll(c, EncodeReply({false, "accès refusé"}) + "\n");
      return;
    }
    auto line = readLine(c);
    // A peer that sent no complete line gets no reply, while a line that does not decode is
    // answered with the reason.
    if (!line) return;
    auto msg = DecodeControl(*line);
    if (!msg) {
      sendAll(c, EncodeReply({false, msg.error().Text()}) + "\n");
      return;
    }
    ControlEvent ev{msg->control, msg->eventType, {}};
    if (msg->session) ev.eventData = sessionRecord(*msg->session);
    // The reply leaves only after the handler has returned, so a state the handler reports is in
    // the table before the sender hears back. A slow handler delays the reply and the next
    // control.
    handler_(ev);
    sendAll(c, EncodeReply({true, {}}) + "\n");
  }

  std::string name_;
  std::filesystem::path path_;
  int listen_;
  ino_t ino_;
  std::function<void(const ControlEvent&)> handler_;
  int wake_[2] = {-1, -1};
  std::thread thread_;
};

}  // namespace

namespace {

// What the manager passed to this process, kept for its whole life because the variables
// themselves are removed.
struct ServiceEnv {
  std::mutex mu;
  std::optional<std::string> name;
  std::optional<std::string> socket;
};

ServiceEnv& serviceEnv() {
  static ServiceEnv env;
  return env;
}

// Reads the manager's variables once and takes them out of the environment: the programs this
// service starts (a command-line run of another program, a child's interface) were not
// started by the manager and must not believe they were.
void takeServiceEnv() {
  ServiceEnv& e = serviceEnv();
  std::lock_guard l(e.mu);
  std::string nameVar(kServiceNameEnv), sockVar(kServiceSocketEnv);
  const char* name = std::getenv(nameVar.c_str());
  const char* sock = std::getenv(sockVar.c_str());
  // On later calls the variables are gone and the remembered values must stay. If either is set
  // again, both values are replaced.
  if (name == nullptr && sock == nullptr) return;
  // An empty variable counts as absent, yet is removed all the same.
  e.name = name && *name ? std::optional<std::string>(name) : std::nullopt;
  e.socket = sock && *sock ? std::optional<std::string>(sock) : std::nullopt;
  ::unsetenv(nameVar.c_str());
  ::unsetenv(sockVar.c_str());
}

}  // namespace

std::optional<std::string> StartedAsService() {
  takeServiceEnv();
  ServiceEnv& e = serviceEnv();
  // Taken only after takeServiceEnv has released it, as the mutex is not recursive.
  std::lock_guard l(e.mu);
  return e.name;
}

Result<std::unique_ptr<Registration>> Registration::Register(
    std::string_view name, std::function<void(const ControlEvent&)> handler) {
  if (!ValidServiceName(name)) return kErrInvalidServiceName;
  auto envName = StartedAsService();
  std::optional<std::string> envSock;
  {
    std::lock_guard l(serviceEnv().mu);
    envSock = serviceEnv().socket;
  }
  // Case may differ between the two names; from here on the manager's spelling is used.
  if (!envName || !sameName(*envName, name) || !envSock) return kErrNotStartedByManager;
  // The socket is where the manager will look for it, whatever the environment says.
  auto path = ControlSocketPath(*envName);
  if (path.string() != *envSock) return kErrNotStartedByManager;

  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The path needs room for its terminating zero: with the 108 bytes Linux gives sun_path, 107
  // characters fit and 108 are refused. The unlink further down clears a socket file left by an
  // earlier instance, on which bind would fail.
  if (path.string().size() >= sizeof addr.sun_path) return Error::New("service : chemin de socket trop long");
  std::memcpy(addr.sun_path, path.c_str(), path.string().size() + 1);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Error::New(std::string("service : socket : ") + std::strerror(errno));
  ::unlink(path.c_str());
  // With this mask bind creates the socket file closed to group and others from the start, which a
  // later chmod could not ensure. The old mask is put back at once because it belongs to the whole
  // process.
  mode_t old = ::umask(0077);
  int b = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::umask(old);
  struct stat st {};
  if (b != 0 || ::listen(fd, 8) != 0 || ::stat(path.c_str(), &st) != 0) {
    // The message is built before close, which could change errno.
    Error err = Error::New(std::string("service : socket de contrôle : ") + std::strerror(errno));
    ::close(fd);
    return err;
  }
  // Listening begins before the row says registered, so whoever sees the mark can already connect.
  // From here reg owns the descriptor, and a return with an error closes it and removes the
  // socket. The lock below is declared later and so released first, which lets a handler waiting
  // for it finish before the thread is joined.
  auto reg = std::make_unique<SocketRegistration>(*envName, path, fd, st.st_ino, std::move(handler));

  // Connected: only the instance the manager started (our pid) may say so.
  auto conn = detail::ServicesDb();
  if (!conn) return conn.error();
  std::lock_guard lock((*conn)->mu);
  auto up = (*conn)->db->Prepare("UPDATE services SET registered = 1 WHERE name = ? AND pid = ?");
  if (!up) return up.error();
  up->Bind(1, *envName).Bind(2, int64_t(::getpid()));
  if (auto err = up->Run()) return err;
  // The count belongs to the connection, so it is read under the same lock as the update. Zero
  // means that no row holds this name with our pid.
  if (sqlite3_changes((*conn)->db->raw()) != 1) return kErrNotStartedByManager;
  return std::unique_ptr<Registration>(std::move(reg));
}

}  // namespace velmora::platform::scm
