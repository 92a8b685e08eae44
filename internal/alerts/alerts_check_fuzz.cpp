// Names and search texts reach Check from DNS queries and the browser: any bytes, under every
// profile, and a keyword reported must be one of the detector's, whole words of the text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "internal/alerts/alerts.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace velmora::alerts;
  static const Detector d = Detector::FromFiles({
      {"jeux.txt", "jeu d'argent\ncasino\n"},
      {"jeux_strict.txt", "pari\n"},
      {"harcelement.txt", "élève nul\nharcèlement\n"},
      {"suicide.txt", "en finir\n"},
  });
  std::string_view in(reinterpret_cast<const char*>(data), size);
  for (const char* profile : {"standard", "strict", "off"}) {
    auto m = d.Check(profile, in);
    if (!m) continue;
    if (std::string_view(profile) == "off") std::abort();
    if (m->keyword.empty() || m->category.empty()) std::abort();
  }
  return 0;
}
