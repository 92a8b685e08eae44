// The console's command arguments. The console is a remote peer: every value is checked for
// its JSON type and range before use, and texts shown to the child are cut on character
// boundaries (the JSON reader has already refused invalid UTF-8, so cutting before a lead
// byte keeps them valid).
#include <cmath>
#include <optional>
#include <string>
#include <string_view>

#include "internal/common/rfc3339.h"
#include "internal/link/link.h"

namespace velmora::link {

using common::Error;
using common::Json;
using common::Result;

// The four parsers below return this same error for a wrong name and for a bad argument, so a
// caller cannot tell from it what failed.
const Error kErrInvalidCommand = Error::New("commande invalide");

namespace {

constexpr size_t kAnnounceChars = 120;
constexpr size_t kCounterChars = 300;
constexpr size_t kRequestIdMax = 64;

// Null stands for a missing key and for args that is not an object. The pointer leads into args
// and is good only while args lives unchanged.
const Json* member(const Json& args, const char* key) {
  if (!args.is_object()) return nullptr;
  auto it = args.find(key);
  return it == args.end() ? nullptr : &*it;
}

// A JSON number (integer or not) within [lo, hi]; anything else is absent.
std::optional<double> number(const Json& args, const char* key, double lo, double hi) {
  const Json* v = member(args, key);
  if (!v || !v->is_number()) return std::nullopt;
  const double d = v->get<double>();
  // The range is tested before the fraction is dropped: with a limit of 1440, 1440.5 is refused,
  // not cut to fit, and 0.5 fails a minimum of 1. NaN would pass both comparisons, hence isfinite.
  if (!std::isfinite(d) || d < lo || d > hi) return std::nullopt;
  return d;
}

std::optional<std::string> text(const Json& args, const char* key) {
  const Json* v = member(args, key);
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

std::optional<bool> flag(const Json& args, const char* key) {
  const Json* v = member(args, key);
  if (!v || !v->is_boolean()) return std::nullopt;
  return v->get<bool>();
}

// Truncates towards zero, so 30.9 gives 30. Callers pass only values already bounded by number(),
// which keeps the cast within int64_t.
int64_t whole(double d) { return static_cast<int64_t>(std::trunc(d)); }

bool isSpace(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && isSpace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && isSpace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// The first n code points.
std::string cutChars(std::string_view s, size_t n) {
  size_t count = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) continue;
    // Tested on a lead byte only, so the last character kept is whole: 150 "é" cut to 120 give 240
    // bytes.
    if (count == n) return std::string(s.substr(0, i));
    ++count;
  }
  return std::string(s);
}

}  // namespace

Result<AddMinutesArgs> Command::AddMinutes() const {
  if (name != "add_minutes") return kErrInvalidCommand;
  auto m = number(args, "minutes", 1, 1440);
  if (!m) return kErrInvalidCommand;
  AddMinutesArgs out;
  out.minutes = whole(*m);
  // Optional texts never refuse the command: a missing date and one of another JSON type both read
  // as empty.
  out.date = text(args, "date").value_or("");
  out.ref = text(args, "ref").value_or("");
  return out;
}

Result<SharedArgs> Command::SyncShared() const {
  if (name != "sync") return kErrInvalidCommand;
  auto used = number(args, "used_elsewhere_min", 0, 1440);
  if (!used) return kErrInvalidCommand;
  SharedArgs out;
  out.usedElsewhere = whole(*used);
  out.date = text(args, "date").value_or("");
  out.jokerUsed = flag(args, "joker_used_today").value_or(false);
  // An absent, mistyped or out-of-range bank leaves out.bank unset and is not clamped; the rest of
  // the command still counts.
  if (auto b = number(args, "bank_min", 0, 100000)) out.bank = whole(*b);
  return out;
}

Result<AnnounceArgs> Command::Announce() const {
  if (name != "announce") return kErrInvalidCommand;
  AnnounceArgs out;
  // Trimming comes first so that leading blanks do not use up the 120 characters, and a message of
  // blanks alone ends up empty and is refused. trim returns a view into a temporary, which lives
  // until cutChars has made its own copy.
  out.message = cutChars(trim(text(args, "message").value_or("")), kAnnounceChars);
  if (out.message.empty()) return kErrInvalidCommand;
  auto at = text(args, "pause_at");
  if (!at) return kErrInvalidCommand;
  auto t = common::ParseRFC3339(*at);
  if (!t) return kErrInvalidCommand;
  out.pauseAt = *t;
  if (auto m = number(args, "minutes", 0, 1440)) out.minutes = whole(*m);
  return out;
}

Result<DealCounterArgs> Command::DealCounter() const {
  if (name != "deal_counter") return kErrInvalidCommand;
  auto id = text(args, "request_id");
  // The limit counts bytes. A longer id is refused, not cut, since a shortened one would be a
  // different id.
  if (!id || id->empty() || id->size() > kRequestIdMax) return kErrInvalidCommand;
  auto m = number(args, "minutes", 1, 480);
  if (!m) return kErrInvalidCommand;
  DealCounterArgs out;
  out.requestId = std::move(*id);
  out.minutes = whole(*m);
  // Unlike the announced message, these two texts are not trimmed and may be empty.
  out.offer = cutChars(text(args, "offer").value_or(""), kCounterChars);
  out.message = cutChars(text(args, "message").value_or(""), kCounterChars);
  return out;
}

}  // namespace velmora::link
