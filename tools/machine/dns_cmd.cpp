// velmora-machine dns resolve NAME [A|AAAA]  resolves as the PC does: each adapter's
//                                            "NameServer", else its "DhcpNameServer", port 53;
//                                            prints one address per line
// velmora-machine dns flushes                resolver-cache flushes so far
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <random>

#include "internal/dnsfilter/wire.h"
#include "internal/netcfg/netcfg.h"
#include "internal/platform/adapters.h"
#include "tools/machine/commands.h"

namespace velmora::machine {

namespace {

namespace wire = dnsfilter::wire;
using platform::Hive;

// Returns 2 so that a handler can write "return usage();": bad arguments exit 2, while fail()
// below gives 1 for a command that was well formed but did not succeed.
int usage() {
  std::fprintf(stderr, "usage : velmora-machine dns resolve NOM [A|AAAA] | flushes\n");
  return 2;
}

int fail(const std::string& text) {
  std::fprintf(stderr, "erreur : %s\n", text.c_str());
  return 1;
}

// Runs of spaces, commas and tabs count as one separator, so "a, b" gives "a" and "b" with no
// empty item between them. Empty text gives an empty list.
std::vector<std::string> split(const std::string& text) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && (text[i] == ' ' || text[i] == ',' || text[i] == '\t')) ++i;
    size_t j = i;
    while (j < text.size() && text[j] != ' ' && text[j] != ',' && text[j] != '\t') ++j;
    // After trailing separators i and j both stand at the end of the text; the test keeps that
    // from adding an empty server.
    if (j > i) out.push_back(text.substr(i, j - i));
    i = j;
  }
  return out;
}

// The name servers the PC asks, in adapter order: a set "NameServer" wins over DHCP's.
std::vector<std::string> servers(platform::Registry& reg) {
  std::vector<std::string> out;
  // The registry belongs to the caller. The empty deleter lets it pass as a shared_ptr without
  // being freed when adapters goes away.
  netcfg::SystemAdapters adapters(std::shared_ptr<platform::Registry>(&reg, [](platform::Registry*) {}));
  auto list = adapters.List();
  // A failed adapter listing looks the same as no servers at all, so resolve() reports that none
  // is configured.
  if (!list) return out;
  for (const auto& a : *list) {
    for (bool v6 : {false, true}) {
      const std::string key = platform::InterfaceKey(a.name, v6);
      std::vector<std::string> s;
      if (auto v = reg.GetString(Hive::LocalMachine, key, "NameServer")) s = split(*v);
      // The DHCP list is read for IPv4 alone, and also when "NameServer" exists but holds nothing
      // except separators.
      if (s.empty() && !v6)
        if (auto d = reg.GetString(Hive::LocalMachine, key, "DhcpNameServer")) s = split(*d);
      for (auto& x : s)
        if (std::find(out.begin(), out.end(), x) == out.end()) out.push_back(std::move(x));
    }
  }
  return out;
}

// ok means that a matching reply came, whatever its rcode; err is filled when ok stays false. An
// ok answer with no addrs is possible.
struct Answer {
  bool ok = false;
  int rcode = 0;
  std::vector<std::string> addrs;
  std::string err;
};

// Sends one UDP question and waits for its reply. qname is already in wire form, and server must
// be a numeric address because inet_pton does not look names up.
Answer ask(const std::string& server, const std::string& qname, uint16_t qtype) {
  Answer ans;
  sockaddr_storage ss{};
  socklen_t len = 0;
  if (auto* a4 = reinterpret_cast<sockaddr_in*>(&ss);
      ::inet_pton(AF_INET, server.c_str(), &a4->sin_addr) == 1) {
    a4->sin_family = AF_INET;
    a4->sin_port = htons(53);
    len = sizeof(sockaddr_in);
  } else if (auto* a6 = reinterpret_cast<sockaddr_in6*>(&ss);
             ::inet_pton(AF_INET6, server.c_str(), &a6->sin6_addr) == 1) {
    a6->sin6_family = AF_INET6;
    a6->sin6_port = htons(53);
    len = sizeof(sockaddr_in6);
  } else {
    ans.err = "adresse invalide";
    return ans;
  }
  std::vector<uint8_t> q;
  wire::Builder b(q);
  wire::Header h;
  h.id = static_cast<uint16_t>(std::random_device{}());
  // RD asks the server to do the recursion, since this code does not follow referrals itself.
  h.flags = wire::kFlagRD;
  h.qd = 1;
  b.Header(h);
  b.Question({qname, qtype, wire::kClassIN});
  int fd = ::socket(ss.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    ans.err = "socket";
    return ans;
  }
  if (::sendto(fd, q.data(), q.size(), 0, reinterpret_cast<sockaddr*>(&ss), len) < 0) {
    // The text is built before close(), which could change errno.
    ans.err = std::string("envoi refusé (") + std::strerror(errno) + ")";
    ::close(fd);
    return ans;
  }
  std::vector<uint8_t> buf(65535);
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    // A timeout (0) and a poll error (negative) both end as no reply. The 2000 ms apply to one
    // wait and start again after a skipped datagram.
    if (::poll(&p, 1, 2000) <= 0) {
      ans.err = "pas de réponse";
      break;
    }
    ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n < 0) {
      ans.err = std::string("réception (") + std::strerror(errno) + ")";
      break;
    }
    std::span<const uint8_t> msg(buf.data(), static_cast<size_t>(n));
    auto m = wire::Parse(msg);
    // A datagram that does not parse, has another id, is not a response or repeats another
    // question is dropped and the wait goes on, so a stray packet does not end the exchange.
    if (!m || m->h.id != h.id || !(m->h.flags & wire::kFlagQR) || !wire::SameQuestion(q, msg)) continue;
    ans.ok = true;
    ans.rcode = m->h.Rcode();
    // Bounded by the answer count as well as by the records really parsed. Records of other types,
    // such as a CNAME ahead of the addresses, match neither test below and are passed over.
    for (size_t i = 0; i < m->h.an && i < m->records.size(); ++i) {
      const auto& r = m->records[i];
      char text[INET6_ADDRSTRLEN];
      // The length test comes first because inet_ntop reads exactly 4 bytes here, and 16 in the
      // IPv6 case, whatever rdlen says.
      if (r.type == wire::kTypeA && r.rdlen == 4 && qtype == wire::kTypeA)
        ans.addrs.push_back(::inet_ntop(AF_INET, buf.data() + r.rdataOff, text, sizeof text));
      if (r.type == wire::kTypeAAAA && r.rdlen == 16 && qtype == wire::kTypeAAAA)
        ans.addrs.push_back(::inet_ntop(AF_INET6, buf.data() + r.rdataOff, text, sizeof text));
    }
    break;
  }
  ::close(fd);
  return ans;
}

int resolve(const Args& args, platform::Registry& reg) {
  if (args.size() < 2 || args.size() > 3) return usage();
  uint16_t qtype = wire::kTypeA;
  if (args.size() == 3) {
    if (args[2] == "AAAA") {
      qtype = wire::kTypeAAAA;
    } else if (args[2] != "A") {
      return usage();
    }
  }
  const std::string qname = wire::NameWire(args[1]);
  if (qname.empty()) return fail("nom invalide : " + args[1]);
  auto list = servers(reg);
  if (list.empty()) return fail("aucun serveur DNS configuré");
  std::string errs;
  // The first server that replies settles the result. With servers X and Y, a timeout on X leads
  // to Y, but a reply from X with rcode 3 ends the command with exit 1 and Y is not asked.
  for (const auto& s : list) {
    auto a = ask(s, qname, qtype);
    if (!a.ok) {
      errs += (errs.empty() ? "" : " ; ") + s + " : " + a.err;
      continue;  // the Windows resolver moves on to the next server
    }
    if (a.rcode != wire::kRcodeNoError) return fail(s + " : code de réponse " + std::to_string(a.rcode));
    for (const auto& x : a.addrs) std::printf("%s\n", x.c_str());
    // A reply without addresses of the wanted type prints nothing and still exits 0.
    return 0;
  }
  return fail("aucune réponse : " + errs);
}

}  // namespace

int DnsCmd(const Args& args) {
  if (args.empty()) return usage();
  auto reg = platform::OpenRegistry();
  if (!reg) return fail(reg.error().Text());
  if (args[0] == "resolve") return resolve(args, **reg);
  if (args[0] == "flushes" && args.size() == 1) {
    std::printf("%u\n", platform::FlushCount(**reg));
    return 0;
  }
  return usage();
}

}  // namespace velmora::machine
