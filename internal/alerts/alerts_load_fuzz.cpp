// Keyword files come from the list bundle: any bytes as the contents of a standard and a strict
// file must build a detector, and every keyword kept must find itself.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "internal/alerts/alerts.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace velmora::alerts;
  std::string in(reinterpret_cast<const char*>(data), size);
  // The first NUL, if any, splits the input into the standard and the strict file.
  size_t cut = in.find('\0');
  std::string stdPart = in.substr(0, cut);
  std::string strictPart = cut == std::string::npos ? std::string() : in.substr(cut + 1);
  Detector d = Detector::FromFiles({{"cat.txt", stdPart}, {"cat_strict.txt", strictPart}});
  if (d.Size() > 0 && d.Categories().size() != 1) std::abort();
  // Each non-comment line, on its own, is found by the strict profile when it was kept.
  std::string_view rest = stdPart;
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    std::string n = Normalize(line);
    if (n.size() <= 2 || line.find('#') != std::string_view::npos) continue;
    if (!d.Check("strict", line)) std::abort();
  }
  return 0;
}
