// A request line is whatever a process of the child writes on the pipe. Through the line
// reader and handleRequest, whatever is queued for the console must be valid UTF-8 JSON with
// its texts within their limits, and nothing may crash.
#include <cstddef>
#include <cstdint>
#include <string>

#include "cmd/velmora-svc/requests.h"
#include "internal/common/rfc3339.h"
#include "internal/kidstate/text.h"
#include "internal/store/mem_kv.h"

namespace {

using namespace velmora;

class Env final : public svc::RequestEnv {
 public:
  store::MemKV kv;
  kidstate::Book book{kv};
  std::vector<common::OJson> queued;
  bool Allow(const std::string&, std::chrono::seconds) override { return true; }
  std::pair<common::SysTime, policy::Zone> LocalNow() override {
    static const auto zone = policy::Zone::LoadOrUTC("Europe/Paris");
    return {*common::ParseRFC3339("2026-12-13T20:00:00Z"), zone};
  }
  kidstate::Book& Book() override { return book; }
  void QueueRequest(common::OJson data) override { queued.push_back(std::move(data)); }
  void PushStatus() override {}
};

size_t chars(const std::string& s) {
  size_t n = 0;
  for (unsigned char ch : s) n += (ch & 0xC0) != 0x80;
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto req = ipc::Parse<ipc::Request>(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!req) return 0;
  Env env;
  policy::Child child;
  child.childId = "k1";
  child.missions = {{req->missionId, "mission", 10, "weekly"}};
  env.book.AddCounter("k1", req->requestId, 10, "offre", "", env.LocalNow().first);
  for (const char* kind : {"", "time", "site", "deal", "mission", "deal_accept"}) {
    ipc::Request r = *req;
    if (*kind) r.kind = kind;
    (void)svc::handleRequest(env, child, r);
  }
  for (const auto& d : env.queued) {
    // The strict writer throws on invalid UTF-8, where the service's writer would put a
    // replacement character in the child's words.
    std::string text;
    try {
      text = d.dump();
    } catch (const std::exception&) {
      __builtin_trap();
    }
    if (!common::ParseJson(text)) __builtin_trap();
    auto str = [&d](const char* k) { return d.contains(k) ? d[k].get<std::string>() : std::string(); };
    const std::string kind = str("kind");
    const bool book = kind == "deal" || kind == "mission" || kind == "deal_accept" || kind == "deal_decline";
    if (book ? chars(str("message")) > 500 : str("message").size() > 500) __builtin_trap();
    if (chars(str("offer")) > 300 || str("domain").size() > svc::kSiteMaxBytes) __builtin_trap();
  }
  return 0;
}
