// List files come from the network (through the list download): any bytes must give an error or a
// set whose lookups stay in bounds.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "internal/lists/lists.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace velmora::lists;
  // Mapped files are page-aligned; give the parser the same alignment.
  std::vector<uint64_t> buf((size + 7) / 8);
  if (size > 0) std::memcpy(buf.data(), data, size);
  auto view = ParseView(std::span<const std::byte>(reinterpret_cast<const std::byte*>(buf.data()), size));
  if (!view) return 0;
  auto hashes = *view;
  // Probe with every stored value (found unless the array is unsorted), their neighbours and the
  // extremes: the search must stay in bounds whatever the order.
  size_t probes = 0;
  for (uint64_t h : hashes) {
    (void)Contains(hashes, h);
    (void)Contains(hashes, h + 1);
    (void)Contains(hashes, h - 1);
    if (++probes == 256) break;
  }
  (void)Contains(hashes, 0);
  (void)Contains(hashes, UINT64_MAX);
  (void)Query("www.example.fr").hashes();
  return 0;
}
