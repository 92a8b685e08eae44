// The broker's work for each desktop operation: checked arguments, and the caller's own
// session and process worked out from the connection, never taken from the request.
#include "internal/platform/desktop_impl.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include "internal/common/codec.h"
#include "internal/common/json.h"
#include "internal/common/rfc3339.h"
#include "internal/platform/accounts.h"
#include "internal/platform/broker_client.h"
#include "internal/platform/broker_wire.h"
#include "internal/platform/desktop_ops.h"
#include "internal/platform/process.h"
#include "internal/platform/registry.h"
#include "internal/platform/registry_db.h"
#include "internal/platform/root.h"
#include "internal/platform/sysclock.h"
#include "internal/platform/wts.h"

namespace velmora::platform {

using common::Error;
using common::Json;
using common::Result;
using detail::Db;

using namespace desktop_impl;

// ---- The broker's work for each operation.

namespace broker::desk {

namespace {

// The caller's own session (from its account and the session its environment names) and its
// own process: a process never names another session's desktop nor another process.
Who who(const Caller& c, const Json& a) {
  Who w;
  w.pid = uint32_t(c.pid);
  w.uid = c.uid;
  // Stays empty when env_session is absent or does not parse as a 32-bit number. That is not an
  // error here: the session is then chosen without a hint.
  std::optional<uint32_t> named;
  if (auto id = ArgUint(a, "env_session", UINT32_MAX)) named = uint32_t(*id);
  if (c.System()) {
    // LocalSystem gets the session its environment names, as it stands, or session 0 when it names
    // none.
    w.session = named.value_or(0);
  } else if (auto s = platform::detail::SessionOf(c.account, named)) {
    // For other accounts the named session is only a hint, which SessionOf weighs against the
    // account. If it finds no session, w.session keeps its initial value and who still returns: it
    // has no way to report failure, so refusing is left to whoever uses the Who.
    w.session = *s;
  }
  return w;
}

// Turns the outcome of a call that yields no data into a reply: a set Error goes back as the
// failure, and an unset one becomes JSON null, meaning done.
Result<Json> orNull(const Error& e) {
  if (e) return e;
  return Json();
}

Result<std::string> icoArg(const Json& a) {
  auto hex = ArgText(a, "ico");
  if (!hex) return hex.error();
  // Two hex digits make one byte, so 65536 bytes allow 131072 digits. Testing the text's length
  // first means an oversized icon is refused before it is decoded.
  if (hex->size() > 2 * kDesktopMaxIco) return Error::New("bureau : icône invalide");
  return common::HexDecode(*hex);
}

Result<uint32_t> sessionArg(const Json& a) {
  auto id = ArgUint(a, "session", UINT32_MAX);
  if (!id) return id.error();
  // The UINT32_MAX bound given to ArgUint is what keeps this narrowing from changing the number.
  return uint32_t(*id);
}

}  // namespace

// The arguments are all read first, then tested in order, so with several bad ones the reply names
// colour before icon before tip. Each must be tested before it is dereferenced in the last line;
// the other operations follow the same pattern.
Result<Json> Add(const Caller& c, const Json& a) {
  auto color = ArgUint(a, "color", UINT32_MAX);  // the range is the call's own check
  auto ico = icoArg(a);
  auto tip = ArgText(a, "tip");
  if (!color) return color.error();
  if (!ico) return ico.error();
  if (!tip) return tip.error();
  return orNull(addIcon(who(c, a), uint32_t(*color), *ico, *tip));
}
Result<Json> SetIcon(const Caller& c, const Json& a) {
  auto color = ArgUint(a, "color", UINT32_MAX);  // the range is the call's own check
  auto ico = icoArg(a);
  if (!color) return color.error();
  if (!ico) return ico.error();
  return orNull(setIcon(who(c, a), uint32_t(*color), *ico));
}
Result<Json> SetTip(const Caller& c, const Json& a) {
  auto tip = ArgText(a, "tip");
  if (!tip) return tip.error();
  return orNull(setTip(who(c, a), *tip));
}
Result<Json> Balloon(const Caller& c, const Json& a) {
  auto title = ArgText(a, "title");
  auto text = ArgText(a, "text");
  if (!title) return title.error();
  if (!text) return text.error();
  return orNull(balloon(who(c, a), *title, *text));
}
Result<Json> Delete(const Caller& c, const Json& a) { return orNull(deleteIcon(who(c, a))); }
Result<Json> Take(const Caller& c, const Json& a) {
  auto p = take(who(c, a));
  if (!p) return p.error();
  return pollJson(*p);
}
Result<Json> Answer(const Caller& c, const Json& a) {
  // Bounded by INT64_MAX because seq is signed in DesktopInput: a larger value would turn negative
  // in the cast below.
  auto seq = ArgUint(a, "seq", INT64_MAX);
  auto error = ArgText(a, "error");
  if (!seq) return seq.error();
  if (!error) return error.error();
  // A missing list counts as an empty one, so an answer to an input that opened no menu can leave
  // it out. A list that is present must still pass itemsFrom.
  auto items = itemsFrom(a.value("items", Json::array()));
  if (!items) return items.error();
  return orNull(answer(who(c, a), int64_t(*seq), *error, *items));
}
Result<Json> LastInput(const Caller& c, const Json& a) {
  Who w = who(c, a);
  // lastInput receives only a session number and cannot tell who is asking, so the caller's right
  // to a desktop has to be settled before it is called. Foreground does the same.
  if (auto e = needDesktop(w)) return e;
  auto t = lastInput(w.session);
  if (!t) return t.error();
  return Json(*t);
}
Result<Json> Foreground(const Caller& c, const Json& a) {
  Who w = who(c, a);
  if (auto e = needDesktop(w)) return e;
  auto f = foreground(w.session);
  if (!f) return f.error();
  return Json(*f);
}
Result<Json> Mutex(const Caller& c, const Json& a) {
  auto name = ArgText(a, "name");
  if (!name) return name.error();
  // The key that comes back, not the name sent, is what Unmutex expects later, so the client has
  // to keep it until it releases the mutex.
  auto key = createMutex(who(c, a), *name);
  if (!key) return key.error();
  return Json(*key);
}
Result<Json> Unmutex(const Caller& c, const Json& a) {
  auto key = ArgText(a, "key");
  if (!key) return key.error();
  return orNull(releaseMutex(who(c, a), *key));
}
Result<Json> Window(const Caller& c, const Json& a) {
  // This is the window process being journalled, taken from the request; the process making the
  // request is the one in who.
  auto pid = ArgUint(a, "pid", UINT32_MAX);
  auto view = ArgText(a, "view");
  auto ended = ArgBool(a, "ended");
  if (!pid) return pid.error();
  if (!view) return view.error();
  if (!ended) return ended.error();
  std::vector<std::string> args;
  auto it = a.find("args");
  // The list is required, though it may be empty, and more than 64 entries are refused.
  if (it == a.end() || !it->is_array() || it->size() > 64) return common::JsonTypeError("args");
  for (const auto& e : *it) {
    // Tested before get, which would throw on a value that is not a string.
    if (!e.is_string()) return common::JsonTypeError("args");
    args.push_back(e.get<std::string>());
  }
  return orNull(journalWindow(who(c, a), uint32_t(*pid), *view, args, *ended));
}

Result<Json> Key(const Caller& c, const Json& a) {
  // Bounded to 16 bits so the cast below keeps the key code intact: 0x5B passes, 0x10000 does not.
  auto vk = ArgUint(a, "vk", 0xFFFF);
  auto up = ArgBool(a, "up");
  if (!vk) return vk.error();
  if (!up) return up.error();
  return orNull(sendKey(who(c, a), uint16_t(*vk), *up));
}
// Here the session comes from the request instead of from who, because the model's side acts on a
// desktop other than its own. The caller is not consulted, so the rule that this side belongs to
// LocalSystem must be applied before the call gets here.
Result<Json> Filter(const Caller&, const Json& a) {
  auto s = sessionArg(a);
  auto active = ArgBool(a, "active");
  if (!s) return s.error();
  if (!active) return active.error();
  return orNull(setColorFilter(*s, *active));
}
Result<Json> Shortcut(const Caller&, const Json& a) {
  auto s = sessionArg(a);
  auto broken = ArgBool(a, "broken");
  if (!s) return s.error();
  if (!broken) return broken.error();
  return orNull(setBroken(*s, *broken));
}

// Makes the reader that Answer uses for menu items callable under broker::desk.
Result<std::vector<DesktopMenuItem>> ItemsFrom(const Json& j) { return itemsFrom(j); }

Result<Json> Show(const Caller&, const Json& a) {
  auto s = sessionArg(a);
  if (!s) return s.error();
  auto v = show(*s);
  if (!v) return v.error();
  return stateJson(*v);
}
Result<Json> Send(const Caller&, const Json& a) {
  auto s = sessionArg(a);
  auto kind = ArgText(a, "kind");
  auto id = ArgUint(a, "id", UINT32_MAX);
  // The wait is bounded at 60 seconds. Meanwhile the icon's process fetches the input through Take
  // and reports through Answer, so the broker has to keep serving those calls while this one is
  // pending.
  auto ms = ArgUint(a, "timeout_ms", 60000);
  if (!s) return s.error();
  if (!kind) return kind.error();
  if (!id) return id.error();
  if (!ms) return ms.error();
  auto v = send(*s, *kind, uint32_t(*id), std::chrono::milliseconds(*ms));
  if (!v) return v.error();
  return itemsJson(*v);
}
Result<Json> Idle(const Caller&, const Json& a) {
  auto s = sessionArg(a);
  if (!s) return s.error();
  std::optional<uint32_t> secs;
  // Absence carries meaning: without secs, input is going on, whereas secs 0 says it stopped just
  // now. The largest value, 4000000 seconds, is 4000000000 ms and still fits in 32 bits.
  if (a.contains("secs")) {
    auto v = ArgUint(a, "secs", 4000000);
    if (!v) return v.error();
    secs = uint32_t(*v);
  }
  return orNull(setIdle(*s, secs));
}
Result<Json> SetForeground(const Caller&, const Json& a) {
  auto s = sessionArg(a);
  if (!s) return s.error();
  // A pid takes precedence, and an image sent along with it is ignored. Without a pid, the image
  // is required.
  if (a.contains("pid")) {
    auto pid = ArgUint(a, "pid", UINT32_MAX);
    if (!pid) return pid.error();
    return orNull(setForeground(*s, uint32_t(*pid), ""));
  }
  auto image = ArgText(a, "image");
  if (!image) return image.error();
  return orNull(setForeground(*s, 0, *image));
}
Result<Json> Clear(const Caller&, const Json& a) {
  auto s = sessionArg(a);
  // A request whose session cannot be read ends here, before any desktop is emptied.
  if (!s) return s.error();
  return orNull(clear(*s));
}

}  // namespace broker::desk

}  // namespace velmora::platform
