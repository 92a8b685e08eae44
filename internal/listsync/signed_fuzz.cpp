// The body of "manifest.json" comes from the network: parsing the signed form and checking its
// signature must reject anything not signed with the key, whatever the bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/common/codec.h"
#include "internal/listsync/manifest.h"
#include "internal/listsync/sync.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace velmora::listsync;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto s = ParseSigned(in);
  if (!s) {
    if (!s.error().Is(kErrBadSignature)) std::abort();
    return 0;
  }
  static const auto key = *velmora::common::Base64Decode(BuiltinPublicKey());
  // Random bytes never carry a valid signature; the key's size alone is checked as well.
  if (VerifyManifest(s->payload, s->sig, key)) std::abort();
  if (VerifyManifest(s->payload, s->sig, std::string_view(key).substr(0, 31))) std::abort();
  (void)FolderName(s->payload);
  return 0;
}
