// The console's command messages through every argument parser: no crash, and every text kept
// is valid UTF-8 that encodes back to JSON, whatever the bytes.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "internal/link/link.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto m = velmora::link::ParseServerMsg(in);
  if (!m) return 0;
  velmora::link::Command c = m->command;
  for (const char* name : {"add_minutes", "sync", "announce", "deal_counter"}) {
    c.name = name;
    if (auto r = c.AddMinutes()) (void)velmora::common::DumpJson(velmora::common::Json(r->date + r->ref));
    (void)c.SyncShared();
    if (auto r = c.Announce()) (void)velmora::common::DumpJson(velmora::common::Json(r->message));
    if (auto r = c.DealCounter())
      (void)velmora::common::DumpJson(velmora::common::Json{r->requestId, r->offer, r->message});
  }
  return 0;
}
