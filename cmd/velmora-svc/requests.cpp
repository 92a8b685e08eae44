#include "cmd/velmora-svc/requests.h"

#include "internal/kidstate/text.h"
#include "internal/lists/lists.h"

namespace velmora::svc {

namespace {

using namespace std::chrono_literals;

ipc::Result Ok() { return ipc::Result{.ok = true}; }
ipc::Result Fail(std::string text) { return ipc::Result{.ok = false, .error = std::move(text)}; }

const char* kTooSoon = "une demande vient d'être envoyée, patiente un peu";

bool bookKind(const std::string& k) {
  return k == "deal" || k == "mission" || k == "deal_accept" || k == "deal_decline";
}

}  // namespace

ipc::Result handleRequest(RequestEnv& env, const policy::Child& c, const ipc::Request& req) {
  if (bookKind(req.kind)) return handleKidRequest(env, c, req);
  // The allowance is used up by any request past this point, even one refused below.
  if (!env.Allow("request|" + c.childId, 20s)) return Fail(kTooSoon);
  common::OJson data;
  data["child_id"] = c.childId;
  data["kind"] = req.kind;
  if (req.kind == "site") {
    std::string d = lists::Normalize(req.domain);
    if (d.empty() || d.find('.') == std::string::npos || d.size() > kSiteMaxBytes) return Fail("site invalide");
    data["domain"] = d;
  } else if (req.kind == "time") {
    if (req.minutes < 1 || req.minutes > 480) return Fail("durée invalide");
    data["minutes"] = req.minutes;
  } else {
    return Fail("genre de demande inconnu");
  }
  // Cut on a character boundary: a split character would spoil the record's JSON.
  std::string message = kidstate::cutBytes(kidstate::trimBlanks(req.message), kRequestMessageMaxBytes);
  if (!message.empty()) data["message"] = message;
  env.QueueRequest(std::move(data));
  return Ok();
}

ipc::Result handleKidRequest(RequestEnv& env, const policy::Child& c, const ipc::Request& req) {
  if (req.kind == "deal" && !env.Allow("request|" + c.childId, 20s)) return Fail(kTooSoon);
  // The mission id comes from the child's side: only its start goes into the throttle's key,
  // so a flood of huge ids cannot fill the table with megabytes of keys.
  if (req.kind == "mission" &&
      !env.Allow("mission|" + c.childId + "|" + kidstate::cutBytes(req.missionId, kMissionKeyMaxBytes), 3s))
    return Fail("patiente un instant");
  auto [now, loc] = env.LocalNow();
  auto out = env.Book().Request(now, loc, c, req);
  if (!out.refusal.empty()) return Fail(std::move(out.refusal));
  env.QueueRequest(std::move(out.data));
  env.PushStatus();
  return Ok();
}

}  // namespace velmora::svc
