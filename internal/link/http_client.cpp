// Beast/Asio side of the console HTTP client. Every step is an asynchronous operation run on a
// private io_context by this thread, so one timer can bound the whole exchange and a stop
// request can cancel it; nothing here outlives the call.
#include "internal/link/http_client.h"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <array>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <functional>
#include <limits>
#include <optional>

namespace velmora::link {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using common::Error;
using common::Result;

namespace {

constexpr const char* kUserAgent = "velmora/0.6.9";

// A CR or LF inside a name or value would end the header line early and let the rest be read as
// another header, so such text is refused before the message is built.
bool cleanHeaderText(std::string_view s) {
  return std::none_of(s.begin(), s.end(), [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
}

bool isIPLiteral(const std::string& host) {
  boost::system::error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

// One exchange: owns the io_context, the deadline timer and the abort reason.
class Exchange {
 public:
  // The stop callback may run on whichever thread requests the stop, so it only posts; abort
  // itself then runs inside run(), on the thread that owns the sockets. A token already stopped
  // posts at once, and the first run() handles it.
  Exchange(std::chrono::milliseconds timeout, std::stop_token stop)
      : timer_(ioc_),
        stopCb_(std::in_place, stop, [this] { asio::post(ioc_, [this] { abort(kErrCanceled); }); }) {
    timer_.expires_after(timeout);
    timer_.async_wait([this](beast::error_code ec) {
      // Cancelling the timer also completes this wait, with an error code, and that must not count
      // as a time-out.
      if (!ec) abort(kErrTimeout);
    });
  }
  // Resetting the callback first waits for one that is running on another thread, so nothing can
  // post to the io_context while the members are being destroyed.
  ~Exchange() { stopCb_.reset(); }

  asio::io_context& ioc() { return ioc_; }
  void onAbort(std::function<void()> f) { cancel_ = std::move(f); }
  const Error& aborted() const { return abortErr_; }

  // Starts one asynchronous operation and runs the context until it completes.
  template <class Start>
  beast::error_code run(Start&& start) {
    beast::error_code result = asio::error::would_block;
    bool done = false;
    // Once aborted, no further step is started, so the first reason is the one reported.
    if (abortErr_) return asio::error::operation_aborted;
    // The trailing pack absorbs what differs between operations, such as a byte count or the
    // connected endpoint; only the error code is kept.
    start([&](beast::error_code ec, auto&&...) {
      result = ec;
      done = true;
    });
    // A context that has run out of work stays stopped, and run_one would return 0 at once without
    // this.
    ioc_.restart();
    // After an abort the loop goes on until the cancelled operation has called its handler,
    // because that handler refers to the locals of this frame.
    while (!done && ioc_.run_one()) {
    }
    return result;
  }

  // The error for a failed step: the abort reason when the exchange was cut short.
  Error fail(std::string_view step, const beast::error_code& ec) const {
    if (abortErr_) return abortErr_;
    return Error::Wrap(step, Error::New(ec.message()));
  }

 private:
  void abort(const Error& why) {
    // The first reason wins: a stop arriving after the time-out does not replace it.
    if (abortErr_) return;
    abortErr_ = why;
    timer_.cancel();
    if (cancel_) cancel_();
  }

  asio::io_context ioc_;
  asio::steady_timer timer_;
  std::optional<std::stop_callback<std::function<void()>>> stopCb_;
  std::function<void()> cancel_;
  Error abortErr_;
};

template <class Stream>
Result<Response> talk(Exchange& ex, Stream& stream, const URL& u, const Request& req,
                      const ClientOptions& opts) {
  http::request<http::string_body> msg;
  msg.method_string(req.method);
  msg.target(u.query.empty() ? u.path : u.path + "?" + u.query);
  msg.version(11);
  bool defaultPort = (u.scheme == "http" && u.port == "80") || (u.scheme == "https" && u.port == "443");
  // An IPv6 host gets its brackets back: "::1" with port 8080 becomes "[::1]:8080".
  std::string host = u.host.find(':') != std::string::npos ? "[" + u.host + "]" : u.host;
  msg.set(http::field::host, defaultPort ? host : host + ":" + u.port);
  msg.set(http::field::user_agent, kUserAgent);
  // set() replaces, so the caller's headers override Host and User-Agent above, and the last of
  // several equal names wins. Connection is set afterwards and cannot be overridden.
  for (const auto& [k, v] : req.headers) msg.set(k, v);
  msg.set(http::field::connection, "close");
  msg.body() = req.body;
  // Content-Length is derived from the body, so this has to follow the body assignment.
  msg.prepare_payload();

  if (auto ec = ex.run([&](auto h) { http::async_write(stream, msg, std::move(h)); })) {
    return ex.fail("envoi de la requête", ec);
  }

  beast::flat_buffer buf;
  http::response_parser<http::buffer_body> p;
  // The parser's own limit would turn a long body into an error; here maxBody cuts it and marks it
  // truncated instead.
  p.body_limit(std::numeric_limits<std::uint64_t>::max());
  if (auto ec = ex.run([&](auto h) { http::async_read_header(stream, buf, p, std::move(h)); })) {
    return ex.fail("lecture de la réponse", ec);
  }
  Response resp;
  resp.status = static_cast<int>(p.get().result_int());
  for (const auto& f : p.get())
    resp.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));

  bool wanted = opts.readBodyFor.empty() || std::find(opts.readBodyFor.begin(), opts.readBodyFor.end(),
                                                      resp.status) != opts.readBodyFor.end();
  if (!wanted) return resp;
  resp.bodyRead = true;
  std::array<char, 16384> chunk;
  size_t kept = 0;
  while (!p.is_done()) {
    // The parser writes straight into chunk and lowers size as it fills, so both fields are reset
    // before every read.
    p.get().body().data = chunk.data();
    p.get().body().size = chunk.size();
    auto ec = ex.run([&](auto h) { http::async_read(stream, buf, p, std::move(h)); });
    // need_buffer only says that chunk is full while the body goes on.
    if (ec == http::error::need_buffer) ec = {};
    if (ec) {
      resp.bodyError = ex.fail("lecture de la réponse", ec);
      break;
    }
    size_t n = chunk.size() - p.get().body().size;
    // kept never exceeds maxBody, so this subtraction cannot wrap.
    size_t room = opts.maxBody - kept;
    size_t take = std::min(n, room);
    if (opts.onBody) {
      if (take > 0) {
        if (auto err = opts.onBody(std::string_view(chunk.data(), take))) {
          resp.bodyError = err;
          break;
        }
      }
    } else {
      resp.body.append(chunk.data(), take);
    }
    kept += take;
    // With maxBody 65536 and a body of 100000 bytes, four full chunks of 16384 reach the cap while
    // the parser still expects more, so the result is truncated. A message that finishes exactly
    // at the cap is not.
    if (n > room || (kept == opts.maxBody && !p.is_done())) {
      resp.truncated = true;
      break;
    }
  }
  return resp;
}

}  // namespace

Result<Response> Do(const Request& req, const ClientOptions& opts, std::stop_token stop) {
  auto u = ParseURL(req.url);
  if (!u) return u.error();
  if (req.method.empty() || !cleanHeaderText(req.method) || req.method.find(' ') != std::string::npos) {
    return Error::New("méthode HTTP invalide");
  }
  for (const auto& [k, v] : req.headers) {
    if (k.empty() || !cleanHeaderText(k) || !cleanHeaderText(v)) return Error::New("en-tête HTTP invalide");
  }

  try {
    Exchange ex(opts.timeout, stop);
    tcp::resolver resolver(ex.ioc());
    tcp::resolver::results_type addrs;
    // The hook always names the object the current step waits on; it is replaced once the
    // connection takes over from the resolver.
    ex.onAbort([&] { resolver.cancel(); });
    auto ec = ex.run([&](auto h) {
      resolver.async_resolve(u->host, u->port,
                             [&addrs, h = std::move(h)](beast::error_code e, auto r) mutable {
                               // run() drops everything but the error code, so the addresses are
                               // saved here before its handler is called.
                               addrs = std::move(r);
                               h(e);
                             });
    });
    if (ec) return ex.fail("résolution de " + u->host, ec);

    if (u->scheme == "http") {
      beast::tcp_stream stream(ex.ioc());
      ex.onAbort([&] { stream.socket().close(); });
      if (auto e = ex.run([&](auto h) { stream.async_connect(addrs, std::move(h)); })) {
        return ex.fail("connexion à " + u->host + ":" + u->port, e);
      }
      auto r = talk(ex, stream, *u, req, opts);
      // The hook refers to stream, which is destroyed before ex, so it is dropped first.
      ex.onAbort(nullptr);
      return r;
    }

    asio::ssl::context ctx(asio::ssl::context::tls_client);
    ctx.set_default_verify_paths();
    ctx.set_verify_mode(asio::ssl::verify_peer);
    beast::ssl_stream<beast::tcp_stream> stream(ex.ioc(), ctx);
    SSL* ssl = stream.native_handle();
    if (isIPLiteral(u->host)) {
      // An address is matched against the IP entries of the certificate, and no server name is
      // sent, since SNI carries host names only.
      X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), u->host.c_str());
    } else {
      SSL_set_tlsext_host_name(ssl, u->host.c_str());
      // verify_peer alone checks the chain; this ties the certificate to the requested host as
      // well. It must be set before the handshake.
      SSL_set1_host(ssl, u->host.c_str());
    }
    ex.onAbort([&] { beast::get_lowest_layer(stream).socket().close(); });
    if (auto e =
            ex.run([&](auto h) { beast::get_lowest_layer(stream).async_connect(addrs, std::move(h)); })) {
      return ex.fail("connexion à " + u->host + ":" + u->port, e);
    }
    if (auto e =
            ex.run([&](auto h) { stream.async_handshake(asio::ssl::stream_base::client, std::move(h)); })) {
      return ex.fail("TLS", e);
    }
    auto r = talk(ex, stream, *u, req, opts);
    ex.onAbort(nullptr);
    return r;
  } catch (const std::exception& e) {
    // Exceptions from the libraries or from allocation become an ordinary Error, so callers have
    // one way to handle failure.
    return Error::Wrap("HTTP", Error::New(e.what()));
  }
}

}  // namespace velmora::link
