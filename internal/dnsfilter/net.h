#pragma once
// Small POSIX socket helpers: an owning descriptor and numeric socket addresses.
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <string_view>
#include <utility>

#include "internal/common/clock.h"
#include "internal/common/result.h"

namespace velmora::dnsfilter {

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  explicit operator bool() const { return fd_ >= 0; }
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

struct SockAddr {
  sockaddr_storage ss{};
  socklen_t len = 0;
  const sockaddr* addr() const { return reinterpret_cast<const sockaddr*>(&ss); }
  sockaddr* addr() { return reinterpret_cast<sockaddr*>(&ss); }
};

// "1.2.3.4:53" or "[::1]:53", numeric only; port 0 is accepted when allowZeroPort.
common::Result<SockAddr> ParseHostPort(std::string_view hostport, bool allowZeroPort = false);
// The same text form back.
std::string FormatSockAddr(const SockAddr& a);

struct Deadline {
  common::MonoTime at;
};

}  // namespace velmora::dnsfilter
