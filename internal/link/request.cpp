// The request records and URL parsing of http_client.h, kept apart from the Beast code.
#include <algorithm>
#include <cctype>
#include <charconv>

#include "internal/link/http_client.h"

namespace velmora::link {

using common::Error;
using common::Result;

const Error kErrTimeout = Error::New("délai dépassé");
const Error kErrCanceled = Error::New("annulé");
const Error kErrBadURL = Error::New("adresse invalide");

namespace {

// HTTP header names ignore case. The sizes are compared first because std::equal reads as many
// characters of b as a has. The casts matter too: std::tolower is undefined for a negative char.
bool sameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// The first match wins. An absent header and an empty one both give an empty string.
std::string headerOf(const Headers& hs, std::string_view name) {
  for (const auto& [k, v] : hs) {
    if (sameName(k, name)) return v;
  }
  return {};
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

void Request::SetHeader(std::string_view name, std::string value) {
  // Removes every spelling of the name, so "content-type" replaces "Content-Type"; the new entry
  // goes to the end.
  std::erase_if(headers, [&](const auto& h) { return sameName(h.first, name); });
  headers.emplace_back(std::string(name), std::move(value));
}

std::string Request::Header(std::string_view name) const {
  return headerOf(headers, name);
}
std::string Response::Header(std::string_view name) const {
  return headerOf(headers, name);
}

Result<URL> ParseURL(std::string_view url) {
  // Only visible ASCII: a blank, CR or LF in a URL would otherwise end up in the request line.
  for (char c : url) {
    // Bytes from 0x80 up are refused whether char is signed (they are negative, so below 0x20) or
    // not.
    if (c <= 0x20 || c >= 0x7f) return kErrBadURL;
  }
  URL u;
  auto sep = url.find("://");
  if (sep == std::string_view::npos) return kErrBadURL;
  u.scheme = lower(url.substr(0, sep));
  if (u.scheme != "http" && u.scheme != "https") return kErrBadURL;
  std::string_view rest = url.substr(sep + 3);
  auto end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  // An "@" would mean user information before the host, which is not accepted.
  if (authority.empty() || authority.find('@') != std::string_view::npos) return kErrBadURL;

  std::string_view host = authority, port;
  // IPv6 literal: "[::1]:8080" gives host "::1" and port "8080". The brackets are dropped, and
  // only a port may follow them.
  if (authority.front() == '[') {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return kErrBadURL;
    host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return kErrBadURL;
      port = after.substr(1);
    }
  } else if (auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (host.empty()) return kErrBadURL;
  u.host = lower(host);
  if (port.empty()) {
    u.port = u.scheme == "https" ? "443" : "80";
  } else {
    unsigned n = 0;
    auto [p, ec] = std::from_chars(port.data(), port.data() + port.size(), n);
    // The whole text must be digits: "80a" stops at "a" and is refused, and a number too large for
    // `n` sets ec.
    if (ec != std::errc() || p != port.data() + port.size() || n == 0 || n > 65535) return kErrBadURL;
    // Written back from the number, so "0080" becomes "80".
    u.port = std::to_string(n);
  }

  // The fragment goes first, so a "?" inside it is not taken for a query: "/a?b=1#c" gives path
  // "/a" and query "b=1".
  rest = rest.substr(0, rest.find('#'));
  auto q = rest.find('?');
  u.path = std::string(rest.substr(0, q));
  if (q != std::string_view::npos) u.query = std::string(rest.substr(q + 1));
  if (u.path.empty()) u.path = "/";
  return u;
}

}  // namespace velmora::link
