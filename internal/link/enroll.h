#pragma once
// Enrollment: the device proves nothing yet, so the call is unsigned; it sends the one-time
// code with a fresh public key and gets back its id, the console's key, a first signed policy
// and the parent-code secret.
#include <chrono>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "internal/common/result.h"
#include "internal/link/identity.h"
#include "internal/policy/verify.h"

namespace velmora::link {

// Answers 410 and 422: the code will never work. Compared by identity.
extern const common::Error kErrCodeRefused;  // "code d'inscription invalide ou expiré"
// Answer 429: the console asks the device to slow down. Compared by identity.
extern const common::Error kErrTooManyAttempts;  // "trop d'essais d'inscription, réessayez plus tard"
extern const common::Error kErrBadServerKey;     // "inscription : clé du serveur invalide"
extern const common::Error kErrBadSecret;        // "inscription : secret de déblocage invalide"

inline constexpr const char* kEnrollPath = "/api/v1/enroll";
inline constexpr size_t kMaxEnrollBody = 8'388'608;

// One local account as sent at enrollment.
struct Account {
  std::string sid;
  std::string displayName;  // the account name; left out of the request when empty
  bool isAdmin = false;
};

struct Enrollment {
  policy::Envelope envelope;  // the first policy, as received
  Identity identity;
};

struct EnrollOptions {
  std::chrono::milliseconds timeout{30'000};
  std::stop_token stop;
};

// The request body: "code", "public_key", "device_name", "os_version" and "agent_version"
// (these two left out when empty) and "accounts" (always a list).
std::string EnrollRequestBody(std::string_view code, std::string_view publicKey, std::string_view deviceName,
                              std::string_view osVersion, std::string_view agentVersion,
                              const std::vector<Account>& accounts);

// Checks a 200 answer's body against the new key pair's seed; the policy must verify with the
// console key it names and be issued for the device id it gives.
common::Result<Enrollment> ParseEnrollResponse(std::string_view body, std::string privateKey);

common::Result<Enrollment> Enroll(std::string_view baseURL, std::string_view code,
                                  std::string_view deviceName, std::string_view osVersion,
                                  std::string_view agentVersion, const std::vector<Account>& accounts,
                                  const EnrollOptions& opts = {});

}  // namespace velmora::link
