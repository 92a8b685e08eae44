// Server messages of the session, and the time and status bodies: parsed without a crash,
// whatever the bytes.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "internal/link/link.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  if (auto m = velmora::link::ParseServerMsg(in); m) {
    (void)velmora::link::ValidNonce(m->nonce);
    (void)velmora::common::DumpJson(m->command.args);
  }
  (void)velmora::link::ParseTimeBody(in);
  (void)velmora::link::ParseStatusBody(in);
  return 0;
}
