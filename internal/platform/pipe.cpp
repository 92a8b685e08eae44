/*
 * Carries named pipes over Unix stream sockets, with deadlines on reading, writing and connecting.
 * PipePath turns a pipe name into a socket path, which PipeListener::Create binds and PipeConnect
 * dials; both ends then work with a PipeConn. The sockets do not block, so each operation tries
 * first and polls only when the kernel says it would have to wait. Accept waits on the socket and
 * on an eventfd together, which lets Close wake it. Peer identity comes from the kernel's socket
 * credentials, not from anything the peer sends.
 */
#include "internal/platform/pipe.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "internal/platform/accounts.h"
#include "internal/platform/root.h"

namespace velmora::platform {

using common::Error;
using common::Result;

const Error kErrPipeBusy = Error::New("Tous les canaux de communication sont occupés.");
const Error kErrPipeNotFound = Error::New("Le fichier spécifié est introuvable.");
const Error kErrPipeTimeout = Error::New("délai d'attente du tube dépassé");
const Error kErrPipeClosed = Error::New("tube fermé");

namespace {

// Reads errno, so it must run before any cleanup call that could change it.
Error SysErr(std::string_view what) { return Error::New(std::string(what) + " : " + std::strerror(errno)); }

// Milliseconds left before the deadline, for poll; 0 when it has passed.
int MsLeft(Deadline d) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(d - std::chrono::steady_clock::now()).count();
  if (left <= 0) return 0;
  return left > 1000 * 1000 ? 1000 * 1000 : int(left);
}

// With no slash allowed and no leading dot, a name cannot leave the pipe directory or match a lock
// file, whose name starts with a dot.
bool ValidName(std::string_view n) {
  if (n.empty() || n.size() > 64 || n[0] == '.') return false;
  for (char c : n) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.';
    if (!ok) return false;
  }
  return true;
}

Result<sockaddr_un> AddrOf(const std::filesystem::path& p) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  const std::string s = p.string();
  // The terminating zero must fit too, so a path exactly as long as sun_path is already too long.
  if (s.empty() || s.size() >= sizeof(a.sun_path)) return Error::New("tube nommé : chemin trop long ou invalide");
  std::memcpy(a.sun_path, s.c_str(), s.size() + 1);
  return a;
}

// A non-blocking connect: 0 when connected, else errno.
int TryConnect(int fd, const sockaddr_un& a) {
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof(a)) == 0) return 0;
  return errno;
}

// Owns one descriptor and closes it on every early return. release hands it on, after which the
// destructor does nothing.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int release() {
    int f = fd_;
    fd_ = -1;
    return f;
  }

 private:
  int fd_;
};

Error MakeDir(const std::filesystem::path& p) {
  // An existing directory is fine. The chmod that follows is still needed, because the umask can
  // take bits away from the mode given to mkdir.
  if (::mkdir(p.c_str(), 0755) != 0 && errno != EEXIST) return SysErr("tube nommé : " + p.string());
  // Every account must be able to reach the socket.
  if (::chmod(p.c_str(), 0755) != 0) return SysErr("tube nommé : " + p.string());
  return Error();
}

}  // namespace

std::filesystem::path PipePath(std::string_view name) {
  constexpr std::string_view kPrefix = "\\\\.\\pipe\\";
  if (name.size() >= kPrefix.size()) {
    bool prefixed = true;
    // The prefix is matched without regard to case, so \\.\PIPE\abc and \\.\pipe\abc both give
    // abc. The prefix alone leaves an empty name, which is refused below.
    for (size_t i = 0; i < kPrefix.size(); ++i)
      if (std::tolower(static_cast<unsigned char>(name[i])) != kPrefix[i]) prefixed = false;
    if (prefixed) name.remove_prefix(kPrefix.size());
  }
  if (!ValidName(name)) return {};
  return Root() / "run" / "pipe" / std::string(name);
}

PipeConn::~PipeConn() {
  if (fd_ >= 0) ::close(fd_);
}

void PipeConn::Close() {
  // Only shuts the socket down. Closing it here would free the number for reuse while another
  // thread may still be polling it.
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

Result<size_t> PipeConn::Read(char* buf, size_t n, Deadline deadline) {
  if (fd_ < 0) return kErrPipeClosed;
  for (;;) {
    // Tried before the clock is looked at, so data already waiting is returned even when the
    // deadline has passed.
    ssize_t got = ::recv(fd_, buf, n, MSG_DONTWAIT);
    if (got >= 0) return size_t(got);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return SysErr("lecture du tube");
    pollfd p{fd_, POLLIN, 0};
    int ms = MsLeft(deadline);
    if (ms == 0) return kErrPipeTimeout;
    int rc = ::poll(&p, 1, ms);
    if (rc < 0 && errno != EINTR) return SysErr("lecture du tube");
    if (rc == 0 && MsLeft(deadline) == 0) return kErrPipeTimeout;
  }
}

Error PipeConn::Write(std::string_view data, Deadline deadline) {
  if (fd_ < 0) return kErrPipeClosed;
  while (!data.empty()) {
    // The kernel may take only part of the data; the loop sends the rest. A timeout can therefore
    // come after some bytes have gone out. MSG_NOSIGNAL turns a vanished peer into an error
    // instead of a SIGPIPE.
    ssize_t put = ::send(fd_, data.data(), data.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (put > 0) {
      data.remove_prefix(size_t(put));
      continue;
    }
    if (put < 0 && errno == EINTR) continue;
    if (put < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return SysErr("écriture dans le tube");
    pollfd p{fd_, POLLOUT, 0};
    int ms = MsLeft(deadline);
    if (ms == 0) return kErrPipeTimeout;
    int rc = ::poll(&p, 1, ms);
    if (rc < 0 && errno != EINTR) return SysErr("écriture dans le tube");
  }
  return Error();
}

Result<PipePeer> PipePeerOf(const PipeConn& conn) {
  if (conn.Fd() < 0) return kErrPipeClosed;
  ucred cr{};
  socklen_t len = sizeof(cr);
  // SO_PEERCRED describes the other end whichever side asks, which is why PipeClientSid can reuse
  // PipeServerOwnerSid.
  if (::getsockopt(conn.Fd(), SOL_SOCKET, SO_PEERCRED, &cr, &len) != 0) return SysErr("identité du correspondant");
  return PipePeer{uint32_t(cr.uid), uint32_t(cr.pid)};
}

Result<std::string> PipeServerOwnerSid(const PipeConn& conn) {
  auto peer = PipePeerOf(conn);
  if (!peer) return peer.error();
  auto acct = AccountByUid(peer->uid);
  if (!acct) return acct.error();
  return acct->sid;
}

Result<std::string> PipeClientSid(const PipeConn& conn) { return PipeServerOwnerSid(conn); }

Result<PipeListener> PipeListener::Create(std::string_view name) {
  const auto path = PipePath(name);
  if (path.empty()) return Error::New("tube nommé : nom invalide");
  if (::geteuid() != 0) return Error::Wrap("tube nommé", kErrAccessDenied);
  auto addr = AddrOf(path);
  if (!addr) return addr.error();
  if (auto err = MakeDir(Root() / "run")) return err;
  if (auto err = MakeDir(path.parent_path())) return err;

  // Two services starting together must not both decide that the name is free.
  const auto lockPath = path.parent_path() / ("." + path.filename().string() + ".lock");
  // Held until the function returns, when closing the descriptor drops it. It has to cover listen
  // as well: a socket that is bound but not yet listening refuses connections, and another starter
  // would take it for a stale one.
  Fd lock(::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (lock.get() < 0) return SysErr("tube nommé : verrou");
  if (::flock(lock.get(), LOCK_EX) != 0) return SysErr("tube nommé : verrou");

  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) {
    Fd probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (probe.get() < 0) return SysErr("tube nommé");
    int e = TryConnect(probe.get(), *addr);
    // EAGAIN means the backlog is full, so a server is alive there just as when the connection
    // succeeds.
    if (e == 0 || e == EAGAIN || e == EINPROGRESS) return kErrPipeBusy;
    // Nobody listens: a stale socket left by a server that died.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return SysErr("tube nommé : " + path.string());
  }

  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (fd.get() < 0) return SysErr("tube nommé");
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof(*addr)) != 0) return SysErr("tube nommé");
  // Connecting needs write permission on the socket file, and the umask applied at bind. Nobody
  // can connect before listen, so the mode is right by the first connection.
  if (::chmod(path.c_str(), 0666) != 0 || ::listen(fd.get(), 128) != 0) {
    // Built before unlink, which may overwrite errno.
    Error err = SysErr("tube nommé");
    ::unlink(path.c_str());
    return err;
  }
  Fd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (wake.get() < 0) {
    Error err = SysErr("tube nommé");
    ::unlink(path.c_str());
    return err;
  }
  return PipeListener(fd.release(), wake.release(), path);
}

PipeListener::PipeListener(PipeListener&& o) noexcept : fd_(o.fd_), wake_(o.wake_), path_(std::move(o.path_)) {
  // Emptied so that the destructor of the moved-from object neither closes the descriptors nor
  // unlinks the name the new object serves.
  o.fd_ = -1;
  o.wake_ = -1;
  o.path_.clear();
}

// The name is unlinked while the socket still listens. In the other order a new server could
// replace the stale socket in between, and the unlink would then remove the new one.
PipeListener::~PipeListener() {
  if (fd_ >= 0) {
    // The name goes with its server; while it lived nobody else could take it.
    if (!path_.empty()) ::unlink(path_.c_str());
    ::close(fd_);
  }
  if (wake_ >= 0) ::close(wake_);
}

void PipeListener::Close() {
  if (wake_ >= 0) {
    // The eventfd is never read, so it stays readable and later Accept calls fail at once too.
    uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake_, &one, sizeof(one));
  }
}

Result<PipeConn> PipeListener::Accept() {
  if (fd_ < 0) return kErrPipeClosed;
  for (;;) {
    pollfd p[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
    int rc = ::poll(p, 2, -1);
    if (rc < 0) {
      if (errno == EINTR) continue;
      return SysErr("tube nommé : attente de connexion");
    }
    // Looked at before the socket, so Close wins over a connection that is already queued.
    if (p[1].revents != 0) return kErrPipeClosed;
    int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (c >= 0) return PipeConn(c);
    // The client may have gone between poll and accept4; that is no failure of the listener, so it
    // waits again.
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED) continue;
    return SysErr("tube nommé : acceptation");
  }
}

Result<PipeConn> PipeConnect(std::string_view name, std::chrono::milliseconds timeout) {
  const auto path = PipePath(name);
  if (path.empty()) return Error::New("tube nommé : nom invalide");
  auto addr = AddrOf(path);
  if (!addr) return addr.error();
  const Deadline deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (fd.get() < 0) return SysErr("tube nommé");
    int e = TryConnect(fd.get(), *addr);
    if (e == 0) return PipeConn(fd.release());
    // Either there is no socket file, or one is left without a listener; for the client both mean
    // no server.
    if (e == ENOENT || e == ECONNREFUSED) return kErrPipeNotFound;
    if (e == EACCES || e == EPERM) return Error::Wrap("tube nommé", kErrAccessDenied);
    if (e != EAGAIN) return Error::New(std::string("tube nommé : ") + std::strerror(e));
    // The server's backlog is full: like a busy pipe, wait for a free instance.
    if (MsLeft(deadline) == 0) return kErrPipeTimeout;
    // poll cannot wait for a place in the backlog, so the connect is repeated with a new socket.
    // The deadline is checked after a failed try, so a timeout of 0 still makes one attempt.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace velmora::platform
