// Beast side of the session's WebSocket. The dial runs on the caller's thread over a private
// io_context, bounded by one timer like the HTTP client; once connected, one I/O thread owns
// the stream: it keeps a read pending (queueing text messages for Read) and runs writes and
// pings one at a time, in order. Other threads only post to it.
#include "internal/link/ws.h"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include "internal/link/http_client.h"

namespace velmora::link {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using common::Error;
using common::Result;

const Error kErrRefused = Error::New("appareil refusé par la console (4401)");

namespace {

// Messages waiting for the session's reader; past this the I/O thread stops reading until the
// reader catches up, so a slow reader cannot make memory grow without bound.
constexpr size_t kInboxMax = 64;

// Decides how the server's certificate is checked in dial: by address or by host name.
bool isIPLiteral(const std::string& host) {
  boost::system::error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

// Stream is the plain TCP stream or TLS over it, and `if constexpr` keeps the TLS calls out of the
// plain variant. mu_ guards the state that callers share with the I/O thread; the stream, buf_ and
// ops_ belong to whichever thread runs ioc_.
template <class Stream>
class Conn final : public WsConn {
 public:
  explicit Conn(std::unique_ptr<asio::ssl::context> ctx) : ctx_(std::move(ctx)), timer_(ioc_) {
    if constexpr (std::is_same_v<Stream, beast::tcp_stream>) {
      ws_.emplace(ioc_);
    } else {
      ws_.emplace(ioc_, *ctx_);
    }
  }

  ~Conn() override {
    // The thread exists only after a successful dial. It is joined before the stream is touched,
    // since two threads must not use the stream at once.
    if (io_.joinable()) {
      ioc_.stop();
      io_.join();
    }
    beast::error_code ec;
    beast::get_lowest_layer(*ws_).socket().close(ec);
    // restart clears the stopped state; without it poll would return without running anything.
    ioc_.restart();
    ioc_.poll();  // the cancelled operations finish here, on this thread
  }

  Error dial(const URL& u, std::string target, std::chrono::milliseconds limit, size_t maxMessage,
             std::stop_token stop) {
    dialing_ = true;
    timer_.expires_after(limit);
    // The timer and stop handlers run inside the loop of run(), on the dialing thread, so they
    // need no lock. A cancelled timer arrives with ec set and is ignored.
    timer_.async_wait([this](beast::error_code ec) {
      if (!ec) abortDial(kErrTimeout);
    });
    // The callback may fire on another thread, so it posts instead of closing the socket itself.
    // If stop was already requested it fires right here, and the first run() picks up the post.
    std::stop_callback onStop(stop, [this] { asio::post(ioc_, [this] { abortDial(kErrCanceled); }); });
    Error& aborted = dialAbort_;
    // An abort closes the socket, which makes the current step fail with some transport error; the
    // recorded reason is reported in its place.
    auto fail = [&](std::string_view step, const beast::error_code& ec) {
      return aborted ? aborted : Error::Wrap(step, Error::New(ec.message()));
    };

    tcp::resolver::results_type addrs;
    auto ec = run([&](auto h) {
      // run() keeps only the error code, so this wrapper saves the addresses first.
      resolver_.async_resolve(u.host, u.port, [&addrs, h = std::move(h)](beast::error_code e, auto r) mutable {
        addrs = std::move(r);
        h(e);
      });
    });
    if (ec) return fail("résolution de " + u.host, ec);
    if ((ec = run([&](auto h) { beast::get_lowest_layer(*ws_).async_connect(addrs, std::move(h)); }))) {
      return fail("connexion à " + u.host + ":" + u.port, ec);
    }
    if constexpr (!std::is_same_v<Stream, beast::tcp_stream>) {
      SSL* ssl = ws_->next_layer().native_handle();
      // SNI carries host names only, so an address literal is matched against the certificate's
      // address entries and sends no SNI.
      if (isIPLiteral(u.host)) {
        X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), u.host.c_str());
      } else {
        SSL_set_tlsext_host_name(ssl, u.host.c_str());
        SSL_set1_host(ssl, u.host.c_str());
      }
      if ((ec = run([&](auto h) { ws_->next_layer().async_handshake(asio::ssl::stream_base::client, std::move(h)); }))) {
        return fail("TLS", ec);
      }
    }
    // The Host header leaves out a default port and puts IPv6 addresses in brackets: host ::1 with
    // port 8443 becomes "[::1]:8443".
    bool defaultPort = (u.scheme == "http" && u.port == "80") || (u.scheme == "https" && u.port == "443");
    std::string host = u.host.find(':') != std::string::npos ? "[" + u.host + "]" : u.host;
    if (!defaultPort) host += ":" + u.port;
    ws_->set_option(websocket::stream_base::decorator(
        [](websocket::request_type& req) { req.set(beast::http::field::user_agent, "velmora/0.6.9"); }));
    if ((ec = run([&](auto h) { ws_->async_handshake(host, target, std::move(h)); }))) {
      return fail("ouverture de la session WebSocket", ec);
    }
    // Runs handlers that are already queued while dialing_ is still true, so a timeout or stop
    // that coincides with the end of the handshake still fails the dial.
    timer_.cancel();
    ioc_.poll();
    dialing_ = false;
    if (aborted) return aborted;

    ws_->read_message_max(maxMessage);
    // Beast processes control frames inside read operations, so pongs are counted only while a
    // read is pending.
    ws_->control_callback([this](websocket::frame_type kind, beast::string_view) {
      if (kind != websocket::frame_type::pong) return;
      std::lock_guard l(mu_);
      pongs_++;
      cv_.notify_all();
    });
    // The context may have stopped when it ran out of work above. The work guard then keeps run()
    // from returning while no operation is pending.
    ioc_.restart();
    work_.emplace(asio::make_work_guard(ioc_));
    reading_ = true;
    asio::post(ioc_, [this] { readNext(); });
    io_ = std::thread([this] { ioc_.run(); });
    return {};
  }

  Result<std::string> Read() override {
    std::unique_lock l(mu_);
    // Messages already queued are handed out before the end error is.
    cv_.wait(l, [&] { return !inbox_.empty() || ended_; });
    if (inbox_.empty()) return endErr_;
    std::string m = std::move(inbox_.front());
    inbox_.pop_front();
    // Reading stopped on a full inbox and a slot is now free, so it starts again. Setting reading_
    // under the lock keeps a second reader from posting another read.
    if (!reading_ && !ended_) {
      reading_ = true;
      asio::post(ioc_, [this] { readNext(); });
    }
    return m;
  }

  Error Write(const std::string& text, std::chrono::milliseconds limit) override {
    return submit(std::make_shared<std::string>(text), limit);
  }

  Error Ping(std::chrono::milliseconds limit) override {
    uint64_t before;
    {
      std::lock_guard l(mu_);
      // The count is taken before sending, so a pong that arrives before the wait begins is not
      // missed.
      before = pongs_;
    }
    // One deadline covers sending and waiting: with a limit of 5 s, a send that takes 2 s leaves 3
    // s for the pong.
    auto deadline = std::chrono::steady_clock::now() + limit;
    if (auto err = submit(nullptr, limit)) return err;
    std::unique_lock l(mu_);
    if (!cv_.wait_until(l, deadline, [&] { return pongs_ > before || ended_; })) {
      return Error::New("pas de réponse au ping");
    }
    if (pongs_ > before) return {};
    return endErr_;
  }

  void Close() override {
    // Recorded before the socket closes, so that blocked readers get this reason and not the read
    // error the closing causes.
    end(Error::New("connexion fermée"));
    asio::post(ioc_, [this] {
      beast::error_code ec;
      beast::get_lowest_layer(*ws_).socket().close(ec);
      // Without the guard, run() can return once the remaining handlers are done.
      work_.reset();
    });
  }

 private:
  // Starts one asynchronous step and runs the context until its handler has been called. Other
  // handlers run in the same loop, which is how the timer or a stop can interrupt the step.
  template <class Start>
  beast::error_code run(Start&& start) {
    beast::error_code result = asio::error::would_block;
    bool done = false;
    start([&](beast::error_code ec, auto&&...) {
      result = ec;
      done = true;
    });
    ioc_.restart();
    while (!done && ioc_.run_one()) {
    }
    return result;
  }

  void abortDial(const Error& why) {
    // The first reason is kept, and an abort that arrives after the dial is ignored.
    if (!dialing_ || dialAbort_) return;
    dialAbort_ = why;
    beast::error_code ec;
    beast::get_lowest_layer(*ws_).socket().close(ec);
    // Ends a name lookup, which closing the socket would not reach.
    resolver_.cancel();
  }

  void end(const Error& why) {
    std::lock_guard l(mu_);
    // The first reason stays; later calls change nothing, which lets Close be repeated.
    if (ended_) return;
    ended_ = true;
    endErr_ = why;
    cv_.notify_all();
  }

  // On the I/O thread.
  void readNext() {
    {
      std::lock_guard l(mu_);
      // With 64 messages waiting no new read starts; Read posts the next one. The lock is released
      // before async_read, whose handler takes it again.
      if (ended_ || inbox_.size() >= kInboxMax) {
        reading_ = false;
        return;
      }
    }
    ws_->async_read(buf_, [this](beast::error_code ec, size_t) {
      if (ec) {
        end(readError(ec));
        return;
      }
      // Binary messages are dropped, but their bytes are consumed below all the same.
      if (ws_->got_text()) {
        std::lock_guard l(mu_);
        inbox_.push_back(beast::buffers_to_string(buf_.data()));
        cv_.notify_all();
      }
      buf_.consume(buf_.size());
      readNext();
    });
  }

  Error readError(const beast::error_code& ec) {
    if (ec == websocket::error::closed) {
      auto code = ws_->reason().code;
      std::string text = "session fermée par la console (code " + std::to_string(code) + ")";
      // Wraps kErrRefused so that callers can tell a refusal from other closures.
      if (code == 4401) return Error::WrapText(text + " : " + kErrRefused.Text(), kErrRefused);
      return Error::New(text);
    }
    return Error::Wrap("lecture WebSocket", Error::New(ec.message()));
  }

  struct Op {
    std::shared_ptr<std::string> text;  // null: a ping
    std::shared_ptr<std::promise<beast::error_code>> done;
  };

  // Hands the operation to the I/O thread and waits for its result. The promise and the text are
  // shared, so they stay valid if the caller gives up while the operation is still running.
  Error submit(std::shared_ptr<std::string> text, std::chrono::milliseconds limit) {
    {
      std::lock_guard l(mu_);
      if (ended_) return endErr_;
    }
    auto done = std::make_shared<std::promise<beast::error_code>>();
    auto fut = done->get_future();
    asio::post(ioc_, [this, op = Op{std::move(text), done}] {
      ops_.push_back(op);
      if (!writing_) writeNext();
    });
    if (fut.wait_for(limit) != std::future_status::ready) {
      // The message may be partly sent, so the connection is ended and not used again.
      Close();
      return kErrTimeout;
    }
    auto ec = fut.get();
    if (ec) {
      std::lock_guard l(mu_);
      // If the connection ended meanwhile, the reason for that says more than the write error.
      return ended_ ? endErr_ : Error::Wrap("écriture WebSocket", Error::New(ec.message()));
    }
    return {};
  }

  // On the I/O thread: one write or ping at a time, in order.
  void writeNext() {
    if (ops_.empty()) {
      writing_ = false;
      return;
    }
    writing_ = true;
    Op op = std::move(ops_.front());
    ops_.pop_front();
    // The copy of op held by the handler keeps the text alive until the write completes. The next
    // operation starts only from here, because Beast allows one write at a time.
    auto finish = [this, op](beast::error_code ec, auto&&...) {
      op.done->set_value(ec);
      writeNext();
    };
    if (op.text) {
      ws_->text(true);
      ws_->async_write(asio::buffer(*op.text), std::move(finish));
    } else {
      ws_->async_ping({}, std::move(finish));
    }
  }

  // Declared first and so destroyed last: the stream, resolver, timer and work guard below all
  // refer to it.
  asio::io_context ioc_;
  std::unique_ptr<asio::ssl::context> ctx_;
  std::optional<websocket::stream<Stream>> ws_;
  tcp::resolver resolver_{ioc_};
  asio::steady_timer timer_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::thread io_;
  beast::flat_buffer buf_;
  std::deque<Op> ops_;  // I/O thread only
  bool writing_ = false;
  bool dialing_ = false;  // the thread running ioc_ only
  Error dialAbort_;

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> inbox_;
  bool reading_ = false;
  bool ended_ = false;
  Error endErr_;
  uint64_t pongs_ = 0;
};

}  // namespace

Result<std::unique_ptr<WsConn>> DialWS(const std::string& url, std::chrono::milliseconds limit, size_t maxMessage,
                                       std::stop_token stop) {
  std::string asHTTP;
  if (url.starts_with("ws://")) {
    asHTTP = "http://" + url.substr(5);
  } else if (url.starts_with("wss://")) {
    asHTTP = "https://" + url.substr(6);
  } else {
    return kErrBadURL;
  }
  auto u = ParseURL(asHTTP);
  if (!u) return u.error();
  std::string target = u->query.empty() ? u->path : u->path + "?" + u->query;
  // Setting up the TLS context or starting the thread can throw; callers get an Error instead.
  try {
    if (u->scheme == "http") {
      auto c = std::make_unique<Conn<beast::tcp_stream>>(nullptr);
      if (auto err = c->dial(*u, target, limit, maxMessage, stop)) return err;
      return std::unique_ptr<WsConn>(std::move(c));
    }
    auto ctx = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_client);
    ctx->set_default_verify_paths();
    // Without this mode, the host or address set in dial would not be enforced.
    ctx->set_verify_mode(asio::ssl::verify_peer);
    auto c = std::make_unique<Conn<beast::ssl_stream<beast::tcp_stream>>>(std::move(ctx));
    if (auto err = c->dial(*u, target, limit, maxMessage, stop)) return err;
    return std::unique_ptr<WsConn>(std::move(c));
  } catch (const std::exception& e) {
    return Error::Wrap("WebSocket", Error::New(e.what()));
  }
}

}  // namespace velmora::link
