// Fuzzes everything the agent reads from a policy envelope or its cache. The first byte picks
// the road:
//   0: the document decoder on raw bytes;
//   1: the bytes signed with the harness key, then Verify (base64, signature, decoder, schema);
//   2: the bytes as an envelope JSON object, then Verify (refusal paths);
//   3: the bytes as the "policy.cache" entry, then OpenStore and one Accept.
// The harness key is fixed so that seeds made for road 3 keep verifying.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/common/codec.h"
#include "internal/common/crypto.h"
#include "internal/common/json.h"
#include "internal/policy/policy_store.h"
#include "internal/policy/verify.h"
#include "internal/store/mem_kv.h"

namespace {

using namespace velmora;

const std::string& harnessSeed() {
  static const std::string seed(32, '\x42');
  return seed;
}
const std::string& harnessPublic() {
  static const std::string pub = common::Ed25519PublicFromSeed(harnessSeed()).value();
  return pub;
}

void touch(const policy::Policy& p) {
  // Reading every default keeps the optional fields' paths exercised.
  for (const auto& c : p.children) {
    (void)c.time.EyeEveryMin();
    (void)c.time.EyeMin();
    (void)c.time.GrayLeadMin();
    (void)c.web.ShortsAllowed();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t mode = data[0] % 4;
  std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);

  switch (mode) {
    case 0: {
      policy::Policy p;
      if (!policy::DecodePolicy(rest, p)) touch(p);
      break;
    }
    case 1: {
      auto sig = common::Ed25519Sign(harnessSeed(), rest);
      if (!sig) break;
      auto p = policy::Verify("k", common::Base64Encode(rest), common::Base64Encode(*sig), harnessPublic());
      if (p) touch(*p);
      break;
    }
    case 2: {
      policy::Envelope e;
      if (common::DecodeJson(rest, e)) break;
      auto p = policy::Verify(e.kid, e.payload, e.sig, harnessPublic());
      if (p) touch(*p);
      break;
    }
    case 3: {
      store::MemKV kv;
      (void)kv.Put(policy::kCacheKey, rest);
      auto s = policy::OpenStore(kv, harnessPublic(), "dev_1");
      if (!s) break;
      touch((*s)->Current());
      // Offering the cached previous envelope again walks the Accept road as well.
      auto j = common::ParseJson(rest);
      if (!j) break;
      policy::Envelope e;
      common::ObjReader r(*j);
      r.Get("previous", e);
      if (!r.err()) (void)(*s)->Accept(e.kid, e.payload, e.sig);
      break;
    }
  }
  return 0;
}
