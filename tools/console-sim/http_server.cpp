// Beast/Asio side of the development console's server. Asynchronous on one io_context thread
// so that Stop can end everything from another thread.
#include "tools/console-sim/http_server.h"

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <deque>
#include <cctype>
#include <charconv>
#include <optional>
#include <thread>

namespace velmora::consolesim {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using common::Error;
using common::Result;

namespace {

constexpr size_t kMaxRequestBody = 16u << 20;
namespace websocket = beast::websocket;

// Runs one upgraded connection. Pending handlers hold shared_from_this, so the object lives as
// long as a read, write or timer is outstanding; a failed read sets done_ and cancels the timer,
// which lets it go. Everything runs on the io_context thread, so the fields need no lock.
class WsSession : public std::enable_shared_from_this<WsSession>, public WsConnection {
 public:
  WsSession(tcp::socket sock, std::shared_ptr<WsCallbacks> cb)
      : ws_(std::move(sock)), cb_(std::move(cb)), timer_(ws_.get_executor()) {}

  void start(http::request<http::string_body> req) {
    ws_.read_message_max(8u << 20);
    ws_.async_accept(req, [self = shared_from_this()](beast::error_code ec) {
      if (ec) return;
      // onOpen goes first, so what it sends is queued before any client message is handled.
      if (self->cb_->onOpen) self->cb_->onOpen(*self);
      self->read();
      self->tick();
    });
  }

  void Send(std::string text) override {
    if (closing_) return;
    // Code 0 marks a text. Close puts its code in the same queue, so the close frame leaves after
    // the texts queued before it.
    out_.push_back({std::move(text), 0});
    if (!writing_) writeNext();
  }
  void Close(uint16_t code) override {
    if (closing_) return;
    out_.push_back({{}, code});
    // From here Send and Close do nothing and the callbacks are no longer called, although reading
    // goes on so that the end of the connection is noticed.
    closing_ = true;
    if (!writing_) writeNext();
  }

 private:
  void read() {
    ws_.async_read(buf_, [self = shared_from_this()](beast::error_code ec, size_t) {
      if (ec) {
        self->done_ = true;
        self->timer_.cancel();
        return;
      }
      std::string msg = beast::buffers_to_string(self->buf_.data());
      self->buf_.consume(self->buf_.size());
      if (self->cb_->onMessage && !self->closing_) self->cb_->onMessage(*self, msg);
      self->read();
    });
  }
  // The timer is armed again only after onTick returns, so ticks do not overlap.
  void tick() {
    timer_.expires_after(std::chrono::milliseconds(300));
    timer_.async_wait([self = shared_from_this()](beast::error_code ec) {
      if (ec || self->done_) return;
      if (self->cb_->onTick && !self->closing_) self->cb_->onTick(*self);
      self->tick();
    });
  }
  // Beast allows one write at a time on a stream. Send and Close therefore start this chain only
  // when writing_ is false, and each finished write takes the next item.
  void writeNext() {
    if (out_.empty()) {
      writing_ = false;
      return;
    }
    writing_ = true;
    auto item = std::move(out_.front());
    out_.pop_front();
    auto self = shared_from_this();
    if (item.code) {
      ws_.async_close(websocket::close_reason(item.code), [self](beast::error_code) { self->writing_ = false; });
      return;
    }
    // The write uses this buffer after the function has returned, so the text must sit in a member
    // and not in the local item.
    current_ = std::move(item.text);
    ws_.text(true);
    ws_.async_write(asio::buffer(current_), [self](beast::error_code ec, size_t) {
      if (ec) {
        self->writing_ = false;
        return;
      }
      self->writeNext();
    });
  }

  struct Out {
    std::string text;
    uint16_t code;
  };
  websocket::stream<beast::tcp_stream> ws_;
  std::shared_ptr<WsCallbacks> cb_;
  asio::steady_timer timer_;
  beast::flat_buffer buf_;
  std::deque<Out> out_;
  std::string current_;
  bool writing_ = false;
  bool closing_ = false;
  bool done_ = false;
};

// Serves one connection as a strict cycle: read a request, call the handler, write the answer,
// read again. handler_ and ws_ refer to fields of HttpServer::Impl, which must outlive the
// sessions.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket sock, const Handler& handler, const WsFactory& ws)
      : stream_(std::move(sock)), handler_(handler), ws_(ws) {}

  void start() { read(); }

 private:
  void read() {
    // A Beast parser handles a single message, so each request gets a new one, while buf_ is kept
    // because it may already hold the start of the next request.
    parser_.emplace();
    parser_->body_limit(kMaxRequestBody);
    http::async_read(stream_, buf_, *parser_,
                     [self = shared_from_this()](beast::error_code ec, size_t) { self->onRead(ec); });
  }

  void onRead(beast::error_code ec) {
    if (ec) {
      if (ec == http::error::body_limit) {
        // The rest of the oversized body is still unread, so the connection cannot be reused and
        // is closed after the answer.
        reply(413, HttpResponse{413, "", ""}, false);
      } else {
        close();
      }
      return;
    }
    auto& msg = parser_->get();
    HttpRequest req;
    req.method = std::string(msg.method_string());
    req.target = std::string(msg.target());
    for (const auto& f : msg) req.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    req.body = std::move(msg.body());
    if (websocket::is_upgrade(msg)) {
      auto cb = ws_ ? ws_(req) : nullptr;
      if (!cb) return reply(404, HttpResponse{404, "", ""}, false);
      // The socket moves to the WsSession. This Session starts no further operation and is
      // released once the current handler returns.
      std::make_shared<WsSession>(stream_.release_socket(), std::move(cb))->start(parser_->release());
      return;
    }
    HttpResponse out;
    try {
      out = handler_(req);
    } catch (const std::exception&) {
      out = HttpResponse{500, "{}"};
    }
    if (out.hang) {
      // A read that only ends when the client closes keeps the session, silent, until then.
      buf_.consume(buf_.size());
      stream_.async_read_some(buf_.prepare(512), [self = shared_from_this()](beast::error_code, size_t) {
        self->close();
      });
      return;
    }
    reply(out.status, out, msg.keep_alive());
  }

  void reply(int status, const HttpResponse& out, bool keepAlive) {
    // res_ is a member because async_write uses it until completion; the reset clears the headers
    // of the previous answer.
    res_ = {};
    res_.version(11);
    res_.result(static_cast<unsigned>(status));
    if (!out.body.empty()) res_.set(http::field::content_type, out.contentType);
    res_.body() = out.body;
    res_.keep_alive(keepAlive);
    res_.prepare_payload();
    http::async_write(stream_, res_, [self = shared_from_this(), keepAlive](beast::error_code ec, size_t) {
      if (ec || !keepAlive) return self->close();
      self->read();
    });
  }

  void close() {
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
    stream_.socket().close(ec);
  }

  beast::tcp_stream stream_;
  const Handler& handler_;
  const WsFactory& ws_;
  beast::flat_buffer buf_;
  std::optional<http::request_parser<http::string_body>> parser_;
  http::response<http::string_body> res_;
};

Result<tcp::endpoint> parseListen(std::string_view listen) {
  std::string_view host = listen, port;
  if (!listen.empty() && listen.front() == '[') {
    auto close = listen.find("]:");
    if (close == std::string_view::npos) return Error::New("adresse d'écoute invalide");
    host = listen.substr(1, close - 1);
    port = listen.substr(close + 2);
  } else {
    auto colon = listen.rfind(':');
    if (colon == std::string_view::npos) return Error::New("adresse d'écoute invalide");
    host = listen.substr(0, colon);
    port = listen.substr(colon + 1);
  }
  unsigned p = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), p);
  // An empty port, "80x" and "70000" all fail here: no digits, text left over, out of range.
  if (ec != std::errc() || end != port.data() + port.size() || p > 65535) {
    return Error::New("adresse d'écoute invalide");
  }
  boost::system::error_code aec;
  auto addr = asio::ip::make_address(std::string(host), aec);
  if (aec) return Error::New("adresse d'écoute invalide");
  // A development console must never be reachable from another machine.
  if (!addr.is_loopback()) return Error::New("adresse d'écoute hors boucle locale refusée");
  return tcp::endpoint(addr, static_cast<uint16_t>(p));
}

}  // namespace

// Names match without regard to case and the first match wins. A missing header and an empty one
// both give an empty string.
std::string HttpRequest::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (k.size() == name.size() && std::equal(k.begin(), k.end(), name.begin(), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
        })) {
      return v;
    }
  }
  return {};
}

// Member order matters: handler and ws are declared before ioc, so they are destroyed after it,
// once the context has dropped the sessions that refer to them.
struct HttpServer::Impl {
  Impl(Handler h, WsFactory w) : handler(std::move(h)), ws(std::move(w)), acceptor(ioc) {}
  void accept() {
    acceptor.async_accept([this](beast::error_code ec, tcp::socket sock) {
      if (ec) {
        if (ec == asio::error::operation_aborted || !acceptor.is_open()) return;
      } else {
        std::make_shared<Session>(std::move(sock), handler, ws)->start();
      }
      accept();
    });
  }

  Handler handler;
  WsFactory ws;
  asio::io_context ioc;
  tcp::acceptor acceptor;
  tcp::endpoint local;
  std::thread thread;
};

HttpServer::HttpServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Result<std::unique_ptr<HttpServer>> HttpServer::Start(std::string_view listen, Handler handler, WsFactory ws) {
  auto ep = parseListen(listen);
  if (!ep) return ep.error();
  auto impl = std::make_unique<Impl>(std::move(handler), std::move(ws));
  boost::system::error_code ec;
  impl->acceptor.open(ep->protocol(), ec);
  if (!ec) impl->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) impl->acceptor.bind(*ep, ec);
  if (!ec) impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  // Read back after bind so that Address and Port give the real port when 0 was asked for.
  if (!ec) impl->local = impl->acceptor.local_endpoint(ec);
  if (ec) return Error::Wrap("écoute sur " + std::string(listen), Error::New(ec.message()));
  // Queued before the thread starts, since run returns at once when the context has no work.
  impl->accept();
  // Moving the unique_ptr does not move the Impl, so this pointer stays valid for the thread.
  Impl* raw = impl.get();
  impl->thread = std::thread([raw] { raw->ioc.run(); });
  return std::make_unique<HttpServer>(std::move(impl));
}

HttpServer::~HttpServer() {
  Stop();
}

// A second call finds the thread already joined and returns. It must not be called from a handler,
// because the server's thread would then be joining itself.
void HttpServer::Stop() {
  if (!impl_ || !impl_->thread.joinable()) return;
  // Dropping the context's work ends every session; their sockets close with the context.
  impl_->ioc.stop();
  impl_->thread.join();
  beast::error_code ec;
  // Closed after the join, when the server's thread can no longer be using the acceptor.
  impl_->acceptor.close(ec);
}

std::string HttpServer::Address() const {
  auto a = impl_->local.address();
  std::string host = a.is_v6() ? "[" + a.to_string() + "]" : a.to_string();
  return host + ":" + std::to_string(impl_->local.port());
}

uint16_t HttpServer::Port() const {
  return impl_->local.port();
}

}  // namespace velmora::consolesim
