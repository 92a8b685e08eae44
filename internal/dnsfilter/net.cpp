/*
 * Turns numeric host and port text into a socket address and back, without any name lookup.
 * Parsing splits off the port, checks it, then lets the presence of a colon in the host choose
 * between IPv4 and IPv6.
 */
#include "internal/dnsfilter/net.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <charconv>
#include <cstring>

namespace velmora::dnsfilter {

using common::Error;

namespace {
const Error kErrAddress = Error::New("adresse invalide");
}

common::Result<SockAddr> ParseHostPort(std::string_view hp, bool allowZeroPort) {
  std::string_view host, port;
  if (!hp.empty() && hp.front() == '[') {
    // For "[::1]:53" the match is at index 4, so the host is the three characters "::1" and the
    // port is "53".
    const size_t close = hp.find("]:");
    if (close == std::string_view::npos) return Error::Wrap(std::string(hp), kErrAddress);
    host = hp.substr(1, close - 1);
    port = hp.substr(close + 2);
  } else {
    // The last colon separates the port, so an unbracketed "::1:53" also splits into "::1" and
    // "53".
    const size_t colon = hp.rfind(':');
    if (colon == std::string_view::npos) return Error::Wrap(std::string(hp), kErrAddress);
    host = hp.substr(0, colon);
    port = hp.substr(colon + 1);
  }
  unsigned p = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), p);
  // The end check rejects trailing characters such as "53x", where from_chars succeeds but stops
  // early.
  if (ec != std::errc() || end != port.data() + port.size() || port.empty() || p > 65535 ||
      (p == 0 && !allowZeroPort))
    return Error::Wrap(std::string(hp), kErrAddress);
  // inet_pton needs a terminated string, which a view into the middle of hp is not.
  const std::string h(host);
  SockAddr a;
  if (host.find(':') == std::string_view::npos) {
    auto* in = reinterpret_cast<sockaddr_in*>(&a.ss);
    if (::inet_pton(AF_INET, h.c_str(), &in->sin_addr) != 1) return Error::Wrap(std::string(hp), kErrAddress);
    in->sin_family = AF_INET;
    in->sin_port = htons(static_cast<uint16_t>(p));
    a.len = sizeof(sockaddr_in);
  } else {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&a.ss);
    if (::inet_pton(AF_INET6, h.c_str(), &in6->sin6_addr) != 1)
      return Error::Wrap(std::string(hp), kErrAddress);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(static_cast<uint16_t>(p));
    a.len = sizeof(sockaddr_in6);
  }
  return a;
}

std::string FormatSockAddr(const SockAddr& a) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (a.ss.ss_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&a.ss);
    ::inet_ntop(AF_INET, &in->sin_addr, buf, sizeof buf);
    return std::string(buf) + ":" + std::to_string(ntohs(in->sin_port));
  }
  // Any family other than AF_INET is read as IPv6, so callers must pass one of the two.
  const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&a.ss);
  ::inet_ntop(AF_INET6, &in6->sin6_addr, buf, sizeof buf);
  // Appended piece by piece: GCC 12 at -O3 warns falsely on "[" + std::string(...).
  std::string out = "[";
  out.append(buf);
  out.append("]:");
  out.append(std::to_string(ntohs(in6->sin6_port)));
  return out;
}

}  // namespace velmora::dnsfilter
