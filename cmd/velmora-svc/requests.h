#pragma once
// The child's requests to the parents, from the pipe: more time, a site, a deal, an answer to
// a counter-offer, a mission done. Each is checked, answered at once in French and, when
// accepted, queued for the console as a "request" record. The rules are here; the service
// state they touch is reached through RequestEnv, so that any line a child can write is
// exercised without a running service.
#include <chrono>
#include <string>
#include <utility>

#include "internal/common/clock.h"
#include "internal/common/json.h"
#include "internal/ipc/messages.h"
#include "internal/kidstate/book.h"
#include "internal/policy/effective_zone.h"
#include "internal/policy/policy.h"

namespace velmora::svc {

// Longest site name kept: a DNS name has at most 253 characters.
inline constexpr size_t kSiteMaxBytes = 253;
// Longest part of a mission id kept in the throttle's key, in bytes.
inline constexpr size_t kMissionKeyMaxBytes = 200;
// Longest message of a time or site request, in bytes.
inline constexpr size_t kRequestMessageMaxBytes = 500;

class RequestEnv {
 public:
  virtual ~RequestEnv() = default;
  virtual bool Allow(const std::string& key, std::chrono::seconds interval) = 0;
  // The trusted server time and the run loop's zone.
  virtual std::pair<common::SysTime, policy::Zone> LocalNow() = 0;
  virtual kidstate::Book& Book() = 0;
  // Queues the record for the console; a failed push is logged by the worker.
  virtual void QueueRequest(common::OJson data) = 0;
  virtual void PushStatus() = 0;
};

// Every kind of request.
ipc::Result handleRequest(RequestEnv& env, const policy::Child& c, const ipc::Request& req);
// The kinds kept in the book: "deal", "mission", "deal_accept", "deal_decline".
ipc::Result handleKidRequest(RequestEnv& env, const policy::Child& c, const ipc::Request& req);

}  // namespace velmora::svc
