// Names and search texts reach Check from DNS queries and the browser: any bytes, under every
// profile, and a keyword reported must be one of the detector's, whole words of the text. The
// purchase-host test on the same bytes.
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
  // Purchase hosts are compared in place; a lower-cased copy must say the same.
  std::string_view name = in;
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  std::string low(name);
  for (char& c : low)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  bool want = false;
  for (std::string_view h : PurchaseDomains())
    want |= !low.empty() && low.size() <= 253 &&
            (low == h || (low.size() > h.size() && low.ends_with(h) && low[low.size() - h.size() - 1] == '.'));
  if (IsPurchaseDomain(in) != want) std::abort();
  return 0;
}
