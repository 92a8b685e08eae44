#pragma once
// The messages of the local pipe: one JSON object per line, "type" first, keys in a fixed
// order. Keys that may be omitted are left out when empty (text ""), 0 or false; "on" and
// "idle_sec" are optional values, so an explicit false or 0 is still written.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "internal/common/error.h"
#include "internal/common/json.h"
#include "internal/common/result.h"

namespace velmora::ipc {

// Longest line (bytes before the LF) either side accepts.
inline constexpr size_t kMaxLine = 65535;

// Client to service.
struct Request {
  std::string type;
  std::string id;
  std::string kind;
  int64_t minutes = 0;
  std::string domain;
  std::string message;
  std::string code;
  std::optional<bool> on;
  std::string app;
  std::optional<int64_t> idleSec;  // "idle_sec"
  std::string missionId;           // "mission_id"
  std::string offer;
  std::string requestId;  // "request_id"
  std::string engine;
  std::string query;
  std::string browser;
  std::string version;
  // Process id of the caller, filled by the server from the connection; never serialised.
  uint32_t PID = 0;
};

// Service to client: the reply to a request ("result", or "pong" for a "ping").
struct Result {
  std::string type;
  std::string id;
  bool ok = false;
  std::string error;
  int64_t minutes = 0;
  common::Json data;  // written only when it is a non-empty value
};

struct Mission {
  std::string id;
  std::string title;
  int64_t minutes = 0;
  std::string recurrence;
  bool sent = false;
};

// The child's current state. Times are RFC 3339 texts (UTC with Z when the service writes
// them); an empty text is omitted.
struct Status {
  std::string type = "status";
  std::string childId;  // "child_id"
  std::string child;
  bool allowed = false;
  std::string reason;
  int64_t remainingMin = 0;  // negative: no limit
  int64_t usedMin = 0;
  int64_t bankMin = 0;
  bool joker = false;
  int64_t jokerMin = 0;
  int64_t warn = 0;
  bool homework = false;
  std::string nextChange;  // "next_change"
  std::string now;
  std::string bedtime;
  std::string grayFrom;  // "gray_from"
  std::string grayTo;    // "gray_to"
  int64_t eyeEveryMin = 0;
  int64_t eyeMin = 0;
  bool trustMode = false;
  std::vector<Mission> missions;
};

struct DealCounter {
  std::string type = "deal_counter";
  std::string requestId;
  int64_t minutes = 0;
  std::string offer;
  std::string message;
};

struct Announce {
  std::string type = "announce";
  std::string message;
  int64_t minutes = 0;
  std::string pauseAt;  // "pause_at", RFC 3339
};

struct Blocked {
  std::string type = "blocked";
  std::string domain;
  std::string category;
  std::string reason;
};

struct Help {
  std::string type = "help";
  std::string category;
};

struct Lock {
  std::string type = "lock";
};

struct ExtRules {
  std::string type = "ext_rules";
};

// Anything the service writes on a connection.
using Message = std::variant<Result, Status, DealCounter, Announce, Blocked, Help, Lock, ExtRules>;

// JSON text of one message, without the LF.
std::string Encode(const Request& r);
std::string Encode(const Result& r);
std::string Encode(const Mission& m);
std::string Encode(const Status& s);
std::string Encode(const DealCounter& d);
std::string Encode(const Announce& a);
std::string Encode(const Blocked& b);
std::string Encode(const Help& h);
std::string Encode(const Lock& l);
std::string Encode(const ExtRules& e);
std::string Encode(const Message& m);

// Readers (unknown keys ignored, a wrong type is an error). Found by ADL from common::ObjReader.
common::Error Decode(const common::Json& j, Request& r);
common::Error Decode(const common::Json& j, Result& r);
common::Error Decode(const common::Json& j, Mission& m);
common::Error Decode(const common::Json& j, Status& s);
common::Error Decode(const common::Json& j, DealCounter& d);
common::Error Decode(const common::Json& j, Announce& a);
common::Error Decode(const common::Json& j, Blocked& b);
common::Error Decode(const common::Json& j, Help& h);

// One line (without its LF) as a message of the given kind; a line that is not a JSON object
// is an error.
template <class T>
common::Result<T> Parse(std::string_view line) {
  T out{};
  if (auto err = common::DecodeJson(line, out)) return err;
  return out;
}

}  // namespace velmora::ipc
