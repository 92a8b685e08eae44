/*
 * Turns the pipe's message structs into compact JSON text and reads them back. The Encode
 * overloads fill an ordered object key by key, so the order of the statements is the order on the
 * wire, and end in common::DumpJson. The Decode overloads chain typed reads on one ObjReader and
 * return its error once, at the end. Where a type has both, the key names are spelled out twice,
 * so a new or renamed field must be changed in the two together.
 */
#include "internal/ipc/messages.h"

namespace velmora::ipc {

using common::Json;
using common::ObjReader;
using common::OJson;

namespace {

// Leaves the key out when the text is empty, so on the wire an empty value and an absent one look
// the same.
void PutText(OJson& j, const char* key, const std::string& v) {
  if (!v.empty()) j[key] = v;
}
// Drops an exact 0 only: 15 and -1 are both written. Fields whose 0 has to be visible are assigned
// directly instead.
void PutInt(OJson& j, const char* key, int64_t v) {
  if (v != 0) j[key] = v;
}

// Returns the object, not its text, so that Status can nest it in an array; nested text would come
// out as a quoted string. All five keys are written, even for an empty title.
OJson MissionJson(const Mission& m) {
  OJson j = OJson::object();
  j["id"] = m.id;
  j["title"] = m.title;
  j["minutes"] = m.minutes;
  j["recurrence"] = m.recurrence;
  j["sent"] = m.sent;
  return j;
}

}  // namespace

std::string Encode(const Request& r) {
  OJson j = OJson::object();
  j["type"] = r.type;
  PutText(j, "id", r.id);
  PutText(j, "kind", r.kind);
  PutInt(j, "minutes", r.minutes);
  PutText(j, "domain", r.domain);
  PutText(j, "message", r.message);
  PutText(j, "code", r.code);
  if (r.on) j["on"] = *r.on;
  PutText(j, "app", r.app);
  if (r.idleSec) j["idle_sec"] = *r.idleSec;
  PutText(j, "mission_id", r.missionId);
  PutText(j, "offer", r.offer);
  PutText(j, "request_id", r.requestId);
  PutText(j, "engine", r.engine);
  PutText(j, "query", r.query);
  PutText(j, "browser", r.browser);
  PutText(j, "version", r.version);
  return common::DumpJson(j);
}

// The data value is dumped to text and parsed again instead of being assigned, because the dump is
// the step that replaces bad bytes. Keys inside it come out sorted: b then a in the source gives
// {"a":2,"b":1}.
std::string Encode(const Result& r) {
  OJson j = OJson::object();
  j["type"] = r.type;
  PutText(j, "id", r.id);
  // Written even when false, so a refusal reads as "ok":false and not as a missing key.
  j["ok"] = r.ok;
  PutText(j, "error", r.error);
  PutInt(j, "minutes", r.minutes);
  // The data may carry text from outside (a page title, a browser's message): invalid UTF-8 is
  // replaced rather than thrown on, as everywhere else a reply is encoded.
  if (!r.data.is_null() && !r.data.empty()) j["data"] = OJson::parse(common::DumpJson(r.data));
  return common::DumpJson(j);
}

std::string Encode(const Mission& m) { return common::DumpJson(MissionJson(m)); }

// Counts and flags go out even at 0 or false, so a client gets the same set of them in each
// status; only the time texts can be missing.
std::string Encode(const Status& s) {
  OJson j = OJson::object();
  j["type"] = s.type;
  j["child_id"] = s.childId;
  j["child"] = s.child;
  j["allowed"] = s.allowed;
  j["reason"] = s.reason;
  j["remaining_min"] = s.remainingMin;
  j["used_min"] = s.usedMin;
  j["bank_min"] = s.bankMin;
  j["joker"] = s.joker;
  j["joker_min"] = s.jokerMin;
  j["warn"] = s.warn;
  j["homework"] = s.homework;
  PutText(j, "next_change", s.nextChange);
  PutText(j, "now", s.now);
  PutText(j, "bedtime", s.bedtime);
  PutText(j, "gray_from", s.grayFrom);
  PutText(j, "gray_to", s.grayTo);
  j["eye_every_min"] = s.eyeEveryMin;
  j["eye_min"] = s.eyeMin;
  j["trust_mode"] = s.trustMode;
  // With no missions this still writes "missions":[], so the key is present in every status.
  OJson ms = OJson::array();
  for (const auto& m : s.missions) ms.push_back(MissionJson(m));
  j["missions"] = std::move(ms);
  return common::DumpJson(j);
}

// Here minutes is written even at 0, unlike in Request and Result; offer and message still vanish
// when empty.
std::string Encode(const DealCounter& d) {
  OJson j = OJson::object();
  j["type"] = d.type;
  j["request_id"] = d.requestId;
  j["minutes"] = d.minutes;
  PutText(j, "offer", d.offer);
  PutText(j, "message", d.message);
  return common::DumpJson(j);
}

std::string Encode(const Announce& a) {
  OJson j = OJson::object();
  j["type"] = a.type;
  j["message"] = a.message;
  j["minutes"] = a.minutes;
  j["pause_at"] = a.pauseAt;
  return common::DumpJson(j);
}

std::string Encode(const Blocked& b) {
  OJson j = OJson::object();
  j["type"] = b.type;
  j["domain"] = b.domain;
  j["category"] = b.category;
  j["reason"] = b.reason;
  return common::DumpJson(j);
}

std::string Encode(const Help& h) {
  OJson j = OJson::object();
  j["type"] = h.type;
  j["category"] = h.category;
  return common::DumpJson(j);
}

std::string Encode(const Lock& l) {
  OJson j = OJson::object();
  j["type"] = l.type;
  return common::DumpJson(j);
}

std::string Encode(const ExtRules& e) {
  OJson j = OJson::object();
  j["type"] = e.type;
  return common::DumpJson(j);
}

// The overload is chosen by the alternative the variant holds. A new alternative needs an Encode
// of its own: without one the value would convert back to Message and this function would call
// itself without end.
std::string Encode(const Message& m) {
  return std::visit([](const auto& v) { return Encode(v); }, m);
}

// PID has no read here, so nothing in the line can set it; HandleLine fills it in afterwards. A
// line without "type" passes as an empty type, which HandleLine turns away.
common::Error Decode(const Json& j, Request& r) {
  ObjReader rd(j, "requête");
  rd.Get("type", r.type)
      .Get("id", r.id)
      .Get("kind", r.kind)
      .Get("minutes", r.minutes)
      .Get("domain", r.domain)
      .Get("message", r.message)
      .Get("code", r.code)
      .Get("on", r.on)
      .Get("app", r.app)
      .Get("idle_sec", r.idleSec)
      .Get("mission_id", r.missionId)
      .Get("offer", r.offer)
      .Get("request_id", r.requestId)
      .Get("engine", r.engine)
      .Get("query", r.query)
      .Get("browser", r.browser)
      .Get("version", r.version);
  return rd.err();
}

common::Error Decode(const Json& j, Result& r) {
  ObjReader rd(j, "résultat");
  rd.Get("type", r.type)
      .Get("id", r.id)
      .Get("ok", r.ok)
      .Get("error", r.error)
      .Get("minutes", r.minutes)
      .Get("data", r.data);
  return rd.err();
}

// Stays in the namespace of Mission so that argument-dependent lookup finds it when Status reads
// its missions list.
common::Error Decode(const Json& j, Mission& m) {
  ObjReader rd(j, "mission");
  rd.Get("id", m.id).Get("title", m.title).Get("minutes", m.minutes).Get("recurrence", m.recurrence).Get("sent", m.sent);
  return rd.err();
}

// Keys that Encode left out, such as next_change, are no error here, which lets an encoded status
// be read back and encoded again to the same text.
common::Error Decode(const Json& j, Status& s) {
  ObjReader rd(j, "statut");
  rd.Get("type", s.type)
      .Get("child_id", s.childId)
      .Get("child", s.child)
      .Get("allowed", s.allowed)
      .Get("reason", s.reason)
      .Get("remaining_min", s.remainingMin)
      .Get("used_min", s.usedMin)
      .Get("bank_min", s.bankMin)
      .Get("joker", s.joker)
      .Get("joker_min", s.jokerMin)
      .Get("warn", s.warn)
      .Get("homework", s.homework)
      .Get("next_change", s.nextChange)
      .Get("now", s.now)
      .Get("bedtime", s.bedtime)
      .Get("gray_from", s.grayFrom)
      .Get("gray_to", s.grayTo)
      .Get("eye_every_min", s.eyeEveryMin)
      .Get("eye_min", s.eyeMin)
      .Get("trust_mode", s.trustMode)
      .Get("missions", s.missions);
  return rd.err();
}

common::Error Decode(const Json& j, DealCounter& d) {
  ObjReader rd(j, "contre-proposition");
  rd.Get("type", d.type).Get("request_id", d.requestId).Get("minutes", d.minutes).Get("offer", d.offer).Get("message", d.message);
  return rd.err();
}

common::Error Decode(const Json& j, Announce& a) {
  ObjReader rd(j, "annonce");
  rd.Get("type", a.type).Get("message", a.message).Get("minutes", a.minutes).Get("pause_at", a.pauseAt);
  return rd.err();
}

common::Error Decode(const Json& j, Blocked& b) {
  ObjReader rd(j, "blocage");
  rd.Get("type", b.type).Get("domain", b.domain).Get("category", b.category).Get("reason", b.reason);
  return rd.err();
}

common::Error Decode(const Json& j, Help& h) {
  ObjReader rd(j, "aide");
  rd.Get("type", h.type).Get("category", h.category);
  return rd.err();
}

}  // namespace velmora::ipc
