// A child's tray answers the model with its menu items and sends its texts and icon through
// the broker: the request decoder and the desktop's own readers must hold on any bytes, and
// items that decode are within their bounds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/platform/broker_wire.h"
#include "internal/platform/desktop_ops.h"

using namespace velmora::platform;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  auto req = broker::DecodeRequest(body);
  if (!req) return 0;
  const auto& a = req->args;
  if (auto it = a.find("items"); it != a.end()) {
    auto items = broker::desk::ItemsFrom(*it);
    if (items) {
      if (items->size() > 64) std::abort();
      for (const auto& i : *items)
        if (i.text.size() > kDesktopMaxText) std::abort();
    }
  }
  (void)broker::ArgText(a, "ico");
  (void)broker::ArgUint(a, "seq", INT64_MAX);
  return 0;
}
