#include "internal/platform/broker.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstring>
#include <list>
#include <mutex>
#include <thread>

#include "internal/platform/broker_client.h"
#include "internal/platform/broker_wire.h"
#include "internal/platform/root.h"

namespace velmora::platform::broker {

using common::Error;
using common::Json;
using common::Result;

namespace {

Error sysErr(const std::string& what) {
  return Error::New("courtier du modèle : " + what + " : " + std::strerror(errno));
}

constexpr size_t kMaxConnections = 256;

class UnixServer final : public Server {
 public:
  UnixServer(std::filesystem::path sock, int listenFd, int lockFd, int wakeR, int wakeW)
      : sock_(std::move(sock)), listen_(listenFd), lock_(lockFd), wakeR_(wakeR), wakeW_(wakeW) {}
  ~UnixServer() override {
    Stop();
    for (int fd : {listen_, lock_, wakeR_, wakeW_})
      if (fd >= 0) ::close(fd);
  }

  Error Serve() override {
    for (;;) {
      pollfd fds[2] = {{listen_, POLLIN, 0}, {wakeR_, POLLIN, 0}};
      int n = ::poll(fds, 2, -1);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return sysErr("attente");
      if (stopping_.load() || (fds[1].revents & POLLIN)) return {};
      if (!(fds[0].revents & POLLIN)) continue;
      int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        // Out of descriptors: let the open connections end rather than spin.
        if (errno == EMFILE || errno == ENFILE || errno == ENOMEM || errno == ENOBUFS)
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
        continue;
      }
      ucred cred{};
      socklen_t len = sizeof(cred);
      if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
        ::close(fd);
        continue;
      }
      std::lock_guard l(mu_);
      reap();
      if (stopping_.load()) {
        ::close(fd);
        return {};
      }
      // A process that opens connections without end gets no more threads: each program of the
      // machine needs a handful at most.
      if (conns_.size() >= kMaxConnections) {
        ::close(fd);
        continue;
      }
      auto& c = conns_.emplace_back();
      c.fd = fd;
      Conn* cp = &c;
      c.thread = std::jthread([this, cp, cred] { serveOne(*cp, cred); });
    }
  }

  void Stop() override {
    if (stopping_.exchange(true)) return;
    char b = 1;
    (void)!::write(wakeW_, &b, 1);
    std::list<Conn> done;
    {
      std::lock_guard l(mu_);
      for (auto& c : conns_) ::shutdown(c.fd, SHUT_RDWR);
      done.splice(done.end(), conns_);
    }
    for (auto& c : done)
      if (c.thread.joinable()) c.thread.join();
    for (auto& c : done) ::close(c.fd);
    ::unlink(sock_.c_str());
  }

 private:
  struct Conn {
    int fd = -1;
    std::atomic<bool> done{false};
    std::jthread thread;
  };

  // Joins the threads of closed connections; mu_ held.
  void reap() {
    for (auto it = conns_.begin(); it != conns_.end();) {
      if (it->done.load()) {
        it->thread.join();
        ::close(it->fd);
        it = conns_.erase(it);
      } else {
        ++it;
      }
    }
  }

  void serveOne(Conn& c, ucred cred) {
    detail::ServeDirect();
    Caller caller;
    caller.uid = cred.uid;
    caller.pid = cred.pid;
    bool known = false;
    for (;;) {
      auto body = ReadFrame(c.fd);
      if (!body) break;
      Result<Json> reply = handle(*body, caller, known);
      if (WriteFrame(c.fd, EncodeReply(reply))) break;
    }
    c.done.store(true);
  }

  // The account is read at the connection's first request and kept for its life, as Windows
  // fixes a process's groups in the token it gets at logon: a change of the Administrators
  // group applies to the connections made after it.
  static Result<Json> handle(const std::string& body, Caller& caller, bool& known) {
    auto req = DecodeRequest(body);
    if (!req) return req.error();
    if (!known) {
      // A uid the model does not know is nobody: refused whatever it asks.
      auto acct = AccountByUid(caller.uid);
      if (!acct) return acct.error().Is(kErrAccountNotFound) ? Result<Json>(kErrAccessDenied) : acct.error();
      caller.account = std::move(*acct);
      known = true;
    }
    return Dispatch(caller, req->op, req->args);
  }

  std::filesystem::path sock_;
  int listen_, lock_, wakeR_, wakeW_;
  std::atomic<bool> stopping_{false};
  std::mutex mu_;
  std::list<Conn> conns_;
};

}  // namespace

Result<std::unique_ptr<Server>> Server::Listen() {
  if (::geteuid() != 0) return Error::Wrap("courtier du modèle", kErrAccessDenied);
  auto sock = SocketPath();
  auto dir = sock.parent_path();
  // run/ stays traversable: the named pipes under it are reached by every account. It must be
  // root's so that nobody else can swap the socket.
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != 0)
    return Error::New("courtier du modèle : " + dir.string() + " n'est pas un dossier de root");
  ::chmod(dir.c_str(), 0755);
  int lock = ::open((dir / "model.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (lock < 0) return sysErr("verrou");
  if (::flock(lock, LOCK_EX | LOCK_NB) != 0) {
    ::close(lock);
    return Error::New("courtier du modèle : un courtier sert déjà cette machine");
  }
  ::unlink(sock.c_str());
  sockaddr_un addr{};
  if (sock.string().size() >= sizeof(addr.sun_path)) {
    ::close(lock);
    return Error::New("courtier du modèle : chemin du socket trop long");
  }
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, sock.c_str(), sock.string().size() + 1);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int wake[2] = {-1, -1};
  auto fail = [&](const char* what) {
    Error e = sysErr(what);
    for (int f : {fd, lock, wake[0], wake[1]})
      if (f >= 0) ::close(f);
    return e;
  };
  if (fd < 0) return fail("socket");
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) return fail("bind");
  // Everyone may connect: who may do what is decided per request from the caller's uid.
  if (::chmod(sock.c_str(), 0666) != 0 || ::listen(fd, 128) != 0) return fail("listen");
  if (::pipe2(wake, O_CLOEXEC) != 0) return fail("pipe");
  return std::unique_ptr<Server>(std::make_unique<UnixServer>(sock, fd, lock, wake[0], wake[1]));
}

}  // namespace velmora::platform::broker
