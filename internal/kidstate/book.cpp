/*
 * Decides whether a child's request is accepted and keeps the state that decision depends on:
 * declared missions, open counter-offers and the announced pause. Public Book methods take mu_ and
 * work on JSON values under keys built from the child id. Changing the counter-offers means
 * loading the whole list, editing it and writing it back, so the lock must span all three steps.
 * Request locks once and calls the lowercase twins, because a std::mutex must not be locked again
 * by the thread holding it. Time comes in only as an argument, so expiry is judged when a value is
 * read.
 */
#include "internal/kidstate/book.h"

#include <algorithm>

#include "internal/common/rfc3339.h"
#include "internal/kidstate/text.h"

namespace velmora::kidstate {

using common::SysTime;

namespace {

std::string dealsKey(std::string_view child) { return std::string(kDealsPrefix) + std::string(child); }
std::string announceKey(std::string_view child) { return std::string(kAnnouncePrefix) + std::string(child); }
// Each mission has its own key, such as kid.mission.k1.m1, while a child's counter-offers share a
// single value.
std::string missionKey(std::string_view child, std::string_view mission) {
  return std::string(kMissionPrefix) + std::string(child) + "." + std::string(mission);
}

std::optional<SysTime> timeOf(const common::Json& j) {
  if (!j.is_string()) return std::nullopt;
  auto t = common::ParseRFC3339(j.get_ref<const std::string&>());
  if (!t) return std::nullopt;
  return *t;
}

// The first instant of a local date (midnight, or the end of a skipped midnight).
SysTime startOf(const policy::Zone& loc, date::local_days day) {
  // Takes the earliest instant when At gives several, and midnight UTC of that date when it gives
  // none, since min_element on an empty range has nothing to dereference.
  auto at = loc.At(day, 0);
  if (at.empty()) return SysTime{date::sys_days{day.time_since_epoch()}};
  return *std::min_element(at.begin(), at.end());
}

// The comparison is strict: an offer aged exactly 604800 seconds is still live, and so is one
// whose time lies after now.
bool stale(const Counter& c, SysTime now) { return now - c.at > kCounterMaxAge; }

}  // namespace

std::string encodeCounters(const std::vector<Counter>& list) {
  common::OJson arr = common::OJson::array();
  for (const auto& c : list) {
    common::OJson j;
    j["request_id"] = c.requestId;
    j["minutes"] = c.minutes;
    // An empty offer or message is not written; the decoder does not insist on either key, so they
    // come back as empty strings.
    if (!c.offer.empty()) j["offer"] = c.offer;
    if (!c.message.empty()) j["message"] = c.message;
    j["at"] = jsonTime(c.at);
    arr.push_back(std::move(j));
  }
  return common::DumpJson(arr);
}

// All or nothing: one element that is not an object, has a field of the wrong type or lacks a
// readable "at" discards the whole list, not just itself.
std::optional<std::vector<Counter>> decodeCounters(std::string_view text) {
  auto j = common::ParseJson(text);
  if (!j || !j->is_array()) return std::nullopt;
  std::vector<Counter> out;
  for (const auto& e : *j) {
    if (!e.is_object()) return std::nullopt;
    Counter c;
    common::ObjReader r(e);
    r.Get("request_id", c.requestId).Get("minutes", c.minutes).Get("offer", c.offer).Get("message", c.message);
    auto at = e.find("at");
    if (r.err() || at == e.end()) return std::nullopt;
    auto t = timeOf(*at);
    if (!t) return std::nullopt;
    c.at = *t;
    out.push_back(std::move(c));
  }
  return out;
}

std::string encodeAnnouncement(const Announcement& a) {
  common::OJson j;
  j["message"] = a.message;
  j["minutes"] = a.minutes;
  j["pause_at"] = jsonTime(a.pauseAt);
  return common::DumpJson(j);
}

// An empty message still decodes here; it is Announce that treats it as no announcement.
std::optional<Announcement> decodeAnnouncement(std::string_view text) {
  auto j = common::ParseJson(text);
  if (!j || !j->is_object()) return std::nullopt;
  Announcement a;
  common::ObjReader r(*j);
  r.Get("message", a.message).Get("minutes", a.minutes);
  auto p = j->find("pause_at");
  if (r.err() || p == j->end()) return std::nullopt;
  auto t = timeOf(*p);
  if (!t) return std::nullopt;
  a.pauseAt = *t;
  return a;
}

RequestOutcome Book::Request(SysTime now, const policy::Zone& loc, const policy::Child& c, const ipc::Request& req) {
  std::lock_guard l(mu_);
  RequestOutcome out;
  // Clears the fields filled in so far, so a refusal never carries a partial record.
  auto refuse = [&out](std::string text) {
    out.data = common::OJson();
    out.refusal = std::move(text);
    return out;
  };
  out.data["child_id"] = c.childId;
  out.data["kind"] = req.kind;
  if (req.kind == "deal") {
    // Trimming comes before the cut, so leading blanks do not use up the 300 characters, and an
    // offer of blanks alone counts as empty.
    std::string offer = cutChars(trimBlanks(req.offer), kOfferMaxChars);
    if (offer.empty()) return refuse("Écris ce que tu proposes en échange.");
    if (req.minutes < 1 || req.minutes > 480) return refuse("Durée invalide.");
    out.data["minutes"] = req.minutes;
    out.data["offer"] = offer;
  } else if (req.kind == "mission") {
    const policy::Mission* found = nullptr;
    for (const auto& m : c.missions)
      if (m.id == req.missionId) found = &m;  // the last one when several share the id
    if (!found) return refuse("Cette mission n'existe plus.");
    // The check and the mark run under the same lock, so of two simultaneous declarations of one
    // mission only the first is accepted.
    if (missionSent(c.childId, found->id, now))
      return refuse("Tu as déjà déclaré cette mission : tes parents vont la regarder.");
    out.data["mission_id"] = found->id;
    markMission(c.childId, found->id, found->recurrence, loc, now);
  } else if (req.kind == "deal_accept" || req.kind == "deal_decline") {
    // Accepting and declining change the book in the same way: the offer is removed, so a second
    // answer to it is refused. Only the kind in the record tells them apart.
    if (req.requestId.empty() || !resolve(c.childId, req.requestId, now))
      return refuse("Cette proposition n'est plus valable.");
    out.data["request_id"] = req.requestId;
  } else {
    return refuse("Genre de demande inconnu.");
  }
  // No refusal may come after this point, because the branches above have already changed the
  // book. An overlong message is cut instead.
  std::string message = cutChars(trimBlanks(req.message), kMessageMaxChars);
  if (!message.empty()) out.data["message"] = message;
  return out;
}

void Book::MarkMission(std::string_view childId, std::string_view missionId, std::string_view recurrence,
                       const policy::Zone& loc, SysTime now) {
  std::lock_guard l(mu_);
  markMission(childId, missionId, recurrence, loc, now);
}

void Book::markMission(std::string_view childId, std::string_view missionId, std::string_view recurrence,
                       const policy::Zone& loc, SysTime now) {
  SysTime end;
  if (recurrence == "once") {
    // A fixed length of 2592000 seconds, not tied to local midnight as the other periods are.
    end = now + kOnceMissionPeriod;
  } else {
    const auto today = loc.LocalDate(now);
    int days = 1;
    if (recurrence == "weekly") {
      const unsigned wd = loc.Weekday(now);  // 0 Sunday .. 6 Saturday
      // Days to the next Monday: Sunday (0) gives 8 % 7 = 1, Wednesday (3) gives 5, Saturday (6)
      // gives 2, and Monday (1) gives 0, corrected below.
      days = int((8 - wd) % 7);
      if (days == 0) days = 7;  // Monday: the following Monday
    }
    // Days are added to the local date and only then turned into an instant, so a day of 23 or 25
    // hours still ends at local midnight.
    end = startOf(loc, today + date::days{days});
  }
  (void)kv_.Put(missionKey(childId, missionId), common::DumpJson(common::Json(jsonTime(end))));
}

bool Book::MissionSent(std::string_view childId, std::string_view missionId, SysTime now) {
  std::lock_guard l(mu_);
  return missionSent(childId, missionId, now);
}

// The end is exclusive: at that very instant the mission can be declared again. A failed read or a
// damaged value also answers false, so it cannot block the child.
bool Book::missionSent(std::string_view childId, std::string_view missionId, SysTime now) {
  auto [value, found, err] = kv_.Get(missionKey(childId, missionId));
  if (err || !found) return false;
  auto j = common::ParseJson(value);
  if (!j) return false;
  auto end = timeOf(*j);
  return end && now < *end;
}

std::vector<Counter> Book::loadCounters(std::string_view childId) {
  auto [value, found, err] = kv_.Get(dealsKey(childId));
  if (err || !found) return {};
  auto list = decodeCounters(value);
  return list ? std::move(*list) : std::vector<Counter>{};
}

void Book::AddCounter(std::string_view childId, std::string_view requestId, int64_t minutes, std::string_view offer,
                      std::string_view message, SysTime at) {
  std::lock_guard l(mu_);
  auto list = loadCounters(childId);
  // Age is measured against the new offer's time, and expired entries go first so that they do not
  // count towards the limit.
  std::erase_if(list, [at](const Counter& c) { return stale(c, at); });
  Counter n{std::string(requestId), minutes, std::string(offer), std::string(message), at};
  auto it = std::find_if(list.begin(), list.end(), [&](const Counter& c) { return c.requestId == requestId; });
  // A replaced offer keeps its position in the list, so the trimming below goes by first arrival,
  // not by the updated time.
  if (it != list.end()) {
    *it = std::move(n);
  } else {
    list.push_back(std::move(n));
  }
  // With 21 entries, end() - 20 points at the second one and only the first is dropped. The size
  // check keeps the iterator from landing before begin().
  if (list.size() > kMaxCounters) list.erase(list.begin(), list.end() - kMaxCounters);
  (void)kv_.Put(dealsKey(childId), encodeCounters(list));
}

std::vector<Counter> Book::Counters(std::string_view childId, SysTime now) {
  std::lock_guard l(mu_);
  auto list = loadCounters(childId);
  std::erase_if(list, [now](const Counter& c) { return stale(c, now); });
  return list;
}

bool Book::Resolve(std::string_view childId, std::string_view requestId, SysTime now) {
  std::lock_guard l(mu_);
  return resolve(childId, requestId, now);
}

// Returns false without writing when no live offer has this id, so expired entries then stay
// stored. Otherwise every entry with the id is removed, duplicates included.
bool Book::resolve(std::string_view childId, std::string_view requestId, SysTime now) {
  auto list = loadCounters(childId);
  bool live = false;
  for (const auto& c : list) live = live || (c.requestId == requestId && !stale(c, now));
  if (!live) return false;
  // Expired offers go with it: nobody can answer them any more.
  std::erase_if(list, [&](const Counter& c) { return c.requestId == requestId || stale(c, now); });
  (void)kv_.Put(dealsKey(childId), encodeCounters(list));
  return true;
}

void Book::SetAnnounce(std::string_view childId, std::string_view message, int64_t minutes, SysTime pauseAt) {
  std::lock_guard l(mu_);
  (void)kv_.Put(announceKey(childId), encodeAnnouncement({std::string(message), minutes, pauseAt}));
}

std::optional<Announcement> Book::Announce(std::string_view childId, SysTime now) {
  std::lock_guard l(mu_);
  auto [value, found, err] = kv_.Get(announceKey(childId));
  if (err || !found) return std::nullopt;
  auto a = decodeAnnouncement(value);
  // There is no lower bound, so an announcement is current as soon as it is stored. Storing an
  // empty message withdraws it.
  if (!a || a->message.empty() || now > a->pauseAt + kAnnounceGrace) return std::nullopt;
  return a;
}

}  // namespace velmora::kidstate
