// The enrollment answer comes from the network: parsing it must never crash, whatever arrives.
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/link/enroll.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  (void)velmora::link::ParseEnrollResponse(in, std::string(64, '\x01'));
  return 0;
}
