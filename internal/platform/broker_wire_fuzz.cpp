// The broker decodes requests from any account of the machine: the decoder and the record
// readers behind it must hold on any bytes, and a request that decodes must encode back to
// the same request.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/platform/broker_json.h"
#include "internal/platform/broker_wire.h"

using namespace velmora::platform;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  auto req = broker::DecodeRequest(body);
  if (req) {
    auto again = broker::DecodeRequest(broker::EncodeRequest(req->op, req->args));
    if (!again || again->op != req->op || again->args != req->args) std::abort();
    const auto& a = req->args;
    (void)broker::AccountFrom(a);
    (void)broker::SessionFrom(a);
    (void)broker::EntryFrom(a);
    (void)broker::RegValueFrom(a);
    (void)broker::StatusFrom(a);
    (void)broker::ConfigFrom(a);
    (void)broker::ArgText(a, "path");
    (void)broker::ArgUint(a, "session", UINT32_MAX);
    (void)broker::ArgBool(a, "locked");
  }
  (void)broker::DecodeReply(body);
  return 0;
}
