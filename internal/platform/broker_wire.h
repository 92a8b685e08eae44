#pragma once
// The wire format between the model's broker and its clients, one exchange per request:
//   frame   = 4-byte big-endian length, then that many bytes of JSON (at most kMaxFrame);
//   request = {"v":1,"op":"reg.get","args":{...}}
//   reply   = {"v":1,"ok":true,"result":...} or {"v":1,"ok":false,"error":"text","code":"name"}
// "code" names a fixed error of the model (kErrAccessDenied, kErrRegNotFound, ...) so that the
// client hands back the same error value, recognisable with Error::Is, as a direct call would.
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/common/json.h"
#include "internal/common/result.h"

namespace velmora::platform::broker {

inline constexpr int kWireVersion = 1;
inline constexpr uint32_t kMaxFrame = 1u << 20;
inline constexpr size_t kMaxOpLen = 32;

struct Request {
  std::string op;
  common::Json args = common::Json::object();
};

// Checks everything a hostile client could send: a JSON object, version 1, an op of 1 to 32
// characters among [a-z0-9.], args an object (absent: empty).
common::Result<Request> DecodeRequest(std::string_view body);
std::string EncodeRequest(std::string_view op, const common::Json& args);

std::string EncodeReply(const common::Result<common::Json>& r);
common::Result<common::Json> DecodeReply(std::string_view body);

// Frames on a blocking stream socket. ReadFrame's error for a peer that closed between two
// frames is kErrClosed.
extern const common::Error kErrClosed;
common::Error WriteFrame(int fd, std::string_view body);
common::Result<std::string> ReadFrame(int fd);

// Argument readers for the handlers: a missing or mistyped member is a French error.
common::Result<std::string> ArgText(const common::Json& args, std::string_view key);
common::Result<uint64_t> ArgUint(const common::Json& args, std::string_view key, uint64_t max);
common::Result<bool> ArgBool(const common::Json& args, std::string_view key);

}  // namespace velmora::platform::broker
