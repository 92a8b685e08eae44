// Policy hours as the night rules read them: any text either parses to a minute of the day
// (0 to 1440) or is refused.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/comfort/night.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view s(reinterpret_cast<const char*>(data), size);
  if (auto m = velmora::comfort::ParseHM(s); m && (*m < 0 || *m > 24 * 60)) std::abort();
  return 0;
}
