// Stored identities come from the database file: ParseIdentity must refuse any damage cleanly,
// and whatever it accepts must survive a round trip.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/link/identity.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto id = velmora::link::ParseIdentity(in);
  if (id) {
    auto again = velmora::link::ParseIdentity(id->Marshal());
    if (!again || again->key != id->key || again->deviceID != id->deviceID) std::abort();
  }
  return 0;
}
