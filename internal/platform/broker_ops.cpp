// Every operation the broker serves, each with its access rule, in one table. The rules are
// Windows' defaults for a standard user, an administrator and LocalSystem:
//   registry   HKLM (and the other machine keys) read by all, written by Administrators and
//              LocalSystem; HKU\<SID> read and written by that account, Administrators and
//              LocalSystem; HKCU is HKU\<caller's SID>;
//   sessions   enumeration and queries for all; a user token for LocalSystem only; locking
//              one's own session; log-off of one's own session (any session for
//              Administrators); disconnection by Administrators; unlocking, log-on and state
//              changes only through the logon screen (root); nothing else changes a session;
//   accounts   read by all, changed by Administrators;
//   services   queried by all (and interrogated); created, configured, started, stopped and
//              deleted by Administrators and LocalSystem;
//   data protection  each account seals and opens with its own secret only.
// A new facility adds its operations here: one row each, with its rule and its work, and its
// client side in the facility's own file (`if (broker::Remote()) return broker::Call(...)`).
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/common/codec.h"
#include "internal/platform/broker.h"
#include "internal/platform/broker_json.h"
#include "internal/platform/broker_wire.h"
#include "internal/platform/desktop_ops.h"
#include "internal/platform/dpapi.h"
#include "internal/platform/registry_codec.h"
#include "internal/platform/scm.h"
#include "internal/platform/wts.h"

namespace velmora::platform::broker {

using common::Error;
using common::Json;
using common::Result;

namespace {

using Rule = Error (*)(const Caller&, const Json&);
using Work = Result<Json> (*)(const Caller&, const Json&);

// One row of the table. Rule and work are plain function pointers, so neither can carry state from
// one to the other: both receive the same caller and arguments, and each reads what it needs from
// them again. The name is a view, which is sound here because the rows are built from string
// literals.
struct Op {
  std::string_view name;
  Rule rule;
  Work work;
};

// ---- Rules shared by several operations.

Error everyone(const Caller&, const Json&) { return {}; }

// Admin() is also true for uid 0, so this rule lets LocalSystem through without a separate test.
Error administrators(const Caller& c, const Json&) { return c.Admin() ? Error{} : kErrAccessDenied; }

// What Windows reserves to the SYSTEM account's privileges (SE_TCB_NAME).
Error localSystem(const Caller& c, const Json&) { return c.System() ? Error{} : kErrPrivilegeNotHeld; }

// ---- Registry.

struct RegTarget {
  Hive hive = Hive::LocalMachine;
  std::string path;  // HKCU already turned into HKU\<SID>
  View view = View::Reg64;
};

// Resolves the hive, path and view of a registry request. The rule and the work both call it on
// the same arguments, so the path that was judged is the path that is touched; a change to how
// paths are resolved belongs here and not in one of the two. For a caller whose SID is
// S-1-5-21-1-2-3-1001, hive HKCU with path Software\App becomes hive HKU with path
// S-1-5-21-1-2-3-1001\Software\App.
Result<RegTarget> regTarget(const Caller& c, const Json& a) {
  auto hive = ArgText(a, "hive");
  auto path = ArgText(a, "path");
  auto view = ArgUint(a, "view", 64);
  if (!hive) return hive.error();
  if (!path) return path.error();
  // The limit of 64 alone would let through numbers such as 48, hence the test for the two exact
  // values.
  if (!view || (*view != 32 && *view != 64)) return common::JsonTypeError("view");
  RegTarget t;
  t.path = *path;
  t.view = *view == 32 ? View::Reg32 : View::Reg64;
  if (*hive == "HKLM") {
    t.hive = Hive::LocalMachine;
  } else if (*hive == "HKU") {
    t.hive = Hive::Users;
  } else if (*hive == "HKCU") {
    t.hive = Hive::Users;
    // An empty path means the root of the caller's hive. It gets the SID alone, since a joining
    // backslash would leave an empty component at the end.
    t.path = t.path.empty() ? c.account.sid : c.account.sid + "\\" + t.path;
  } else {
    return common::JsonTypeError("hive");
  }
  // The parts are not kept; the call is there to refuse a malformed path early. It runs after the
  // SID has been put in front, so it checks the final path, and regAccess relies on it when it
  // splits the same string again.
  auto parts = regcodec::SplitPath(t.path);
  if (!parts) return parts.error();
  return t;
}

// Decides a registry request from its hive and the first component of its path. The target is
// resolved before the administrator test, so malformed arguments give their own error to every
// caller. For other accounts, the machine hive is read-only, and under HKU the first component
// must name the caller's own hives, with .DEFAULT open to reading.
Error regAccess(const Caller& c, const Json& a, bool write) {
  auto t = regTarget(c, a);
  if (!t) return t.error();
  if (c.Admin()) return {};
  if (t->hive == Hive::LocalMachine) return write ? kErrAccessDenied : Error{};
  // The result is used without a test because regTarget has already split this same path
  // successfully.
  auto parts = regcodec::SplitPath(t->path);
  if (parts->empty()) return write ? kErrAccessDenied : Error{};  // the list of loaded hives
  // Both sides are folded before they are compared, so the spelling of the SID in the request does
  // not matter. The whole component is compared and not a prefix: a caller whose SID ends in -1001
  // does not match a key whose SID ends in -10011.
  const std::string first = regcodec::Fold(parts->front());
  // The user's hive and its classes hive (HKU\<SID>_Classes).
  if (first == regcodec::Fold(c.account.sid) || first == regcodec::Fold(c.account.sid + "_Classes")) return {};
  // This literal is in lower case because it is compared with a folded component.
  if (!write && first == ".default") return {};
  return kErrAccessDenied;
}

Error regRead(const Caller& c, const Json& a) { return regAccess(c, a, false); }
Error regWrite(const Caller& c, const Json& a) { return regAccess(c, a, true); }

// The work runs on the machine's registry with root's direct access, the caller's rule passed.
template <class F>
Result<Json> withReg(const Caller& c, const Json& a, F fn) {
  // The target is worked out again here because a rule returns only an Error and cannot hand it
  // over. The registry is opened for this one request and held by a local, so fn must not keep the
  // reference beyond its own return.
  auto t = regTarget(c, a);
  if (!t) return t.error();
  auto reg = OpenRegistry();
  if (!reg) return reg.error();
  return fn(**reg, *t);
}

// Gives operations without a result a reply: an error that is set becomes the reply's error, and
// success becomes JSON null.
Result<Json> errOrNull(const Error& e) {
  if (e) return e;
  return Json();
}

Result<std::string> valueName(const Json& a) { return ArgText(a, "name"); }

Result<Json> regCreate(const Caller& c, const Json& a) {
  return withReg(c, a, [](Registry& r, const RegTarget& t) { return errOrNull(r.CreateKey(t.hive, t.path, t.view)); });
}
// A missing key is an ordinary answer here, carried as a value in a successful reply; errors come
// from bad arguments or from opening the registry.
Result<Json> regExists(const Caller& c, const Json& a) {
  return withReg(c, a, [](Registry& r, const RegTarget& t) -> Result<Json> {
    return Json(r.KeyExists(t.hive, t.path, t.view));
  });
}
Result<Json> regGet(const Caller& c, const Json& a) {
  return withReg(c, a, [&](Registry& r, const RegTarget& t) -> Result<Json> {
    auto name = valueName(a);
    if (!name) return name.error();
    auto v = r.GetValue(t.hive, t.path, *name, t.view);
    if (!v) return v.error();
    // This ToJson returns a Result itself, so a stored value that cannot be encoded ends up as the
    // reply's error.
    return ToJson(*v);
  });
}
Result<Json> regSet(const Caller& c, const Json& a) {
  return withReg(c, a, [&](Registry& r, const RegTarget& t) -> Result<Json> {
    auto name = valueName(a);
    if (!name) return name.error();
    // The value is an object of its own with a type and hex data. It is fully decoded before
    // SetValue is called, so a missing or malformed one leaves the registry untouched.
    auto it = a.find("value");
    if (it == a.end()) return common::JsonTypeError("value");
    auto v = RegValueFrom(*it);
    if (!v) return v.error();
    return errOrNull(r.SetValue(t.hive, t.path, *name, *v, t.view));
  });
}
Result<Json> regDelValue(const Caller& c, const Json& a) {
  return withReg(c, a, [&](Registry& r, const RegTarget& t) -> Result<Json> {
    auto name = valueName(a);
    if (!name) return name.error();
    return errOrNull(r.DeleteValue(t.hive, t.path, *name, t.view));
  });
}
Result<Json> regDelKey(const Caller& c, const Json& a) {
  return withReg(c, a, [](Registry& r, const RegTarget& t) { return errOrNull(r.DeleteKey(t.hive, t.path, t.view)); });
}
// The rule has judged only the path at the top of the tree. That is enough, because all keys below
// it share its hive and first component, which are what regAccess decides on.
Result<Json> regDelTree(const Caller& c, const Json& a) {
  return withReg(c, a, [](Registry& r, const RegTarget& t) { return errOrNull(r.DeleteTree(t.hive, t.path, t.view)); });
}
Result<Json> regSubKeys(const Caller& c, const Json& a) {
  return withReg(c, a, [](Registry& r, const RegTarget& t) -> Result<Json> {
    auto v = r.SubKeys(t.hive, t.path, t.view);
    if (!v) return v.error();
    return Json(*v);
  });
}
Result<Json> regValueNames(const Caller& c, const Json& a) {
  return withReg(c, a, [](Registry& r, const RegTarget& t) -> Result<Json> {
    auto v = r.ValueNames(t.hive, t.path, t.view);
    if (!v) return v.error();
    return Json(*v);
  });
}
// Replies with the counter's present value and leaves it to the client to compare it with an
// earlier one, so watching a key does not need a request that stays open.
Result<Json> regCounter(const Caller& c, const Json& a) {
  return withReg(c, a, [](Registry& r, const RegTarget& t) -> Result<Json> {
    auto v = r.ChangeCounter(t.hive, t.path, t.view);
    if (!v) return v.error();
    return Json(*v);
  });
}

// ---- Sessions.

Result<uint32_t> sessionArg(const Json& a) {
  // The limit is the largest uint32_t, so the cast below cannot cut the number short.
  auto id = ArgUint(a, "session", UINT32_MAX);
  if (!id) return id.error();
  return uint32_t(*id);
}

// The session named in the caller's environment, when it sent one.
std::optional<uint32_t> envSession(const Json& a) {
  // A missing number and a malformed one are treated alike: both count as no session named, and
  // the request goes on. sessionArg, by contrast, turns the same failure into an error.
  auto id = ArgUint(a, "env_session", UINT32_MAX);
  if (!id) return std::nullopt;
  return uint32_t(*id);
}

// A session of the caller's own account (Administrators: any).
Error ownSessionOrAdmin(const Caller& c, const Json& a) {
  // The id is read before the administrator test, so a malformed request fails for administrators
  // too. For others the first session with that id decides by its SID: if session 2 belongs to
  // another account, the caller is refused. An id that is not in the list gets the same refusal.
  auto id = sessionArg(a);
  if (!id) return id.error();
  if (c.Admin()) return {};
  auto all = ModelSessions();
  if (!all) return all.error();
  for (const auto& s : *all)
    if (s.id == *id) return s.sid == c.account.sid ? Error{} : kErrAccessDenied;
  return kErrAccessDenied;
}

// Locking: a process locks its own session only. Unlocking is the logon screen's (root).
Error setLockedRule(const Caller& c, const Json& a) {
  // The order of the tests carries the rule. Root may lock and unlock any session, then unlocking
  // is refused to all others, and what remains is locking, allowed when the session's SID is the
  // caller's. Admin() is not consulted, so an administrator other than root is held to their own
  // session as well.
  auto locked = ArgBool(a, "locked");
  if (!locked) return locked.error();
  if (c.System()) return {};
  if (!*locked) return kErrAccessDenied;
  auto id = sessionArg(a);
  if (!id) return id.error();
  auto all = ModelSessions();
  if (!all) return all.error();
  for (const auto& s : *all)
    if (s.id == *id && s.sid == c.account.sid) return {};
  return kErrAccessDenied;
}

Result<Json> wtsEnum(const Caller&, const Json&) {
  auto v = WtsEnumerateSessions();
  if (!v) return v.error();
  Json out = Json::array();
  for (const auto& e : *v) out.push_back(ToJson(e));
  return out;
}
Result<Json> wtsToken(const Caller&, const Json& a) {
  auto id = sessionArg(a);
  if (!id) return id.error();
  auto v = WtsQueryUserToken(*id);
  if (!v) return v.error();
  return ToJson(*v);
}
Result<Json> wtsUserName(const Caller&, const Json& a) {
  auto id = sessionArg(a);
  if (!id) return id.error();
  auto v = WtsQueryUserName(*id);
  if (!v) return v.error();
  return Json(*v);
}
Result<Json> wtsInfoEx(const Caller&, const Json& a) {
  auto id = sessionArg(a);
  if (!id) return id.error();
  auto v = WtsQuerySessionInfoEx(*id);
  if (!v) return v.error();
  // The information is handed over as bytes, so it travels as hex inside a JSON string and the
  // client has to decode it.
  return Json(common::HexEncode(*v));
}
// Logs off whichever session is named, without looking at its owner. That question belongs to
// ownSessionOrAdmin, which the table runs first.
Result<Json> wtsLogoff(const Caller&, const Json& a) {
  auto id = sessionArg(a);
  if (!id) return id.error();
  return errOrNull(WtsLogoffSession(*id));
}
Result<Json> wtsDisconnect(const Caller&, const Json& a) {
  auto id = sessionArg(a);
  if (!id) return id.error();
  return errOrNull(WtsDisconnectSession(*id));
}
Result<Json> wtsCurrent(const Caller& c, const Json& a) {
  // The account is the connection's own and is not read from the arguments. The session from the
  // environment is passed beside it as an optional extra.
  auto id = detail::SessionOf(c.account, envSession(a));
  if (!id) return id.error();
  return Json(*id);
}
// Takes no session id from a "session" argument: the session is resolved from the connection's
// account, which is why the table can open this operation to everyone.
Result<Json> wtsLockWorkStation(const Caller& c, const Json& a) {
  auto id = detail::SessionOf(c.account, envSession(a));
  if (!id) return id.error();
  // Session 0 is where Windows runs services, with no interactive desktop to lock, so it is
  // refused before any state changes.
  if (*id == 0) return kErrAccessDenied;
  return errOrNull(ModelSetLocked(*id, true));
}
Result<Json> modelSessions(const Caller&, const Json&) {
  auto v = ModelSessions();
  if (!v) return v.error();
  Json out = Json::array();
  for (const auto& s : *v) out.push_back(ToJson(s));
  return out;
}
Result<Json> modelLogon(const Caller&, const Json& a) {
  auto name = ArgText(a, "name");
  if (!name) return name.error();
  auto v = ModelLogon(*name);
  if (!v) return v.error();
  return Json(*v);
}
Result<Json> modelSetLocked(const Caller&, const Json& a) {
  auto id = sessionArg(a);
  auto locked = ArgBool(a, "locked");
  if (!id) return id.error();
  if (!locked) return locked.error();
  return errOrNull(ModelSetLocked(*id, *locked));
}
Result<Json> modelSetState(const Caller&, const Json& a) {
  auto id = sessionArg(a);
  // Init as the limit keeps the cast below within the same range that SessionFrom accepts when it
  // reads a state back.
  auto state = ArgUint(a, "state", uint32_t(ConnectState::Init));
  if (!id) return id.error();
  if (!state) return state.error();
  return errOrNull(ModelSetState(*id, ConnectState(*state)));
}

// ---- Accounts.

Result<Json> accountOrErr(const Result<Account>& a) {
  // Shared by the three lookups and by acctAdd, so a found account and a newly created one reach
  // the client in the same form.
  if (!a) return a.error();
  return ToJson(*a);
}
Result<Json> acctList(const Caller&, const Json&) {
  auto v = ListAccounts();
  if (!v) return v.error();
  Json out = Json::array();
  for (const auto& a : *v) out.push_back(ToJson(a));
  return out;
}
Result<Json> acctByUid(const Caller&, const Json& a) {
  auto uid = ArgUint(a, "uid", UINT32_MAX);
  if (!uid) return uid.error();
  return accountOrErr(AccountByUid(uint32_t(*uid)));
}
Result<Json> acctBySid(const Caller&, const Json& a) {
  auto sid = ArgText(a, "sid");
  if (!sid) return sid.error();
  return accountOrErr(AccountBySid(*sid));
}
Result<Json> acctByName(const Caller&, const Json& a) {
  auto name = ArgText(a, "name");
  if (!name) return name.error();
  return accountOrErr(AccountByName(*name));
}
Result<Json> acctAdmins(const Caller&, const Json&) {
  auto v = AdministratorsMembers();
  if (!v) return v.error();
  return Json(*v);
}
Result<Json> acctPrefix(const Caller&, const Json&) {
  auto v = MachineSidPrefix();
  if (!v) return v.error();
  return Json(*v);
}
Result<Json> acctAdd(const Caller&, const Json& a) {
  auto name = ArgText(a, "name");
  auto admin = ArgBool(a, "admin");
  auto full = ArgText(a, "full_name");
  if (!name) return name.error();
  if (!admin) return admin.error();
  if (!full) return full.error();
  std::optional<uint32_t> uid;
  // The uid is optional. Without the key, AddAccount receives an empty optional; with it, the
  // number must be valid, and a bad one refuses the request instead of being taken as absent.
  if (a.contains("uid")) {
    auto u = ArgUint(a, "uid", UINT32_MAX);
    if (!u) return u.error();
    uid = uint32_t(*u);
  }
  return accountOrErr(AddAccount(*name, uid, *admin, *full));
}
Result<Json> acctSetFlag(const Caller&, const Json& a) {
  auto name = ArgText(a, "name");
  auto flag = ArgText(a, "flag");
  auto on = ArgBool(a, "on");
  if (!name) return name.error();
  if (!flag) return flag.error();
  if (!on) return on.error();
  // The flag name is matched against these two words, and anything else is an error, so a misspelt
  // flag changes nothing.
  if (*flag == "admin") return errOrNull(SetAdmin(*name, *on));
  if (*flag == "enabled") return errOrNull(SetEnabled(*name, *on));
  return common::JsonTypeError("flag");
}

// ---- Services.

Result<std::string> serviceArg(const Json& a) { return ArgText(a, "service"); }

// Interrogation is every account's; other controls are Administrators'.
Error controlRule(const Caller& c, const Json& a) {
  // The rule depends on an argument and not just on the caller. It reads the control number with
  // the same limit as scmControl, so both see the same value; anything that is not an
  // interrogation falls through to the administrators' rule.
  auto control = ArgUint(a, "control", UINT32_MAX);
  if (!control) return control.error();
  if (*control == scm::kControlInterrogate) return {};
  return administrators(c, a);
}

Result<Json> scmList(const Caller&, const Json&) {
  auto v = scm::List();
  if (!v) return v.error();
  Json out = Json::array();
  // Each entry carries a summary of three fields. The remaining settings of a service come from
  // scmConfig, one service at a time.
  for (const auto& e : *v) out.push_back({{"name", e.name}, {"program", e.program}, {"status", ToJson(e.status)}});
  return out;
}
Result<Json> scmQuery(const Caller&, const Json& a) {
  auto name = serviceArg(a);
  if (!name) return name.error();
  auto v = scm::Query(*name);
  if (!v) return v.error();
  return ToJson(*v);
}
Result<Json> scmConfig(const Caller&, const Json& a) {
  auto name = serviceArg(a);
  if (!name) return name.error();
  auto v = scm::QueryConfig(*name);
  if (!v) return v.error();
  return ToJson(*v);
}
Result<Json> scmCreate(const Caller&, const Json& a) {
  auto name = serviceArg(a);
  auto program = ArgText(a, "program");
  if (!name) return name.error();
  if (!program) return program.error();
  std::vector<std::string> args;
  // Arguments may be left out, which creates the service with an empty list. If given, they must
  // be an array of strings: the type is tested before get, so a bare number such as 8080 gives an
  // error reply, and the whole request is refused before Create is called.
  if (auto it = a.find("args"); it != a.end()) {
    auto v = ListFrom<std::string>(*it, [](const Json& e) -> Result<std::string> {
      if (!e.is_string()) return common::JsonTypeError("args");
      return e.get<std::string>();
    });
    if (!v) return v.error();
    args = std::move(*v);
  }
  return errOrNull(scm::Create(*name, *program, args));
}
Result<Json> scmSetStartType(const Caller&, const Json& a) {
  auto name = serviceArg(a);
  // The limit of 4 and the test for less than 2 together give the range 2 to 4, the one ConfigFrom
  // accepts. Both failures report the same error.
  auto type = ArgUint(a, "start_type", 4);
  if (!name) return name.error();
  if (!type || *type < 2) return common::JsonTypeError("start_type");
  return errOrNull(scm::SetStartType(*name, scm::StartType(*type)));
}
Result<Json> scmSetDescription(const Caller&, const Json& a) {
  auto name = serviceArg(a);
  auto text = ArgText(a, "text");
  if (!name) return name.error();
  if (!text) return text.error();
  return errOrNull(scm::SetDescription(*name, *text));
}
Result<Json> scmSetSddl(const Caller&, const Json& a) {
  auto name = serviceArg(a);
  auto text = ArgText(a, "sddl");
  if (!name) return name.error();
  if (!text) return text.error();
  return errOrNull(scm::SetSecurityDescriptor(*name, *text));
}
Result<Json> scmSetRecovery(const Caller&, const Json& a) {
  auto name = serviceArg(a);
  if (!name) return name.error();
  // Here the record is required, unlike in ConfigFrom, where its absence keeps the defaults. It is
  // decoded completely before SetRecovery is called, so one bad action leaves the present settings
  // alone.
  auto it = a.find("recovery");
  if (it == a.end()) return common::JsonTypeError("recovery");
  auto rec = RecoveryFrom(*it);
  if (!rec) return rec.error();
  return errOrNull(scm::SetRecovery(*name, *rec));
}
Result<Json> scmStart(const Caller&, const Json& a) {
  auto name = serviceArg(a);
  if (!name) return name.error();
  return errOrNull(scm::Start(*name));
}
// Any account can reach this function with an interrogation, because controlRule lets that one
// control through; the other controls arrive from administrators.
Result<Json> scmControl(const Caller&, const Json& a) {
  auto name = serviceArg(a);
  auto control = ArgUint(a, "control", UINT32_MAX);
  auto event = ArgUint(a, "event_type", UINT32_MAX);
  if (!name) return name.error();
  if (!control) return control.error();
  if (!event) return event.error();
  std::optional<uint32_t> session;
  // Without the key the optional stays empty, which keeps "no session given" apart from session 0.
  // A key with a bad number is an error.
  if (a.contains("session")) {
    auto s = sessionArg(a);
    if (!s) return s.error();
    session = *s;
  }
  // Control returns the service's status, so the client gets the state in the same reply and not a
  // null.
  auto v = scm::Control(*name, uint32_t(*control), uint32_t(*event), session);
  if (!v) return v.error();
  return ToJson(*v);
}
Result<Json> scmStop(const Caller&, const Json& a) {
  auto name = serviceArg(a);
  // The longest wait a caller may ask for is 600,000 ms, ten minutes; a larger number is refused
  // and not shortened. The request runs on its connection's own thread, so other connections are
  // not held up by the wait.
  auto ms = ArgUint(a, "timeout_ms", 10u * 60 * 1000);
  if (!name) return name.error();
  if (!ms) return ms.error();
  return errOrNull(scm::Stop(*name, std::chrono::milliseconds(*ms)));
}
Result<Json> scmDelete(const Caller&, const Json& a) {
  auto name = serviceArg(a);
  if (!name) return name.error();
  return errOrNull(scm::Delete(*name));
}

// ---- Data protection: the caller's own secret, whoever it names.

Result<Json> dpapiProtect(const Caller& c, const Json& a) {
  // Seals the bytes for c.uid, which comes from the socket's peer credentials and not from the
  // request. That choice of uid is what lets the table use the rule for everyone. Input and output
  // are hex because both are raw bytes.
  auto hex = ArgText(a, "data");
  if (!hex) return hex.error();
  auto data = common::HexDecode(*hex);
  if (!data) return data.error();
  auto v = ProtectFor(c.uid, *data);
  if (!v) return v.error();
  return Json(common::HexEncode(*v));
}
Result<Json> dpapiUnprotect(const Caller& c, const Json& a) {
  auto hex = ArgText(a, "data");
  if (!hex) return hex.error();
  auto data = common::HexDecode(*hex);
  if (!data) return data.error();
  // Opens with the connection's uid, as dpapiProtect seals with it. The request has no way to name
  // another account, so data sealed under a different uid is still tried with the caller's own.
  auto v = UnprotectFor(c.uid, *data);
  if (!v) return v.error();
  return Json(common::HexEncode(*v));
}

// The table: operation, who may, what it does.
constexpr Op kOps[] = {
    {"reg.create", regWrite, regCreate},
    {"reg.exists", regRead, regExists},
    {"reg.get", regRead, regGet},
    {"reg.set", regWrite, regSet},
    {"reg.delvalue", regWrite, regDelValue},
    {"reg.delkey", regWrite, regDelKey},
    {"reg.deltree", regWrite, regDelTree},
    {"reg.subkeys", regRead, regSubKeys},
    {"reg.values", regRead, regValueNames},
    {"reg.counter", regRead, regCounter},  // RegNotifyChangeKeyValue: the client polls it

    {"wts.enum", everyone, wtsEnum},
    {"wts.token", localSystem, wtsToken},
    {"wts.username", everyone, wtsUserName},
    {"wts.infoex", everyone, wtsInfoEx},
    {"wts.logoff", ownSessionOrAdmin, wtsLogoff},
    {"wts.disconnect", administrators, wtsDisconnect},  // only lock and log-off change a user's own row
    {"wts.current", everyone, wtsCurrent},
    {"wts.lockws", everyone, wtsLockWorkStation},  // the caller's own session, by construction
    {"session.list", everyone, modelSessions},
    {"session.logon", localSystem, modelLogon},
    {"session.setlocked", setLockedRule, modelSetLocked},
    {"session.setstate", localSystem, modelSetState},

    {"acct.list", everyone, acctList},
    {"acct.byuid", everyone, acctByUid},
    {"acct.bysid", everyone, acctBySid},
    {"acct.byname", everyone, acctByName},
    {"acct.admins", everyone, acctAdmins},
    {"acct.prefix", everyone, acctPrefix},
    {"acct.add", administrators, acctAdd},
    {"acct.setflag", administrators, acctSetFlag},

    {"scm.list", everyone, scmList},
    {"scm.query", everyone, scmQuery},
    {"scm.config", everyone, scmConfig},
    {"scm.create", administrators, scmCreate},
    {"scm.setstart", administrators, scmSetStartType},
    {"scm.setdesc", administrators, scmSetDescription},
    {"scm.setsddl", administrators, scmSetSddl},
    {"scm.setrecovery", administrators, scmSetRecovery},
    {"scm.start", administrators, scmStart},
    {"scm.control", controlRule, scmControl},
    {"scm.stop", administrators, scmStop},
    {"scm.delete", administrators, scmDelete},

    {"dpapi.protect", everyone, dpapiProtect},
    {"dpapi.unprotect", everyone, dpapiUnprotect},

    // The desktop: the icon's calls act on the caller's own session and process by
    // construction (desktop_ops.h); showing a desktop and acting as the child is the model's.
    {"desktop.add", everyone, desk::Add},
    {"desktop.seticon", everyone, desk::SetIcon},
    {"desktop.settip", everyone, desk::SetTip},
    {"desktop.balloon", everyone, desk::Balloon},
    {"desktop.delete", everyone, desk::Delete},
    {"desktop.take", everyone, desk::Take},
    {"desktop.answer", everyone, desk::Answer},
    {"desktop.lastinput", everyone, desk::LastInput},
    {"desktop.foreground", everyone, desk::Foreground},
    {"desktop.mutex", everyone, desk::Mutex},
    {"desktop.unmutex", everyone, desk::Unmutex},
    {"desktop.window", everyone, desk::Window},
    {"desktop.show", localSystem, desk::Show},
    {"desktop.send", localSystem, desk::Send},
    {"desktop.idle", localSystem, desk::Idle},
    {"desktop.setfg", localSystem, desk::SetForeground},
    {"desktop.clear", localSystem, desk::Clear},
    {"desktop.key", everyone, desk::Key},
    {"desktop.filter", localSystem, desk::Filter},
    {"desktop.shortcut", localSystem, desk::Shortcut},
};

}  // namespace

// Finds the row whose name equals op, runs its rule, and calls its work once the rule has returned
// no error. For example, wts.token from uid 1000 stops at localSystem with kErrPrivilegeNotHeld
// and wtsToken is not called; from uid 0 it is. Handlers such as wtsDisconnect hold no access
// check of their own, so they must be reached through here. Names are compared exactly, and since
// no name appears twice, the order of the rows does not matter.
Result<Json> Dispatch(const Caller& caller, std::string_view op, const Json& args) {
  for (const auto& o : kOps) {
    if (o.name != op) continue;
    if (auto err = o.rule(caller, args)) return err;
    return o.work(caller, args);
  }
  // Reached when no row matched, so neither a rule nor any work has run. The name is repeated in
  // the error to show the client which operation was refused.
  return Error::New("courtier du modèle : opération inconnue " + std::string(op));
}

}  // namespace velmora::platform::broker
