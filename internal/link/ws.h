#pragma once
// The WebSocket connection of the console session, behind a small interface so that the session
// logic is tested against scripted peers. The Beast machinery stays in ws.cpp.
//
// The connection reads on its own I/O thread all the time, queueing text messages for Read: a
// pong is seen even while the session's reader is busy in a slow callback, so a long callback
// never makes the pinger give up on a healthy connection.
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>

#include "internal/common/error.h"
#include "internal/common/result.h"

namespace velmora::link {

// The console closed the session with code 4401: the device is refused. Read's error wraps it.
extern const common::Error kErrRefused;  // "appareil refusé par la console (4401)"

class WsConn {
 public:
  virtual ~WsConn() = default;
  // The next text message; an error once the connection has ended (a close frame from the
  // peer, a message over the size limit, a transport failure, Close).
  virtual common::Result<std::string> Read() = 0;
  // Sends one text message within the limit.
  virtual common::Error Write(const std::string& text, std::chrono::milliseconds limit) = 0;
  // Sends a ping and waits for the pong within the limit.
  virtual common::Error Ping(std::chrono::milliseconds limit) = 0;
  // Ends the connection at once, without a closing handshake; a blocked Read returns. Safe to
  // call from any thread and more than once.
  virtual void Close() = 0;
};

// url: ws://host[:port]/path or wss://...; the dial (TCP, TLS, upgrade) is bounded by limit and
// cancelled by stop. wss verifies the server against the system trust store (SNI and host name,
// or the IP address for a literal).
using Dialer = std::function<common::Result<std::unique_ptr<WsConn>>(
    const std::string& url, std::chrono::milliseconds limit, size_t maxMessage, std::stop_token stop)>;

common::Result<std::unique_ptr<WsConn>> DialWS(const std::string& url, std::chrono::milliseconds limit,
                                               size_t maxMessage, std::stop_token stop);

}  // namespace velmora::link
