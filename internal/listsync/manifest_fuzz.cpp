// A verified manifest is still outside input: decoding it must never fail badly, an accepted
// entry must name a file inside the bundle folder, and writing a manifest back reads the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/listsync/manifest.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace velmora::listsync;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto m = ParseManifest(in);
  if (!m) return 0;
  for (const auto& f : m->files) {
    if (!ValidEntry(f)) continue;
    std::string_view n = f.name;
    if (n.find("..") != std::string_view::npos || n.starts_with("/") || n.find('\\') != std::string_view::npos) {
      std::abort();
    }
    if (f.size < 0 || f.size > kMaxFileSize) std::abort();
  }
  auto again = ParseManifest(EncodeManifest(*m));
  if (!again || again->generatedAt != m->generatedAt || again->files.size() != m->files.size()) std::abort();
  for (size_t i = 0; i < m->files.size(); i++) {
    const auto& a = m->files[i];
    const auto& b = again->files[i];
    if (a.name != b.name || a.sha256 != b.sha256 || a.count != b.count || a.size != b.size) std::abort();
  }
  return 0;
}
