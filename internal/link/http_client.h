#pragma once
// A small HTTP/1.1 client for the console calls: one request per connection, plain http (for
// loopback development) or https verified against the system trust store, one overall time
// limit, a cap on the body read, and cancellation by stop token. The Beast/Asio machinery stays
// in http_client.cpp so that including this header costs nothing.
#include <chrono>
#include <cstddef>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/common/result.h"

namespace velmora::link {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Request {
  std::string method = "GET";
  std::string url;  // http://host[:port]/path[?query]
  Headers headers;
  std::string body;

  // Replaces every earlier value of the header (names compare without regard to case).
  void SetHeader(std::string_view name, std::string value);
  // The first value of the header, or empty.
  std::string Header(std::string_view name) const;
};

struct Response {
  int status = 0;
  Headers headers;
  std::string body;
  bool bodyRead = false;   // false when the caller asked for the headers only
  bool truncated = false;  // the body was longer than maxBody; only maxBody bytes are kept
  // A failure while reading the body after the status and headers arrived.
  common::Error bodyError;
  std::string Header(std::string_view name) const;
};

// The parts of an absolute http(s) URL, as written (the path stays escaped).
struct URL {
  std::string scheme;  // "http" or "https"
  std::string host;    // without brackets for IPv6
  std::string port;    // explicit or the scheme's default
  std::string path;    // escaped path, "/" when empty
  std::string query;   // after "?", without it
};
common::Result<URL> ParseURL(std::string_view url);

struct ClientOptions {
  std::chrono::milliseconds timeout{30'000};  // whole exchange: resolve, connect, TLS, write, read
  size_t maxBody = 8u << 20;                  // bytes kept from the body; the rest is never read
  // Read the body only for these statuses (empty: always). Error answers are then not read.
  std::vector<int> readBodyFor;
  // When set, the body goes to this function piece by piece (still at most maxBody bytes)
  // instead of into Response::body, so a large download never sits in memory. An error it
  // returns ends the read and is left in Response::bodyError.
  std::function<common::Error(std::string_view)> onBody;
};

extern const common::Error kErrTimeout;   // "délai dépassé"
extern const common::Error kErrCanceled;  // "annulé"
extern const common::Error kErrBadURL;    // "adresse invalide"

// Sends the request and reads the answer. Errors are failures before the status line arrived:
// a bad URL, transport failures (with the cause's text), a time-out or a cancellation (each
// recognisable with Is). A failure while reading the body is left in Response::bodyError.
common::Result<Response> Do(const Request& req, const ClientOptions& opts, std::stop_token stop = {});

}  // namespace velmora::link
