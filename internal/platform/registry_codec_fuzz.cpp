// Stored registry values come from a file every account can write: decoding must hold on any
// bytes, and whatever decodes must encode back to the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/platform/registry_codec.h"

using namespace velmora::platform;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  static const uint32_t kTypes[] = {0, 1, 2, 3, 4, 7, 11, 0xffffffff};
  uint32_t type = kTypes[data[0] % 8];
  std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);
  auto v = regcodec::Decode(type, bytes);
  if (v) {
    auto back = regcodec::Encode(*v);
    if (!back || *back != bytes) std::abort();
  }
  (void)regcodec::SplitPath(bytes);
  (void)regcodec::Fold(bytes);
  return 0;
}
