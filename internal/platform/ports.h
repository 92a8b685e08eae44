#pragma once
// Which process holds a local address and port (GetExtendedTcpTable / GetExtendedUdpTable
// with the owning process id). Used to name the program that keeps the local resolver's port.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velmora::platform {

struct PortOwner {
  uint32_t pid = 0;
  std::string image;  // the executable's path ("C:\..." under the model's drive), or its name
};

// The process holding "127.0.0.1:53" or "[::1]:53" (or the wildcard address of that family on
// the same port), UDP first then TCP listeners; nullopt when none is found (or when the holder
// cannot be seen).
std::optional<PortOwner> PortHolder(std::string_view hostport);

// One line of /proc/net/{udp,tcp}{,6}: its local address (hex, as the kernel writes it), port,
// state and socket inode. False for the header and for damaged lines.
struct SocketLine {
  std::string localHex;
  uint16_t port = 0;
  unsigned state = 0;
  uint64_t inode = 0;
};
bool ParseSocketLine(std::string_view line, SocketLine& out);

}  // namespace velmora::platform
