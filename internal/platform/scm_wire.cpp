/*
 * Turns control requests and replies into JSON lines and back. The decoders treat the line as
 * untrusted: they check its length before parsing, require an object, and give the same error
 * whatever was wrong. A decoded message holds only a control from the fixed list.
 */
#include "internal/platform/scm_wire.h"

#include "internal/common/json.h"
#include "internal/platform/scm.h"

namespace velmora::platform::scm {

using common::Error;
using common::Json;
using common::Result;

namespace {

const Error kErrBadMessage = Error::New("message de contrôle invalide");

// The list is closed: a control added to the protocol must be added here too, or DecodeControl
// refuses it.
bool knownControl(uint32_t c) {
  return c == kControlStop || c == kControlInterrogate || c == kControlShutdown || c == kControlPowerEvent ||
         c == kControlSessionChange;
}

}  // namespace

std::string EncodeControl(const ControlMessage& m) {
  Json j = {{"control", m.control}, {"event_type", m.eventType}};
  if (m.session) j["session"] = *m.session;
  return common::DumpJson(j);
}

Result<ControlMessage> DecodeControl(std::string_view line) {
  if (line.size() > kMaxWireLine) return kErrBadMessage;
  auto j = common::ParseJson(line);
  if (!j || !j->is_object()) return kErrBadMessage;
  ControlMessage m;
  // Held as an optional so that a missing control is told apart from the number 0.
  std::optional<uint32_t> control;
  common::ObjReader r(*j);
  r.Get("control", control);
  r.Get("event_type", m.eventType);
  r.Get("session", m.session);
  if (r.err() || !control || !knownControl(*control)) return kErrBadMessage;
  m.control = *control;
  // A session with another control is refused, but a session change without a session passes, so
  // callers must test the field.
  if (m.session && m.control != kControlSessionChange) return kErrBadMessage;
  return m;
}

std::string EncodeReply(const ControlReply& r) {
  Json j = {{"ok", r.ok}};
  if (!r.ok) j["error"] = r.error;
  return common::DumpJson(j);
}

Result<ControlReply> DecodeReply(std::string_view line) {
  static const Error bad = Error::New("réponse de contrôle invalide");
  if (line.size() > kMaxWireLine) return bad;
  auto j = common::ParseJson(line);
  if (!j || !j->is_object()) return bad;
  ControlReply rep;
  std::optional<bool> ok;
  common::ObjReader r(*j);
  r.Get("ok", ok);
  r.Get("error", rep.error);
  if (r.err() || !ok) return bad;
  rep.ok = *ok;
  return rep;
}

}  // namespace velmora::platform::scm
