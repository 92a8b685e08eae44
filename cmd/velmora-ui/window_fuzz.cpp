// Window-mode command lines, as the tray (or anyone able to start the program) writes them.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "cmd/velmora-ui/window.h"
#include "internal/platform/process.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace velmora;
  std::string line(reinterpret_cast<const char*>(data), size);
  auto words = platform::SplitCommandLine(line);
  auto w = ui::ParseWindowArgs(words);
  if (!w) return 0;
  if (w->view.empty()) std::abort();
  if (auto life = ui::PlaceholderLife(*w)) {
    if (life->count() < 0 || life->count() > 86405) std::abort();
  }
  if (w->ppid && *w->ppid == 0) std::abort();
  return 0;
}
