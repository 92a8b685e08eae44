/*
 * Turns the model's records into JSON for the broker's connection and back again. Writers build an
 * object literal with enumerations as plain numbers; readers fill a default-made record through
 * ObjReader, look at err() once after a run of Get calls, then check each number's range before
 * casting it to its enumeration. Composite records build on smaller ones: a service configuration
 * holds a recovery record, whose actions go through ListFrom. Key names are written out separately
 * in writer and reader, so a renamed key must change in both.
 */
#include "internal/platform/broker_json.h"

#include "internal/common/codec.h"
#include "internal/platform/registry_codec.h"

namespace velmora::platform::broker {

using common::Error;
using common::Json;
using common::ObjReader;
using common::Result;

Json ToJson(const Account& a) {
  Json j = {{"name", a.name}, {"sid", a.sid},           {"enabled", a.enabled},
            {"full_name", a.fullName}, {"admin", a.admin}};
  // The key is left out when the account has no uid. Writing 0 instead would make the record read
  // as root's.
  if (a.uid) j["uid"] = *a.uid;
  return j;
}

Result<Account> AccountFrom(const Json& j) {
  Account a;
  ObjReader r(j);
  r.Get("name", a.name);
  r.Get("sid", a.sid);
  r.Get("uid", a.uid);
  r.Get("enabled", a.enabled);
  r.Get("full_name", a.fullName);
  r.Get("admin", a.admin);
  if (r.err()) return r.err();
  return a;
}

Result<std::vector<Account>> AccountsFrom(const Json& j) { return ListFrom<Account>(j, AccountFrom); }

Json ToJson(const ModelSession& s) {
  return {{"id", s.id}, {"sid", s.sid}, {"state", uint32_t(s.state)}, {"locked", s.locked}};
}

Result<ModelSession> SessionFrom(const Json& j) {
  ModelSession s;
  uint32_t state = 0;
  ObjReader r(j);
  r.Get("id", s.id);
  r.Get("sid", s.sid);
  r.Get("state", state);
  r.Get("locked", s.locked);
  if (r.err()) return r.err();
  // Init is the highest state accepted. The test must precede the cast, because a cast to the
  // enumeration would take any number without complaint.
  if (state > uint32_t(ConnectState::Init)) return common::JsonTypeError("state");
  s.state = ConnectState(state);
  return s;
}

Json ToJson(const WtsSessionEntry& e) {
  return {{"id", e.id}, {"state", uint32_t(e.state)}, {"station", e.winStation}};
}

Result<WtsSessionEntry> EntryFrom(const Json& j) {
  WtsSessionEntry e;
  uint32_t state = 0;
  ObjReader r(j);
  r.Get("id", e.id);
  r.Get("state", state);
  r.Get("station", e.winStation);
  if (r.err()) return r.err();
  if (state > uint32_t(ConnectState::Init)) return common::JsonTypeError("state");
  e.state = ConnectState(state);
  return e;
}

Result<Json> ToJson(const RegValue& v) {
  // Encoding can fail, which is why this overload returns a Result while the other ToJson
  // functions return plain Json. The bytes travel as hex because a JSON string holds text: the two
  // bytes 01 00 become "0100".
  auto data = regcodec::Encode(v);
  if (!data) return data.error();
  return Json{{"type", uint32_t(v.type)}, {"data", common::HexEncode(*data)}};
}

Result<RegValue> RegValueFrom(const Json& j) {
  uint32_t type = 0;
  std::string hex;
  ObjReader r(j);
  r.Get("type", type);
  r.Get("data", hex);
  if (r.err()) return r.err();
  auto data = common::HexDecode(hex);
  if (!data) return Error::New("registre : valeur illisible");
  // The type number goes to Decode as received, together with the bytes, and Decode's own error
  // becomes this function's error.
  return regcodec::Decode(type, *data);
}

Json ToJson(const scm::Status& s) {
  return {{"state", uint32_t(s.state)}, {"accepted", s.accepted}, {"exit_code", s.exitCode}, {"pid", s.pid}};
}

Result<scm::Status> StatusFrom(const Json& j) {
  scm::Status s;
  // Starts at 1 because the accepted range is 1 to 4; a start of 0 would fail the check below if
  // nothing replaced it.
  uint32_t state = 1;
  ObjReader r(j);
  r.Get("state", state);
  r.Get("accepted", s.accepted);
  r.Get("exit_code", s.exitCode);
  r.Get("pid", s.pid);
  if (r.err()) return r.err();
  if (state < 1 || state > 4) return common::JsonTypeError("state");
  s.state = scm::State(state);
  return s;
}

Json ToJson(const scm::Recovery& rec) {
  Json actions = Json::array();
  for (const auto& a : rec.actions) actions.push_back({{"type", uint32_t(a.type)}, {"delay_ms", a.delayMs}});
  return {{"reset_period_sec", rec.resetPeriodSec}, {"non_crash_failures", rec.onNonCrashFailures},
          {"actions", actions}};
}

Result<scm::Recovery> RecoveryFrom(const Json& j) {
  scm::Recovery rec;
  ObjReader r(j);
  r.Get("reset_period_sec", rec.resetPeriodSec);
  r.Get("non_crash_failures", rec.onNonCrashFailures);
  if (r.err()) return r.err();
  // A record without "actions" keeps an empty list. When the key is there it must hold an array,
  // and one bad action refuses the whole record: type 3 passes, type 4 does not.
  if (auto a = j.find("actions"); a != j.end()) {
    auto list = ListFrom<scm::FailureAction>(*a, [](const Json& e) -> Result<scm::FailureAction> {
      scm::FailureAction fa;
      uint32_t type = 0;
      ObjReader ar(e);
      ar.Get("type", type);
      ar.Get("delay_ms", fa.delayMs);
      if (ar.err()) return ar.err();
      if (type > 3) return common::JsonTypeError("type");
      fa.type = scm::FailureAction::Type(type);
      return fa;
    });
    if (!list) return list.error();
    rec.actions = std::move(*list);
  }
  return rec;
}

Json ToJson(const scm::Config& c) {
  return {{"name", c.name},
          {"program", c.program},
          {"args", c.args},
          {"start_type", uint32_t(c.startType)},
          {"description", c.description},
          {"sddl", c.securityDescriptor},
          {"recovery", ToJson(c.recovery)}};
}

Result<scm::Config> ConfigFrom(const Json& j) {
  scm::Config c;
  // The starting value 3 lies inside the accepted range of 2 to 4, so it passes the check below
  // when nothing replaces it; 1 and 5 are refused.
  uint32_t start = 3;
  ObjReader r(j);
  r.Get("name", c.name);
  r.Get("program", c.program);
  r.Get("args", c.args);
  r.Get("start_type", start);
  r.Get("description", c.description);
  r.Get("sddl", c.securityDescriptor);
  if (r.err()) return r.err();
  if (start < 2 || start > 4) return common::JsonTypeError("start_type");
  c.startType = scm::StartType(start);
  // Recovery settings may be absent, which leaves the defaults of scm::Config in place. If present
  // they must decode, or the whole configuration is refused.
  if (auto rec = j.find("recovery"); rec != j.end()) {
    auto v = RecoveryFrom(*rec);
    if (!v) return v.error();
    c.recovery = std::move(*v);
  }
  return c;
}

}  // namespace velmora::platform::broker
