// Texts shown in the tray come from the service's messages (a parent's message, a domain): the
// cut must hold on any bytes, give valid UTF-8 that fits its field, and cut nothing that fits.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/winui/winui.h"

using namespace velmora::winui;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t units = data[0];
  std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  const std::string out = CutField(text, units);
  const size_t n = Utf16Units(out);
  if (units > 0 && n >= units) std::abort();
  if (units == 0 && !out.empty()) std::abort();
  // Valid UTF-8 is kept as it is by a cut that leaves room.
  if (CutField(out, n + 1) != out) std::abort();
  if (Utf16Units(text) < units && Utf16Units(CutField(text, units)) != Utf16Units(text)) std::abort();
  return 0;
}
