/*
 * Turns requests and replies into JSON and moves them over a socket as length-prefixed frames. One
 * side encodes and calls WriteFrame, the other calls ReadFrame and decodes. A decoder checks size
 * and nesting first, then JSON syntax, then the members. EncodeReply and DecodeReply share one
 * table of fixed errors, so an error keeps its identity only if both ends know its name.
 */
#include "internal/platform/broker_wire.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

#include "internal/platform/accounts.h"
#include "internal/platform/desktop.h"
#include "internal/platform/process.h"
#include "internal/platform/registry.h"
#include "internal/platform/scm.h"
#include "internal/platform/wts.h"

namespace velmora::platform::broker {

using common::Error;
using common::Json;
using common::Result;

// The header's extern declaration gives this const external linkage; without it a namespace-scope
// const would be private to this unit.
const Error kErrClosed = Error::New("courtier du modèle : connexion fermée");

namespace {

const Error kErrBadRequest = Error::New("courtier du modèle : requête invalide");

// The fixed errors that cross the wire by name. A new facility adds its own here.
const std::vector<std::pair<std::string_view, const Error*>>& fixedErrors() {
  // The table holds addresses, not copies, so it can be built even before the errors defined in
  // other units are initialised. EncodeReply stops at the first match, so the order counts if an
  // error matches two entries.
  static const std::vector<std::pair<std::string_view, const Error*>> table = {
      {"access_denied", &kErrAccessDenied},
      {"account_not_found", &kErrAccountNotFound},
      {"account_exists", &kErrAccountExists},
      {"reg_not_found", &kErrRegNotFound},
      {"reg_has_subkeys", &kErrRegHasSubkeys},
      {"reg_wrong_type", &kErrRegWrongType},
      {"no_token", &kErrNoToken},
      {"session_not_found", &kErrSessionNotFound},
      {"privilege_not_held", &kErrPrivilegeNotHeld},
      {"process_gone", &kErrProcessGone},
      {"svc_does_not_exist", &scm::kErrServiceDoesNotExist},
      {"svc_exists", &scm::kErrServiceExists},
      {"svc_already_running", &scm::kErrServiceAlreadyRunning},
      {"svc_not_active", &scm::kErrServiceNotActive},
      {"svc_marked_for_delete", &scm::kErrServiceMarkedForDelete},
      {"svc_disabled", &scm::kErrServiceDisabled},
      {"svc_cannot_accept_ctrl", &scm::kErrServiceCannotAcceptCtrl},
      {"svc_invalid_control", &scm::kErrInvalidServiceControl},
      {"svc_request_timeout", &scm::kErrServiceRequestTimeout},
      {"svc_invalid_name", &scm::kErrInvalidServiceName},
      {"svc_not_started_by_manager", &scm::kErrNotStartedByManager},
      {"already_exists", &kErrAlreadyExists},
      {"no_icon", &kErrNoIcon},
  };
  return table;
}

// nlohmann/json frees nested values recursively: a hostile frame of a million brackets would
// exhaust the stack, so nesting is bounded before parsing.
bool shallow(std::string_view text, int maxDepth) {
  // Brackets inside a string do not count, and a backslash hides the character after it, so an
  // escaped quote does not end the string. Only depth is judged here; mismatched brackets are left
  // to the parser.
  int depth = 0;
  bool inString = false, escaped = false;
  for (char c : text) {
    if (inString) {
      if (escaped)
        escaped = false;
      else if (c == '\\')
        escaped = true;
      else if (c == '"')
        inString = false;
      continue;
    }
    if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      if (++depth > maxDepth) return false;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return true;
}

Result<Json> parseBounded(std::string_view body) {
  // The outer object is level 1 and args level 2, which leaves six levels for nesting inside args.
  if (body.size() > kMaxFrame || !shallow(body, 8)) return kErrBadRequest;
  auto j = common::ParseJson(body);
  if (!j || !j->is_object()) return kErrBadRequest;
  return j;
}

Error sysErr(const char* what) {
  return Error::New(std::string("courtier du modèle : ") + what + " : " + std::strerror(errno));
}

}  // namespace

Result<Request> DecodeRequest(std::string_view body) {
  auto j = parseBounded(body);
  if (!j) return j.error();
  auto v = j->find("v");
  // Both "1" and 1.0 are refused: the first is a string, the second a floating-point number.
  if (v == j->end() || !v->is_number_integer() || v->get<int64_t>() != kWireVersion)
    return Error::New("courtier du modèle : version du protocole non prise en charge");
  auto op = j->find("op");
  if (op == j->end() || !op->is_string()) return kErrBadRequest;
  // This refers into j, so the op is copied into r before j goes away.
  const auto& name = op->get_ref<const std::string&>();
  if (name.empty() || name.size() > kMaxOpLen ||
      name.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789.") != std::string::npos)
    return kErrBadRequest;
  Request r;
  r.op = name;
  if (auto a = j->find("args"); a != j->end()) {
    if (!a->is_object()) return kErrBadRequest;
    r.args = std::move(*a);
  }
  return r;
}

std::string EncodeRequest(std::string_view op, const Json& args) {
  Json j = {{"v", kWireVersion}, {"op", std::string(op)}, {"args", args}};
  return common::DumpJson(j);
}

std::string EncodeReply(const Result<Json>& r) {
  Json j = {{"v", kWireVersion}};
  if (r) {
    j["ok"] = true;
    j["result"] = *r;
  } else {
    j["ok"] = false;
    j["error"] = r.error().Text();
    // Is also matches a wrapped error, so a wrap of kErrAccessDenied is sent as access_denied with
    // its full text. An error that matches no entry goes without a code.
    for (const auto& [code, err] : fixedErrors())
      if (r.error().Is(*err)) {
        j["code"] = std::string(code);
        break;
      }
  }
  return common::DumpJson(j);
}

Result<Json> DecodeReply(std::string_view body) {
  static const Error bad = Error::New("courtier du modèle : réponse invalide");
  if (body.size() > kMaxFrame || !shallow(body, 16)) return bad;
  auto j = common::ParseJson(body);
  if (!j || !j->is_object()) return bad;
  auto v = j->find("v");
  auto ok = j->find("ok");
  if (v == j->end() || !v->is_number_integer() || v->get<int64_t>() != kWireVersion) return bad;
  if (ok == j->end() || !ok->is_boolean()) return bad;
  if (ok->get<bool>()) {
    auto res = j->find("result");
    // A success without a result member is accepted and yields a JSON null.
    return res == j->end() ? Json() : std::move(*res);
  }
  auto text = j->find("error");
  if (text == j->end() || !text->is_string() || text->get_ref<const std::string&>().empty()) return bad;
  const std::string& t = text->get_ref<const std::string&>();
  if (auto code = j->find("code"); code != j->end() && code->is_string()) {
    for (const auto& [name, err] : fixedErrors()) {
      // A name missing from this table matches nothing, and the reply ends as a plain error with
      // the text only.
      if (code->get_ref<const std::string&>() != name) continue;
      // The same value as a direct call: the fixed error itself, or its wrap.
      if (t == err->Text()) return *err;
      // For "registre : Accès refusé." with access_denied, the tail is " : Accès refusé." and the
      // wrap gets "registre". A text that does not end in the tail, or has nothing before it,
      // keeps its whole wording through WrapText.
      std::string tail = " : " + err->Text();
      if (t.size() > tail.size() && t.compare(t.size() - tail.size(), tail.size(), tail) == 0)
        return Error::Wrap(std::string_view(t).substr(0, t.size() - tail.size()), *err);
      return Error::WrapText(t, *err);
    }
  }
  return Error::New(t);
}

Error WriteFrame(int fd, std::string_view body) {
  if (body.size() > kMaxFrame) return Error::New("courtier du modèle : message trop long");
  std::string buf(4, '\0');
  uint32_t n = uint32_t(body.size());
  // Most significant byte first: a body of 300 bytes gives 0, 0, 1, 44.
  for (int i = 0; i < 4; ++i) buf[size_t(i)] = char((n >> (24 - 8 * i)) & 0xff);
  buf.append(body);
  size_t off = 0;
  while (off < buf.size()) {
    // send may take only part of the buffer, hence the loop. MSG_NOSIGNAL turns a closed peer into
    // an EPIPE error instead of a SIGPIPE that would end the process.
    ssize_t w = ::send(fd, buf.data() + off, buf.size() - off, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return sysErr("écriture");
    off += size_t(w);
  }
  return {};
}

namespace {
// 0: complete, 1: clean end before any byte, -1: error (errno set) or truncated.
int readAll(int fd, char* p, size_t n, bool first) {
  size_t off = 0;
  while (off < n) {
    ssize_t r = ::recv(fd, p + off, n - off, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r == 0) {
      if (first && off == 0) return 1;
      // recv leaves errno alone when it returns 0, yet ReadFrame builds its message from errno, so
      // a value is set here.
      errno = ECONNRESET;
      return -1;
    }
    if (r < 0) return -1;
    off += size_t(r);
  }
  return 0;
}
}  // namespace

Result<std::string> ReadFrame(int fd) {
  unsigned char hdr[4];
  int rc = readAll(fd, reinterpret_cast<char*>(hdr), 4, true);
  if (rc == 1) return kErrClosed;
  if (rc < 0) return sysErr("lecture");
  // The bytes are widened before the shift, since a byte of 128 or more shifted by 24 would not
  // fit an int.
  uint32_t n = uint32_t(hdr[0]) << 24 | uint32_t(hdr[1]) << 16 | uint32_t(hdr[2]) << 8 | hdr[3];
  // Checked before the allocation, because four bytes can announce almost 4 GiB. The body stays
  // unread after this error, so the stream no longer stands at the start of a frame.
  if (n > kMaxFrame) return Error::New("courtier du modèle : message trop long");
  std::string body(n, '\0');
  // first is false here: a peer that closes between header and body is an error, not a normal end.
  // A length of 0 gives an empty body without reading.
  if (n && readAll(fd, body.data(), n, false) < 0) return sysErr("lecture");
  return body;
}

Result<std::string> ArgText(const Json& args, std::string_view key) {
  auto it = args.find(std::string(key));
  if (it == args.end() || !it->is_string()) return common::JsonTypeError(key);
  return it->get<std::string>();
}

Result<uint64_t> ArgUint(const Json& args, std::string_view key, uint64_t max) {
  auto it = args.find(std::string(key));
  // max is inclusive, and the check lets a caller narrow the result without loss. The parser
  // stores non-negative integers as unsigned, so -1 and 1.5 are both refused.
  if (it == args.end() || !it->is_number_unsigned() || it->get<uint64_t>() > max) return common::JsonTypeError(key);
  return it->get<uint64_t>();
}

Result<bool> ArgBool(const Json& args, std::string_view key) {
  auto it = args.find(std::string(key));
  if (it == args.end() || !it->is_boolean()) return common::JsonTypeError(key);
  return it->get<bool>();
}

}  // namespace velmora::platform::broker
