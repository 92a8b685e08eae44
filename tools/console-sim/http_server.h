#pragma once
// A small HTTP/1.1 server on a loopback address, for the development console. One thread runs
// every connection; the handler is called for one request at a time.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "internal/common/result.h"
#include "internal/link/http_client.h"

namespace velmora::consolesim {

struct HttpRequest {
  std::string method;
  std::string target;  // path and query as received
  link::Headers headers;
  std::string body;
  std::string Header(std::string_view name) const;
};

struct HttpResponse {
  int status = 200;
  std::string body;
  std::string contentType = "application/json";
  // Never answer: the connection stays open until the client goes (tests of lost answers).
  bool hang = false;
};

using Handler = std::function<HttpResponse(const HttpRequest&)>;

// One WebSocket connection as the console's logic sees it. Calls come on the server's thread.
class WsConnection {
 public:
  virtual ~WsConnection() = default;
  virtual void Send(std::string text) = 0;  // queued, sent in order
  virtual void Close(uint16_t code) = 0;    // after what is queued
};
struct WsCallbacks {
  std::function<void(WsConnection&)> onOpen;
  std::function<void(WsConnection&, const std::string&)> onMessage;
  std::function<void(WsConnection&)> onTick;  // about once a second
};
// The callbacks for an upgrade request, or null to refuse it (404).
using WsFactory = std::function<std::shared_ptr<WsCallbacks>(const HttpRequest&)>;

class HttpServer {
 public:
  // listen: "ADDRESS:PORT" or "[ADDRESS]:PORT", a loopback address only; port 0 picks one.
  static common::Result<std::unique_ptr<HttpServer>> Start(std::string_view listen, Handler handler,
                                                          WsFactory ws = nullptr);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // "127.0.0.1:PORT" (brackets around an IPv6 address).
  std::string Address() const;
  uint16_t Port() const;
  // Closes the listener and every connection and joins the thread; called by the destructor.
  void Stop();

  struct Impl;
  explicit HttpServer(std::unique_ptr<Impl> impl);  // use Start

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace velmora::consolesim
