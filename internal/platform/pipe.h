#pragma once
// Named pipes of the machine model: "\\.\pipe\NAME" is a Unix stream socket
// $ROOT/run/pipe/NAME. Only LocalSystem (uid 0) creates one, as the first instance of its
// name; every account may connect (socket mode 0666). The server learns each caller's uid and
// pid from the socket's peer credentials; a client learns the server's owner the same way.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "internal/common/result.h"

namespace velmora::platform {

using Deadline = std::chrono::steady_clock::time_point;

extern const common::Error kErrPipeBusy;      // another live instance holds the name
extern const common::Error kErrPipeNotFound;  // no server listens on the name
extern const common::Error kErrPipeTimeout;   // a deadline passed
extern const common::Error kErrPipeClosed;    // the connection was closed on this side

// $ROOT/run/pipe/NAME for "\\.\pipe\NAME" or a bare NAME; empty for an invalid name.
std::filesystem::path PipePath(std::string_view name);

// One end of a pipe connection. Close may be called from any task: it wakes a blocked Read
// or Write, which then fail; the descriptor itself is released by the destructor.
class PipeConn {
 public:
  explicit PipeConn(int fd) : fd_(fd) {}
  PipeConn(PipeConn&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  PipeConn& operator=(PipeConn&&) = delete;
  PipeConn(const PipeConn&) = delete;
  ~PipeConn();

  // Reads what is available (at most n bytes), waiting until the deadline; 0 is the end of
  // data.
  common::Result<size_t> Read(char* buf, size_t n, Deadline deadline);
  // Writes all of data before the deadline.
  common::Error Write(std::string_view data, Deadline deadline);
  void Close();
  // The handle; -1 for a moved-from connection.
  int Fd() const { return fd_; }

 private:
  int fd_;
};

struct PipePeer {
  uint32_t uid = 0;
  uint32_t pid = 0;
};
// GetNamedPipeClientProcessId and the caller's identity (server side); the server's process
// and account (client side).
common::Result<PipePeer> PipePeerOf(const PipeConn& conn);

// The account SID owning the server end of the connection: S-1-5-18 for uid 0, else the
// model account of that uid. An owner without an account is kErrAccountNotFound.
common::Result<std::string> PipeServerOwnerSid(const PipeConn& conn);
// The SID of the client of a server-side connection; an uid without an account is refused.
common::Result<std::string> PipeClientSid(const PipeConn& conn);

// The server end: a listening socket. Close wakes a blocked Accept, which then fails with
// kErrPipeClosed.
class PipeListener {
 public:
  // First instance of the name: fails with kErrPipeBusy while a live server holds it; a
  // stale socket left by a dead server is replaced. LocalSystem only.
  static common::Result<PipeListener> Create(std::string_view name);
  PipeListener(PipeListener&& o) noexcept;
  PipeListener& operator=(PipeListener&&) = delete;
  PipeListener(const PipeListener&) = delete;
  ~PipeListener();

  common::Result<PipeConn> Accept();
  void Close();

 private:
  PipeListener(int fd, int wake, std::filesystem::path path) : fd_(fd), wake_(wake), path_(std::move(path)) {}
  int fd_;
  int wake_;  // eventfd written by Close
  std::filesystem::path path_;
};

// Connects to the pipe as the calling account, waiting at most timeout for a free server.
common::Result<PipeConn> PipeConnect(std::string_view name, std::chrono::milliseconds timeout);

}  // namespace velmora::platform
