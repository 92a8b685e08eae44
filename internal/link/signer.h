#pragma once
// Signs console requests with the device key. Each signed request carries the device id, a
// timestamp that only grows for this signer, and an Ed25519 signature over
//   METHOD \n API-PATH \n TIMESTAMP \n hex(SHA-256(body))
// where API-PATH starts at the first "/api/v1/" of the URL's path (so a base URL with its own
// prefix does not take part) and the query never does.
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "internal/common/clock.h"
#include "internal/common/error.h"
#include "internal/common/result.h"
#include "internal/link/http_client.h"
#include "internal/store/kv.h"

namespace velmora::link {

inline constexpr const char* kHeaderDevice = "X-VL-Device";
inline constexpr const char* kHeaderTs = "X-VL-Ts";
inline constexpr const char* kHeaderSig = "X-VL-Sig";

// The four lines, joined by "\n" with none at the end.
std::string SigningString(std::string_view method, std::string_view path, std::string_view ts,
                          std::string_view body);

// The part of an escaped URL path that is signed: from the first "/api/v1/" on, or all of it.
std::string_view APIPath(std::string_view escapedPath);

class Signer {
 public:
  // key: the 64-byte private key (seed then public half). The clock must outlive the signer.
  Signer(std::string deviceID, std::string key, const common::WallClock& clock = common::SystemWall());
  ~Signer();
  Signer(const Signer&) = delete;
  Signer& operator=(const Signer&) = delete;

  // Sets the three headers on req (replacing earlier values), signing req's method, URL path and
  // the given body.
  common::Error Sign(Request& req, std::string_view body);
  // Standard base64 of the signature of the nonce's bytes.
  common::Result<std::string> SignChallenge(std::string_view nonce) const;

  const std::string& DeviceID() const { return deviceID_; }

  // Keeps the last timestamp handed out in kv under "link.ts" (shared by every signer of the
  // device): a console that requires growing timestamps must not refuse the PC after its clock
  // was set back across a restart. kv must outlive the signer.
  void KeepLastIn(store::KV* kv);

 private:
  int64_t nextTS();

  std::string deviceID_;
  std::string key_;
  const common::WallClock& now_;
  std::mutex mu_;
  int64_t last_ = 0;
  store::KV* kv_ = nullptr;
};

inline constexpr std::string_view kLastTsKey = "link.ts";

// Held by whoever signs and sends a request, so that one process never has two signed requests
// in flight: two uploads overtaking each other would reach the console with a smaller
// timestamp after a larger one.
std::mutex& SignedCallMutex();

}  // namespace velmora::link
