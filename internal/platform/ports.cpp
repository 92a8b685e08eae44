/*
 * Finds which process holds a local address and port by reading the kernel's socket tables under
 * /proc/net. PortHolder parses the address, writes it in the form the kernel uses and compares it
 * with each line that ParseSocketLine accepts. A matching line gives only a socket inode, so
 * ownerOf then searches the descriptors of the running processes for that socket. An empty result
 * covers both unusable input and a holder that was not found.
 */
#include "internal/platform/ports.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <vector>

#include "internal/platform/root.h"

namespace velmora::platform {

namespace {

constexpr unsigned kTcpListen = 0x0A;

// Runs of blanks count as one separator. The pieces are views into the given line and must not
// outlive it.
std::vector<std::string_view> fields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
    size_t j = i;
    while (j < s.size() && s[j] != ' ' && s[j] != '\t') ++j;
    if (j > i) out.push_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

// The whole text must be hex and fit the type: 1F90 gives 8080, while 10000 is refused for a
// 16-bit port.
template <class T>
bool hex(std::string_view s, T& v) {
  if (s.empty()) return false;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 16);
  return ec == std::errc() && end == s.data() + s.size();
}

// The kernel writes an address as the hex of its bytes in host order per 32-bit word.
std::string kernelHex(const unsigned char* bytes, size_t n) {
  std::string out;
  char b[3];
  for (size_t w = 0; w < n; w += 4)
    for (int k = 3; k >= 0; --k) {
      std::snprintf(b, sizeof b, "%02X", bytes[w + static_cast<size_t>(k)]);
      out += b;
    }
  return out;
}

// Returns the first process found with the socket open, even if several share it. Processes whose
// fd directory cannot be opened are skipped, so the result depends on the caller's rights.
std::optional<uint32_t> ownerOf(uint64_t inode) {
  const std::string want = "socket:[" + std::to_string(inode) + "]";
  std::unique_ptr<DIR, int (*)(DIR*)> proc(::opendir("/proc"), ::closedir);
  if (!proc) return std::nullopt;
  while (dirent* e = ::readdir(proc.get())) {
    uint32_t pid = 0;
    std::string_view name(e->d_name);
    auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), pid);
    if (ec != std::errc() || end != name.data() + name.size()) continue;
    const std::string fdDir = "/proc/" + std::string(name) + "/fd";
    std::unique_ptr<DIR, int (*)(DIR*)> fds(::opendir(fdDir.c_str()), ::closedir);
    if (!fds) continue;
    while (dirent* f = ::readdir(fds.get())) {
      // Long enough: "socket:[", at most 20 digits and "]" make 29 characters. A longer link is
      // cut short and cannot equal the wanted text.
      char buf[64];
      const std::string p = fdDir + "/" + f->d_name;
      ssize_t n = ::readlink(p.c_str(), buf, sizeof buf - 1);
      if (n > 0 && std::string_view(buf, static_cast<size_t>(n)) == want) return pid;
    }
  }
  return std::nullopt;
}

}  // namespace

bool ParseSocketLine(std::string_view line, SocketLine& out) {
  auto f = fields(line);
  // sl local_address rem_address st tx:rx tr:tm retrnsmt uid timeout inode
  if (f.size() < 10 || f[0].empty() || f[0].back() != ':') return false;
  const auto colon = f[1].find(':');
  if (colon == std::string_view::npos) return false;
  const std::string_view addr = f[1].substr(0, colon);
  // Eight digits are an IPv4 address, 32 an IPv6 one.
  if (addr.size() != 8 && addr.size() != 32) return false;
  for (char c : addr)
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  SocketLine s;
  s.localHex = std::string(addr);
  if (!hex(f[1].substr(colon + 1), s.port) || !hex(f[3], s.state)) return false;
  auto [end, ec] = std::from_chars(f[9].data(), f[9].data() + f[9].size(), s.inode);
  if (ec != std::errc() || end != f[9].data() + f[9].size()) return false;
  for (char& c : s.localHex) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Assigned only once every field has parsed, so a refused line, such as the table's heading,
  // leaves out untouched.
  out = std::move(s);
  return true;
}

std::optional<PortOwner> PortHolder(std::string_view hostport) {
  std::string host;
  std::string_view portText;
  if (!hostport.empty() && hostport.front() == '[') {
    // For [::1]:53 the bracket closes at index 4, giving the host ::1 and the port text 53.
    auto close = hostport.find("]:");
    if (close == std::string_view::npos) return std::nullopt;
    host = std::string(hostport.substr(1, close - 1));
    portText = hostport.substr(close + 2);
  } else {
    auto colon = hostport.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    host = std::string(hostport.substr(0, colon));
    portText = hostport.substr(colon + 1);
  }
  uint16_t port = 0;
  auto [end, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
  // A port above 65535 does not fit uint16_t and ends here, as does trailing text.
  if (ec != std::errc() || end != portText.data() + portText.size()) return std::nullopt;
  unsigned char bytes[16];
  bool v6 = false;
  // A successful call has already filled bytes, so the branch is empty. Host names are not
  // resolved.
  if (::inet_pton(AF_INET, host.c_str(), bytes) == 1) {
  } else if (::inet_pton(AF_INET6, host.c_str(), bytes) == 1) {
    v6 = true;
  } else {
    return std::nullopt;
  }
  const size_t n = v6 ? 16 : 4;
  // A socket bound to the all-zero wildcard address holds the port for every local address, so it
  // matches as well.
  const std::string exact = kernelHex(bytes, n), any(n * 2, '0');
  // UDP is searched first, so its holder is the one reported when both protocols use the port.
  for (const char* proto : {"udp", "tcp"}) {
    std::ifstream in(std::string("/proc/net/") + proto + (v6 ? "6" : ""));
    std::string line;
    while (std::getline(in, line)) {
      SocketLine s;
      if (!ParseSocketLine(line, s) || s.port != port) continue;
      if (s.localHex != exact && s.localHex != any) continue;
      // Established TCP connections can carry the same local port; only a listener counts as its
      // holder.
      if (std::string_view(proto) == "tcp" && s.state != kTcpListen) continue;
      auto pid = ownerOf(s.inode);
      if (!pid) continue;
      PortOwner o;
      o.pid = *pid;
      std::error_code err;
      auto exe = std::filesystem::read_symlink("/proc/" + std::to_string(*pid) + "/exe", err);
      if (!err) {
        o.image = WindowsPath(exe);
      } else {
        // When the exe link cannot be read, the short process name stands in for the image path.
        std::ifstream comm("/proc/" + std::to_string(*pid) + "/comm");
        std::getline(comm, o.image);
      }
      return o;
    }
  }
  return std::nullopt;
}

}  // namespace velmora::platform
