// Marker files and registry settings come from outside the process: whatever they hold, the
// readers must answer without fault, and their answers must keep their promises.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/env/markers.h"
#include "internal/env/settings.h"
#include "internal/env/trim.h"

using namespace velmora;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);

  std::string_view t = env::TrimSpace(in);
  if (t.size() > in.size() || (!t.empty() && (t.front() == ' ' || t.back() == ' '))) std::abort();

  (void)env::ParseMarker(in);

  std::string url = env::NormalizeServerURL(in);
  if (url.empty() || url.back() == '/' || env::TrimSpace(url).size() != url.size()) std::abort();
  (void)env::CheckServerURL(url);
  return 0;
}
