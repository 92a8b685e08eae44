#include "internal/env/sendevent.h"

#include "internal/common/rfc3339.h"
#include "internal/env/identity.h"
#include "internal/env/openstore.h"
#include "internal/env/settings.h"
#include "internal/link/http_client.h"
#include "internal/link/signer.h"
#include "internal/outbox/outbox.h"

namespace velmora::env {

using common::Error;

const Error kErrNotEnrolled = Error::New("appareil non inscrit");

namespace {

// The answer's body is not used; reading a bounded part lets the connection end cleanly.
constexpr size_t kAnswerLimit = 1u << 20;

common::Result<int> signedPost(const std::string& baseURL, const link::Identity& id, std::string_view path,
                               const std::string& body, std::chrono::milliseconds limit) {
  link::Request req;
  req.method = "POST";
  req.url = baseURL + std::string(path);
  req.body = body;
  req.SetHeader("Content-Type", "application/json");
  link::Signer signer(id.deviceID, id.key);
  // The last timestamp is shared with the service's link through the store: the console
  // refuses a timestamp that does not grow.
  auto st = OpenStore();
  if (st) signer.KeepLastIn(st->get());
  link::ClientOptions opts;
  opts.timeout = limit;
  opts.maxBody = kAnswerLimit;
  std::lock_guard one(link::SignedCallMutex());
  if (auto err = signer.Sign(req, body)) return err;
  auto resp = link::Do(req, opts);
  if (!resp) return resp.error();
  return resp->status;
}

Error queueInOutbox(store::Store& st, const common::OJson& item) {
  // The store stays owned by the caller; the queue only borrows it for this push.
  std::shared_ptr<store::Store> borrowed(&st, [](store::Store*) {});
  auto ob = outbox::Outbox::Open(borrowed, kOutboxMax);
  if (!ob) return ob.error();
  return (*ob)->Push("event", item);
}

}  // namespace

EventRoutes DefaultEventRoutes() {
  return EventRoutes{signedPost, queueInOutbox};
}

Error SendEvent(std::string_view kind, const common::OJson& data) {
  return SendEvent(kind, data, common::SystemWall(), DefaultEventRoutes());
}

Error SendEvent(std::string_view kind, const common::OJson& data, const common::WallClock& clock,
                const EventRoutes& routes) {
  auto st = OpenStore();
  if (!st) return st.error();
  // The store closes when st goes out of scope, on every way out.
  auto loaded = LoadIdentity(**st);
  if (!loaded) return loaded.error();
  if (!loaded->enrolled) return kErrNotEnrolled;

  common::OJson item;
  item["kind"] = std::string(kind);
  item["data"] = data.is_null() ? common::OJson::object() : data;
  item["at"] = common::FormatRFC3339(clock.Now());
  common::OJson body;
  body["items"] = common::OJson::array({item});

  auto status = routes.post(ServerURL(), loaded->identity, kEventsPath, common::DumpJson(body),
                            std::chrono::duration_cast<std::chrono::milliseconds>(kSendEventLimit));
  if (status && *status >= 200 && *status <= 299) return {};
  return routes.queue(**st, item);
}

}  // namespace velmora::env
