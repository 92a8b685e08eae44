// Search texts and names are the child's input: normalising any bytes must not fail, and the
// result always has the word form " w1 w2 … " that whole-word matching relies on.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "internal/alerts/alerts.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::string n = velmora::alerts::Normalize(in);
  if (n.empty() || n.front() != ' ' || n.back() != ' ') std::abort();
  if (n.find("  ") != std::string::npos) std::abort();
  if (velmora::alerts::Normalize(n) != n) std::abort();  // already normal
  return 0;
}
