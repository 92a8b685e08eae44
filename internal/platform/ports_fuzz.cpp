// Lines of the kernel's socket tables, as the port-holder lookup reads them.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "internal/platform/ports.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  velmora::platform::SocketLine s;
  (void)velmora::platform::ParseSocketLine(std::string_view(reinterpret_cast<const char*>(data), size), s);
  return 0;
}
