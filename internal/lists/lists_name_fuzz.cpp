// Names come from DNS queries, the extension and the parent's rules: normalising and hashing any
// bytes must not fail, the result never ends in a dot, and a name said to be in normal form is
// the one normalisation gives back.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "internal/lists/lists.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace velmora::lists;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::string n = Normalize(in);
  (void)Parents(n);
  velmora::lists::Query q(in);
  if (q.hashes().empty()) std::abort();
  if (!n.empty() && (n.back() == '.')) std::abort();
  // Names taken as they are must be exactly those normalisation leaves unchanged.
  if (IsNormal(in) && n != in) std::abort();
  return 0;
}
