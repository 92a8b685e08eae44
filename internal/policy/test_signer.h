#pragma once
// Test helper: a console key pair that signs policy documents into envelopes.
#include <string>
#include <string_view>

#include "internal/common/codec.h"
#include "internal/common/crypto.h"
#include "internal/policy/verify.h"

namespace velmora::policy::testing {

struct Signer {
  common::Ed25519KeyPair pair = common::Ed25519Generate().value();

  Envelope Sign(std::string_view doc, std::string kid = "k1") const {
    return Envelope{std::move(kid), common::Base64Encode(doc),
                    common::Base64Encode(common::Ed25519Sign(pair.seed, doc).value())};
  }
  // A schema 1 document with the given version and device.
  Envelope SignVersion(int64_t version, std::string_view device = "dev_1") const {
    return Sign(R"({"schema":1,"version":)" + std::to_string(version) + R"(,"device_id":")" +
                std::string(device) + R"(","children":[{"child_id":"c)" + std::to_string(version) +
                R"("}]})");
  }
};

}  // namespace velmora::policy::testing
