#pragma once
// Test support: a machine model in a temporary root with one Linux user behind a model
// account, and connections made as that user. Header-only so it stays out of the library.
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "internal/platform/accounts.h"
#include "internal/platform/pipe.h"

namespace velmora::ipc::testing {

// A Linux user made for the test process and removed with it.
struct LinuxUser {
  std::string name;
  uid_t uid = 0;
  gid_t gid = 0;

  static LinuxUser Make(const std::string& tag) {
    LinuxUser u;
    u.name = "vlm-" + tag + "-" + std::to_string(::getpid());
    std::string cmd = "useradd --no-create-home --shell /usr/sbin/nologin " + u.name + " 2>/dev/null";
    if (std::system(cmd.c_str()) != 0) return u;
    if (struct passwd* pw = ::getpwnam(u.name.c_str())) {
      u.uid = pw->pw_uid;
      u.gid = pw->pw_gid;
    }
    return u;
  }
  bool ok() const { return uid != 0; }
  void Remove() const { (void)!std::system(("userdel " + name + " 2>/dev/null").c_str()); }
};

// A fresh model root that every account can traverse.
inline std::filesystem::path MakeRoot(const std::string& tag) {
  static int n = 0;
  auto dir = std::filesystem::temp_directory_path() /
             ("vlm-" + tag + "-" + std::to_string(::getpid()) + "-" + std::to_string(n++));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  ::chmod(dir.c_str(), 0755);
  ::setenv("VELMORA_ROOT", dir.c_str(), 1);
  return dir;
}

// Connects to the socket at path from a short-lived process running as uid/gid, and takes
// the connection over; the server sees that uid as the caller. Returns an fd-less connection
// when it fails.
inline platform::PipeConn ConnectAs(uid_t uid, gid_t gid, const std::filesystem::path& path) {
  int sp[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sp) != 0) return platform::PipeConn(-1);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, path.c_str(), sizeof(a.sun_path) - 1);
  pid_t pid = ::fork();
  if (pid == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) ::_exit(2);
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) ::_exit(3);
    char byte = 'x';
    iovec iov{&byte, 1};
    alignas(cmsghdr) char ctl[CMSG_SPACE(sizeof(int))] = {};
    msghdr m{};
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    m.msg_control = ctl;
    m.msg_controllen = sizeof(ctl);
    cmsghdr* c = CMSG_FIRSTHDR(&m);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(c), &fd, sizeof(int));
    ::_exit(::sendmsg(sp[1], &m, 0) == 1 ? 0 : 4);
  }
  ::close(sp[1]);
  int fd = -1;
  if (pid > 0) {
    char byte = 0;
    iovec iov{&byte, 1};
    alignas(cmsghdr) char ctl[CMSG_SPACE(sizeof(int))] = {};
    msghdr m{};
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    m.msg_control = ctl;
    m.msg_controllen = sizeof(ctl);
    if (::recvmsg(sp[0], &m, 0) == 1) {
      cmsghdr* c = CMSG_FIRSTHDR(&m);
      if (c && c->cmsg_type == SCM_RIGHTS) std::memcpy(&fd, CMSG_DATA(c), sizeof(int));
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
  }
  ::close(sp[0]);
  if (fd >= 0) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  return platform::PipeConn(fd);
}

}  // namespace velmora::ipc::testing
