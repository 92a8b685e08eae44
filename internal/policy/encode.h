#pragma once
// Writes a policy document as the console does, for the development console and for tests
// that need signed documents. The agent itself never re-encodes a received policy: the cache
// keeps the envelope texts exactly as signed.
#include <string>

#include "internal/common/json.h"
#include "internal/policy/policy.h"

namespace velmora::policy {

// Absent optional members are left out; a merged child's member list is never written.
common::OJson EncodePolicy(const Policy& p);
common::OJson EncodeChild(const Child& c);
std::string EncodePolicyText(const Policy& p);

}  // namespace velmora::policy
