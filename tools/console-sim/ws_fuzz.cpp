// The session's messages come from an agent console-sim does not trust: each line of the input
// is one WebSocket text message of a fresh session (the authentication first, then acks and
// anything else), and none may crash it or reach outside its state folder.
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "tools/console-sim/console.h"

using namespace velmora;

namespace {

struct Fixture {
  Fixture() : dir(std::filesystem::temp_directory_path() / ("consolesim-ws-fuzz-" + std::to_string(::getpid()))) {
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

struct Sink final : consolesim::WsConnection {
  void Send(std::string) override {}
  void Close(uint16_t) override {}
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  consolesim::HttpRequest req;
  req.method = "GET";
  req.target = "/api/v1/agent/ws";
  auto cb = console().OpenWS(req);
  if (!cb) return 0;
  Sink c;
  cb->onOpen(c);
  while (!in.empty()) {
    auto nl = in.find('\n');
    cb->onMessage(c, std::string(in.substr(0, nl)));
    cb->onTick(c);
    in = nl == std::string_view::npos ? std::string_view() : in.substr(nl + 1);
  }
  return 0;
}
