// The control socket's messages come from another process: decode anything without failing
// badly, and what decodes must encode back to something that decodes the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/platform/scm_wire.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace velmora::platform::scm;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  if (auto m = DecodeControl(in)) {
    auto again = DecodeControl(EncodeControl(*m));
    if (!again || again->control != m->control || again->eventType != m->eventType ||
        again->session != m->session)
      std::abort();
  }
  if (auto r = DecodeReply(in)) {
    auto again = DecodeReply(EncodeReply(*r));
    if (!again || again->ok != r->ok) std::abort();
  }
  return 0;
}
