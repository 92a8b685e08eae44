#pragma once
// The requests book: the small per-child state behind the child's requests to the parents.
// Which missions the child declared and until when, the parents' open counter-offers, and the
// parents' current announcement of a pause. Everything lives in the store as JSON, so it
// survives restarts; a value that cannot be read counts as nothing stored, and a failed write
// is let go (the child's request has been answered already).
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/common/clock.h"
#include "internal/common/json.h"
#include "internal/ipc/messages.h"
#include "internal/policy/effective_zone.h"
#include "internal/policy/policy.h"
#include "internal/store/kv.h"

namespace velmora::kidstate {

inline constexpr std::string_view kDealsPrefix = "kid.deals.";
inline constexpr std::string_view kMissionPrefix = "kid.mission.";
inline constexpr std::string_view kAnnouncePrefix = "kid.announce.";
inline constexpr size_t kMaxCounters = 20;
inline constexpr std::chrono::seconds kCounterMaxAge{604800};
inline constexpr std::chrono::seconds kAnnounceGrace{60};
inline constexpr std::chrono::seconds kOnceMissionPeriod{2592000};
// Lengths of the child's texts, in characters.
inline constexpr size_t kOfferMaxChars = 300;
inline constexpr size_t kMessageMaxChars = 500;

// A counter-offer from the parents to one of the child's requests.
struct Counter {
  std::string requestId;  // "request_id"
  int64_t minutes = 0;
  std::string offer;    // left out when empty
  std::string message;  // left out when empty
  common::SysTime at{};  // received, by the trusted clock
  friend bool operator==(const Counter&, const Counter&) = default;
};

// A pause the parents announced; current until 60 seconds after pauseAt.
struct Announcement {
  std::string message;
  int64_t minutes = 0;
  common::SysTime pauseAt{};  // "pause_at"
  friend bool operator==(const Announcement&, const Announcement&) = default;
};

// What Request decided: the record for the console, or the French text for the child.
struct RequestOutcome {
  common::OJson data;
  std::string refusal;  // empty when accepted
};

// The stored forms; anything malformed decodes as nothing.
std::string encodeCounters(const std::vector<Counter>& list);
std::optional<std::vector<Counter>> decodeCounters(std::string_view text);
std::string encodeAnnouncement(const Announcement& a);
std::optional<Announcement> decodeAnnouncement(std::string_view text);

class Book {
 public:
  explicit Book(store::KV& kv) : kv_(kv) {}
  Book(const Book&) = delete;
  Book& operator=(const Book&) = delete;

  // Checks a "deal", "mission", "deal_accept" or "deal_decline" request of the child at now
  // (trusted time) in the run loop's zone, and records what it changes in the book.
  RequestOutcome Request(common::SysTime now, const policy::Zone& loc, const policy::Child& c,
                         const ipc::Request& req);

  // The mission counts as declared until the end of its period: 30 days for "once", the next
  // Monday 00:00 for "weekly" (a week later on a Monday), the next midnight otherwise.
  void MarkMission(std::string_view childId, std::string_view missionId, std::string_view recurrence,
                   const policy::Zone& loc, common::SysTime now);
  bool MissionSent(std::string_view childId, std::string_view missionId, common::SysTime now);

  // Records (or replaces, by request id) a counter-offer; the list keeps the last 20 and
  // forgets those older than 7 days before `at`.
  void AddCounter(std::string_view childId, std::string_view requestId, int64_t minutes, std::string_view offer,
                  std::string_view message, common::SysTime at);
  // The open counter-offers at now, oldest first (nothing is written).
  std::vector<Counter> Counters(std::string_view childId, common::SysTime now);
  // Removes the counter-offer answering requestId. One older than 7 days at now is no longer
  // valid: it cannot be accepted or declined, so it answers false like a missing one.
  bool Resolve(std::string_view childId, std::string_view requestId, common::SysTime now);

  void SetAnnounce(std::string_view childId, std::string_view message, int64_t minutes, common::SysTime pauseAt);
  std::optional<Announcement> Announce(std::string_view childId, common::SysTime now);

 private:
  // The same operations without the mutex, for Request, which runs under it.
  void markMission(std::string_view childId, std::string_view missionId, std::string_view recurrence,
                   const policy::Zone& loc, common::SysTime now);
  bool missionSent(std::string_view childId, std::string_view missionId, common::SysTime now);
  bool resolve(std::string_view childId, std::string_view requestId, common::SysTime now);
  std::vector<Counter> loadCounters(std::string_view childId);

  store::KV& kv_;
  std::mutex mu_;
};

}  // namespace velmora::kidstate
