/*
 * Enrolls the device: makes a key pair, posts the code and public key to the console, and turns
 * the answer into an Enrollment. Enroll sorts the outcome by HTTP status and passes only a 200
 * body on to ParseEnrollResponse, which checks the console's key, the policy's signature, the
 * device id and the secret in that order. The private key travels along this path by value, and
 * whichever function holds it at a failure wipes it before returning.
 */
#include "internal/link/enroll.h"

#include <cctype>

#include "internal/common/codec.h"
#include "internal/common/crypto.h"
#include "internal/common/json.h"
#include "internal/link/http_client.h"

namespace velmora::link {

using common::Error;
using common::Result;

const Error kErrCodeRefused = Error::New("code d'inscription invalide ou expiré");
const Error kErrTooManyAttempts = Error::New("trop d'essais d'inscription, réessayez plus tard");
const Error kErrBadServerKey = Error::New("inscription : clé du serveur invalide");
const Error kErrBadSecret = Error::New("inscription : secret de déblocage invalide");

namespace {

struct enrollResponse {
  std::string deviceID;
  std::string serverPublicKey;
  policy::Envelope policy;
  std::string totpSecret;
};

// The reads are chained and checked once, through the reader's error at the end.
Error Decode(const common::Json& j, enrollResponse& r) {
  common::ObjReader o(j);
  o.Get("device_id", r.deviceID).Get("server_public_key", r.serverPublicKey);
  o.Get("policy", r.policy).Get("totp_secret", r.totpSecret);
  return o.err();
}

}  // namespace

std::string EnrollRequestBody(std::string_view code, std::string_view publicKey, std::string_view deviceName,
                              std::string_view osVersion, std::string_view agentVersion,
                              const std::vector<Account>& accounts) {
  // Members come out in the order they are set here, which the tests compare as text.
  common::OJson j;
  j["code"] = code;
  j["public_key"] = common::Base64Encode(publicKey);
  j["device_name"] = deviceName;
  if (!osVersion.empty()) j["os_version"] = osVersion;
  if (!agentVersion.empty()) j["agent_version"] = agentVersion;
  // Set before the loop so that an empty list is still sent as [] and not left out.
  j["accounts"] = common::OJson::array();
  for (const auto& a : accounts) {
    common::OJson acc;
    acc["sid"] = a.sid;
    if (!a.displayName.empty()) acc["display_name"] = a.displayName;
    acc["is_admin"] = a.isAdmin;
    j["accounts"].push_back(std::move(acc));
  }
  return common::DumpJson(j);
}

// privateKey is this function's own copy: each early return wipes it, and a new one must do the
// same.
Result<Enrollment> ParseEnrollResponse(std::string_view body, std::string privateKey) {
  enrollResponse r;
  if (auto err = common::DecodeJson(body, r)) {
    common::Wipe(privateKey);
    return Error::Wrap("inscription : réponse illisible", err);
  }
  auto serverKey = common::Base64Decode(r.serverPublicKey);
  // The key's length is checked here, before Verify is given the key.
  if (!serverKey || serverKey->size() != common::kEd25519PublicSize || r.deviceID.empty()) {
    common::Wipe(privateKey);
    return kErrBadServerKey;
  }
  auto pol = policy::Verify(r.policy.kid, r.policy.payload, r.policy.sig, *serverKey);
  if (!pol) {
    common::Wipe(privateKey);
    return Error::Wrap("inscription", pol.error());
  }
  // A good signature only shows that the console issued the policy; this ties it to the device id
  // in the same answer.
  if (pol->deviceId != r.deviceID) {
    common::Wipe(privateKey);
    return policy::kErrOtherDevice;
  }
  // Base32 is accepted in either case. The cast to unsigned char matters because toupper is
  // undefined for negative values.
  for (auto& c : r.totpSecret) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto secret = common::Base32Decode(r.totpSecret);
  // The text form goes as soon as it is decoded, before the result is tested, so both outcomes
  // pass here.
  common::Wipe(r.totpSecret);
  if (!secret) {
    common::Wipe(privateKey);
    return kErrBadSecret;
  }
  return Enrollment{std::move(r.policy), Identity{std::move(r.deviceID), std::move(privateKey),
                                                  std::move(*serverKey), std::move(*secret)}};
}

Result<Enrollment> Enroll(std::string_view baseURL, std::string_view code, std::string_view deviceName,
                          std::string_view osVersion, std::string_view agentVersion,
                          const std::vector<Account>& accounts, const EnrollOptions& opts) {
  // A new pair on every attempt: a key sent with a refused or lost request is never reused.
  auto kp = common::Ed25519Generate();
  if (!kp) return Error::Wrap("inscription", kp.error());
  // The identity's key is the seed followed by the public key. The seed's own copy is wiped next;
  // kp->publicKey is still needed for the request.
  std::string privateKey = kp->seed + kp->publicKey;
  common::Wipe(kp->seed);

  while (!baseURL.empty() && baseURL.back() == '/') baseURL.remove_suffix(1);
  Request req;
  req.method = "POST";
  // kEnrollPath starts with a slash, so the base's trailing ones were removed: a base ending in
  // "/velmora/" gives "/velmora/api/v1/enroll".
  req.url = std::string(baseURL) + kEnrollPath;
  req.SetHeader("Content-Type", "application/json");
  req.body = EnrollRequestBody(code, kp->publicKey, deviceName, osVersion, agentVersion, accounts);

  ClientOptions co;
  co.timeout = opts.timeout;
  co.maxBody = kMaxEnrollBody;
  co.readBodyFor = {200};  // error answers count by their status alone
  auto resp = Do(req, co, opts.stop);
  common::Wipe(req.body);  // holds the code
  if (!resp) {
    common::Wipe(privateKey);
    return Error::Wrap("inscription", resp.error());
  }
  switch (resp->status) {
    case 200:
      break;
    case 410:
    case 422:
      common::Wipe(privateKey);
      return kErrCodeRefused;
    case 429:
      common::Wipe(privateKey);
      return kErrTooManyAttempts;
    default:
      common::Wipe(privateKey);
      return Error::New("inscription : réponse " + std::to_string(resp->status) + " du serveur");
  }
  // Looked at only once the status is known to be 200, so a refusal keeps its own error.
  if (resp->bodyError) {
    common::Wipe(privateKey);
    return resp->bodyError;
  }
  // From here on ParseEnrollResponse owns the key and wipes it if a check fails.
  return ParseEnrollResponse(resp->body, std::move(privateKey));
}

}  // namespace velmora::link
