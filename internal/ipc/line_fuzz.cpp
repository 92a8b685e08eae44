// Arbitrary bytes through the server's line framing and request handling, and through the
// client-side message readers.
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "internal/ipc/client.h"
#include "internal/ipc/lines.h"
#include "internal/ipc/messages.h"
#include "internal/ipc/server.h"

namespace {

using namespace velmora;

class StubHandler : public ipc::Handler {
 public:
  ipc::Result Handle(const std::string&, const ipc::Request& r) override {
    if (r.type == "boom") throw std::runtime_error("boom");
    return ipc::Result{.ok = true, .minutes = r.minutes};
  }
  std::vector<ipc::Message> Hello(const std::string&) override { return {ipc::Lock{}}; }
};

template <class T>
void RoundTrip(const std::string& line) {
  auto m = ipc::Parse<T>(line);
  if (!m) return;
  auto text = ipc::Encode(*m);
  auto again = ipc::Parse<T>(text);
  if (!again || ipc::Encode(*again) != text) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static StubHandler h;
  // Small limit so the fuzzer reaches the too-long path.
  ipc::LineSplitter split(size > 0 && data[0] == 'L' ? 64 : ipc::kMaxLine);
  std::string_view in(reinterpret_cast<const char*>(data), size);
  // Feed in uneven chunks, as reads would deliver them.
  size_t chunk = 1;
  while (!in.empty()) {
    size_t n = std::min(chunk, in.size());
    split.Feed(in.substr(0, n));
    in.remove_prefix(n);
    chunk = chunk * 3 + 1;
    for (;;) {
      auto line = split.Next();
      if (!line) return 0;
      if (!*line) break;
      const std::string& l = **line;
      if (l.find('\n') != std::string::npos) std::abort();
      auto out = ipc::HandleLine(h, "S-1-5-21-1-2-3-1001", 42, l, nullptr);
      if (!out.reply) {
        auto r = ipc::Parse<ipc::Request>(l);
        if (!r || r->type.empty() || !r->id.empty() || r->type == "ping") std::abort();
      } else if (!ipc::Parse<ipc::Result>(*out.reply)) {
        std::abort();
      }
      // The interface's reader: an event or a reply, never both, and a reply only for the
      // two reply types.
      if (auto in = ipc::ReadClientLine(l)) {
        if (in->event && in->reply) std::abort();
        if (in->reply && in->type != "result" && in->type != "pong") std::abort();
        if (in->event && (in->event->connected || in->event->disconnected)) std::abort();
      }
      RoundTrip<ipc::Request>(l);
      RoundTrip<ipc::Result>(l);
      RoundTrip<ipc::Status>(l);
      RoundTrip<ipc::DealCounter>(l);
      RoundTrip<ipc::Announce>(l);
    }
  }
  return 0;
}
