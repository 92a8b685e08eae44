/*
 * Turns a child's day record into JSON text and back. EncodeState writes the keys in a fixed
 * order; DecodeState parses through the nested Decode overloads and then checks ranges, so the
 * caller gets a complete record or none.
 */
#include "internal/timekeeper/record.h"

namespace velmora::timekeeper {

using common::Error;
using common::Json;
using common::OJson;

namespace {

// About 1.9 million years of minutes: no real counter comes near it, and sums of a few of them
// stay far inside int64.
constexpr int64_t kMaxCounter = int64_t(1) << 40;

// Negative values pass as well; the limit concerns size, not meaning.
bool inRange(int64_t v) {
  return v >= -kMaxCounter && v <= kMaxCounter;
}

const Error kErrRange = Error::New("compteur hors limites");

// No quota is written as null, so it stays distinct from a quota of 0.
OJson quotaJson(const std::optional<int>& v) {
  return v ? OJson(*v) : OJson(nullptr);
}

}  // namespace

std::string EncodeState(const state& s) {
  OJson j = OJson::object();
  j["day"] = s.day;
  j["used"] = s.used;
  j["free"] = s.free;
  if (s.elsewhere != 0) j["elsewhere"] = s.elsewhere;
  j["bank"] = s.bank;
  j["bank_used"] = s.bankUsed;
  if (!s.extra.empty()) {
    OJson extra = OJson::array();
    for (const auto& e : s.extra) extra.push_back(OJson{{"ref", e.ref}, {"min", e.min}});
    j["extra"] = std::move(extra);
  }
  if (!s.jokerDay.empty()) j["joker_day"] = s.jokerDay;
  if (!s.counted.empty()) j["counted"] = s.counted;
  OJson bonus = OJson::array();
  for (const auto& b : s.cfg.bonus)
    bonus.push_back(OJson{{"id", b.id}, {"date", b.date}, {"minutes", b.minutes}});
  OJson cfg = OJson::object();
  cfg["quota"] =
      OJson{{"weekday", quotaJson(s.cfg.quota.weekday)}, {"weekend", quotaJson(s.cfg.quota.weekend)}};
  cfg["bank_max"] = s.cfg.bankMax;
  cfg["joker_min"] = s.cfg.jokerMin;
  cfg["bonus"] = std::move(bonus);
  cfg["known"] = s.cfg.known;
  j["cfg"] = std::move(cfg);
  return common::DumpJson(j);
}

Error Decode(const Json& j, Extra& out) {
  common::ObjReader r(j);
  r.Get("ref", out.ref).Get("min", out.min);
  return r.err();
}

Error Decode(const Json& j, Cfg& out) {
  common::ObjReader r(j);
  r.Get("quota", out.quota)
      .Get("bank_max", out.bankMax)
      .Get("joker_min", out.jokerMin)
      .Get("bonus", out.bonus)
      .Get("known", out.known);
  return r.err();
}

Error Decode(const Json& j, state& out) {
  // A key missing from the text leaves the field's default, so shorter records still load. A new
  // field must be added here and in EncodeState, or it is lost at a restart.
  common::ObjReader r(j);
  r.Get("day", out.day)
      .Get("used", out.used)
      .Get("free", out.free)
      .Get("elsewhere", out.elsewhere)
      .Get("bank", out.bank)
      .Get("bank_used", out.bankUsed)
      .Get("extra", out.extra)
      .Get("joker_day", out.jokerDay)
      .Get("counted", out.counted)
      .Get("cfg", out.cfg);
  return r.err();
}

Error DecodeState(std::string_view text, state& out) {
  // Decoding into a local keeps out unchanged on a parse or range error.
  state s;
  if (auto err = common::DecodeJson(text, s)) return err;
  bool ok = inRange(s.used) && inRange(s.free) && inRange(s.elsewhere) && inRange(s.bank) &&
            inRange(s.bankUsed) && inRange(s.cfg.bankMax) && inRange(s.cfg.jokerMin);
  // A bounded number of grants keeps allowance sums in range too (bonus minutes are int).
  ok = ok && s.extra.size() <= 1000000;
  for (const auto& e : s.extra) ok = ok && inRange(e.min);
  if (!ok) return kErrRange;
  out = std::move(s);
  return {};
}

}  // namespace velmora::timekeeper
