#include "internal/platform/broker_client.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "internal/platform/broker_wire.h"
#include "internal/platform/root.h"

namespace velmora::platform::broker {

using common::Error;
using common::Json;
using common::Result;

const Error kErrBrokerDown = Error::New(
    "modèle de la machine : le courtier du modèle ne répond pas (« velmora-machine serve » doit tourner en root)");

namespace {

std::atomic<bool> g_forced{false};
thread_local bool t_direct = false;

// A request may wait on a service that takes its time to stop (30 s by default).
constexpr int kReplyTimeoutSec = 120;

// Idle connections of this process, for one socket path. A forked child does not reuse its
// parent's connections: both would talk on one stream.
struct Pool {
  std::mutex mu;
  std::string path;
  pid_t pid = 0;
  std::vector<int> idle;
};
Pool& pool() {
  static Pool p;
  return p;
}

Result<int> dial(const std::string& path) {
  // The broker's socket must be root's: a socket left by anyone else is not the model's.
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode) || st.st_uid != 0) return kErrBrokerDown;
  sockaddr_un addr{};
  if (path.size() >= sizeof(addr.sun_path)) return Error::New("courtier du modèle : chemin du socket trop long");
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Error::New(std::string("courtier du modèle : socket : ") + std::strerror(errno));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    ::close(fd);
    return kErrBrokerDown;
  }
  ucred cred{};
  socklen_t len = sizeof(cred);
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != 0) {
    ::close(fd);
    return kErrBrokerDown;
  }
  timeval tv{kReplyTimeoutSec, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  return fd;
}

// A pooled connection, or a new one (fresh = true).
Result<int> take(const std::string& path, bool& fresh) {
  {
    auto& p = pool();
    std::lock_guard l(p.mu);
    if (p.pid != ::getpid() || p.path != path) {
      // Another machine root, or the pool of the parent process: start afresh. The parent's
      // descriptors are only closed here, in this process.
      for (int fd : p.idle) ::close(fd);
      p.idle.clear();
      p.pid = ::getpid();
      p.path = path;
    }
    if (!p.idle.empty()) {
      int fd = p.idle.back();
      p.idle.pop_back();
      fresh = false;
      return fd;
    }
  }
  fresh = true;
  return dial(path);
}

// After a broker restart every pooled connection is stale.
void dropIdle() {
  auto& p = pool();
  std::lock_guard l(p.mu);
  if (p.pid != ::getpid()) return;
  for (int fd : p.idle) ::close(fd);
  p.idle.clear();
}

void give(const std::string& path, int fd) {
  auto& p = pool();
  std::lock_guard l(p.mu);
  if (p.pid == ::getpid() && p.path == path && p.idle.size() < 16) {
    p.idle.push_back(fd);
    return;
  }
  ::close(fd);
}

}  // namespace

bool Remote() {
  if (t_direct) return false;
  return ::geteuid() != 0 || g_forced.load(std::memory_order_relaxed);
}

std::filesystem::path SocketPath() {
  return Root() / "run" / "model.sock";
}

Result<Json> Call(std::string_view op, const Json& args) {
  const std::string path = SocketPath().string();
  const std::string req = EncodeRequest(op, args);
  for (int attempt = 0; attempt < 2; ++attempt) {
    bool fresh = true;
    auto fd = take(path, fresh);
    if (!fd) return fd.error();
    Error err = WriteFrame(*fd, req);
    Result<std::string> body = err ? Result<std::string>(err) : ReadFrame(*fd);
    if (!body) {
      ::close(*fd);
      // A pooled connection the broker has since closed (it was restarted): once more on a
      // new one. A new connection that fails means the broker is gone.
      if (!fresh) {
        dropIdle();
        continue;
      }
      return Error::WrapText(kErrBrokerDown.Text() + " : " + body.error().Text(), kErrBrokerDown);
    }
    give(path, *fd);
    return DecodeReply(*body);
  }
  return kErrBrokerDown;
}

namespace testing {
void ForceRemote(bool on) { g_forced.store(on); }
}  // namespace testing

namespace detail {
void ServeDirect() { t_direct = true; }
}  // namespace detail

}  // namespace velmora::platform::broker
