// Everything console-sim answers comes from a client it does not trust: the request line, the
// signature headers and the bodies must never crash it or reach outside its state folder.
// Input: the target on the first line, then "Name: value" header lines, an empty line, the body.
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "tools/console-sim/console.h"

using namespace velmora;

namespace {

// One console for the whole run; its folder goes when the process ends.
struct Fixture {
  Fixture() : dir(std::filesystem::temp_directory_path() / ("consolesim-fuzz-" + std::to_string(::getpid()))) {
    auto r = consolesim::Console::Open(dir);
    if (!r) std::abort();
    console = std::move(*r);
  }
  ~Fixture() {
    console.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  std::filesystem::path dir;
  std::unique_ptr<consolesim::Console> console;
};

consolesim::Console& console() {
  static Fixture f;
  return *f.console;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  consolesim::HttpRequest req;
  auto line = [&]() {
    auto nl = in.find('\n');
    std::string_view l = in.substr(0, nl);
    in = nl == std::string_view::npos ? std::string_view() : in.substr(nl + 1);
    return l;
  };
  req.target = std::string(line());
  for (std::string_view h = line(); !h.empty(); h = line()) {
    auto colon = h.find(": ");
    if (colon == std::string_view::npos) continue;
    req.headers.emplace_back(std::string(h.substr(0, colon)), std::string(h.substr(colon + 2)));
  }
  req.body = std::string(in);
  req.method = req.body.empty() ? "GET" : "POST";
  (void)console().Handle(req);
  return 0;
}
