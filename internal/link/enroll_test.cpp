/*
 * Tests enrollment against a live test console, and the request and response code on its own. The
 * fixture supplies the console, its base URL, fresh codes and the lines it printed; tests enroll
 * through link::Enroll and then ask the console what it recorded. The response checks need no
 * server: a test signer issues policies that are placed in hand-made answers. The last test uses
 * an enrolled identity to sign requests and watches which ones the console accepts.
 */
#include "internal/link/enroll.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "internal/common/codec.h"
#include "internal/common/crypto.h"
#include "internal/common/json.h"
#include "internal/link/signer.h"
#include "internal/link/testconsole.h"
#include "internal/policy/test_signer.h"

using namespace velmora;
using link::testing::ConsoleFixture;

class Enroll : public ConsoleFixture {};

// The base has both a path prefix and a trailing slash, so this also covers how the URL is joined.
// The second account has no display name, which leaves that member out of the request and must
// come back empty.
TEST_F(Enroll, AcceptedWithPrefixedBaseURL) {
  std::vector<link::Account> accounts = {{"S-1-5-21-1-2-3-1001", "Papa", true},
                                         {"S-1-5-21-1-2-3-1002", "", false}};
  auto r = link::Enroll(base + "/velmora/", code(), "PC-SALON", "Windows 10.0.19045", "0.6.9", accounts);
  ASSERT_TRUE(r) << r.error().Text();
  const auto& id = r->identity;
  EXPECT_EQ(id.serverKey, console->ServerPublicKey());
  // Decoded bytes, not the base32 text, which would take 32 characters for the same 20 bytes.
  EXPECT_EQ(id.totpSecret.size(), 20u);
  auto dev = console->Device(id.deviceID);
  ASSERT_TRUE(dev) << dev.error().Text();
  // Compares the key the console stored with the one derived from the identity kept on the device,
  // so both ends hold the same pair.
  EXPECT_EQ(dev->publicKey, id.PublicKey());
  EXPECT_EQ(dev->deviceName, "PC-SALON");
  EXPECT_EQ(dev->osVersion, "Windows 10.0.19045");
  ASSERT_EQ(dev->accounts.size(), 2u);
  EXPECT_EQ(dev->accounts[0].sid, "S-1-5-21-1-2-3-1001");
  EXPECT_TRUE(dev->accounts[0].isAdmin);
  EXPECT_EQ(dev->accounts[1].displayName, "");
  // Enroll has already verified the policy; doing it again from the returned envelope shows that
  // it came through intact and can be checked later with the stored server key.
  auto pol = policy::Verify(r->envelope.kid, r->envelope.payload, r->envelope.sig, id.serverKey);
  ASSERT_TRUE(pol);
  EXPECT_EQ(pol->deviceId, id.deviceID);
}

TEST_F(Enroll, EveryAttemptUsesAFreshKey) {
  std::string first = code();
  auto a = link::Enroll(base, first, "pc", "", "", {});
  auto b = link::Enroll(base, code(), "pc", "", "", {});
  ASSERT_TRUE(a && b);
  // Each call makes its own pair, so two successful enrollments with the same device name must
  // still differ in their private keys.
  EXPECT_NE(a->identity.key, b->identity.key);
  for (const auto& l : printed) EXPECT_EQ(l.find(first), std::string::npos) << l;  // codes stay secret
}

// Walks through the failures in order of cause: a code already spent, one never issued, statuses
// forced on the console, then no server at all. Only the first two may count as kErrCodeRefused,
// since the others say nothing about the code.
TEST_F(Enroll, RefusalsAndFailures) {
  std::string used = code();
  ASSERT_TRUE(link::Enroll(base, used, "pc", "", "", {}));

  auto again = link::Enroll(base, used, "pc", "", "", {});  // 410
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().Is(link::kErrCodeRefused));
  auto unknown = link::Enroll(base, "NOPE-NOPE", "pc", "", "", {});  // 422
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(unknown.error().Is(link::kErrCodeRefused));
  EXPECT_EQ(unknown.error().Text(), "code d'inscription invalide ou expiré");

  // One code is used for both forced failures and then for a real enrollment, which works only if
  // neither failure spent it.
  std::string kept = code();
  ASSERT_FALSE(console->ForceEnrollStatus(429));
  auto slow = link::Enroll(base, kept, "pc", "", "", {});
  ASSERT_FALSE(slow);
  EXPECT_TRUE(slow.error().Is(link::kErrTooManyAttempts));
  // 503 has no case of its own in Enroll, so it takes the default branch and the status number
  // appears in the text.
  ASSERT_FALSE(console->ForceEnrollStatus(503));
  auto down = link::Enroll(base, kept, "pc", "", "", {});
  ASSERT_FALSE(down);
  EXPECT_EQ(down.error().Text(), "inscription : réponse 503 du serveur");
  EXPECT_FALSE(down.error().Is(link::kErrCodeRefused));
  // Zero lifts the forced status, and the console handles the next enrollment normally.
  ASSERT_FALSE(console->ForceEnrollStatus(0));
  EXPECT_TRUE(link::Enroll(base, kept, "pc", "", "", {}));  // the code survived both failures

  server.reset();  // nothing listens any more
  auto gone = link::Enroll(base, code(), "pc", "", "", {});
  ASSERT_FALSE(gone);
  // Only the prefix is compared, because the rest of the text comes from the transport error that
  // Enroll wraps.
  EXPECT_EQ(gone.error().Text().rfind("inscription : ", 0), 0u) << gone.error().Text();
  EXPECT_FALSE(gone.error().Is(link::kErrCodeRefused));
}

TEST(EnrollRequest, MembersAndOmissions) {
  auto body = link::EnrollRequestBody("C-1", std::string(32, '\0'), "pc", "", "", {});
  // The whole text is compared, which fixes the order of the members, the omission of both empty
  // versions and the empty accounts list. The 32 key bytes make 44 base64 characters.
  EXPECT_EQ(
      body,
      R"({"code":"C-1","public_key":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=","device_name":"pc","accounts":[]})");
  auto full = link::EnrollRequestBody("C", "k", "pc", "Windows 10.0.19045", "0.6.9", {{"S-1", "", false}});
  EXPECT_NE(full.find(R"("os_version":"Windows 10.0.19045","agent_version":"0.6.9")"), std::string::npos);
  // An account with no display name has no such member at all, while is_admin is written even when
  // false.
  EXPECT_NE(full.find(R"("accounts":[{"sid":"S-1","is_admin":false}])"), std::string::npos);
}

TEST(EnrollResponse, Checks) {
  policy::testing::Signer console;
  std::string serverKey = common::Base64Encode(console.pair.publicKey);
  // Builds an answer from separate parts, so that a case can pair a device id or server key with a
  // policy that does not match it.
  auto answer = [&](std::string dev, std::string key, const policy::Envelope& env, std::string totp) {
    common::Json j = {{"device_id", dev},
                      {"server_public_key", key},
                      {"policy", {{"kid", env.kid}, {"payload", env.payload}, {"sig", env.sig}}},
                      {"totp_secret", totp}};
    return j.dump();
  };
  auto good = console.SignVersion(3, "dev-9");
  {
    // The key is a 64-byte filler: parsing carries it into the identity without checking it
    // against anything in the answer.
    auto r =
        link::ParseEnrollResponse(answer("dev-9", serverKey, good, "mzxw6ytboi======"), std::string(64, 'k'));
    ASSERT_TRUE(r) << r.error().Text();  // lower-case base32 accepted
    EXPECT_EQ(r->identity.totpSecret, "foobar");
    EXPECT_EQ(r->envelope, good);
  }
  auto tampered = good;
  // Only the payload is replaced. It is well-formed and names the right device, so the signature
  // carried over from the good policy is what must give it away.
  tampered.payload = common::Base64Encode(std::string(R"({"schema":1,"version":99,"device_id":"dev-9"})"));
  // The cases follow the order of the checks in ParseEnrollResponse, each one passing those before
  // its own. An unset error or an empty text means that this part is not compared. The error for
  // another device has no "inscription" prefix because it is returned as it is, and the last
  // secret fails on its digit 0, which base32 does not use.
  struct Case {
    const char* name;
    std::string body;
    common::Error is;
    std::string text;
  } cases[] = {
      {"not JSON", "<html>", {}, "inscription : réponse illisible : JSON invalide"},
      {"policy of wrong type", R"({"policy":"x"})", {}, ""},
      {"server key of 31 bytes", answer("dev-9", common::Base64Encode(std::string(31, 'a')), good, ""),
       link::kErrBadServerKey, "inscription : clé du serveur invalide"},
      {"empty device id", answer("", serverKey, good, ""), link::kErrBadServerKey, ""},
      {"tampered policy", answer("dev-9", serverKey, tampered, ""), policy::kErrBadSignature,
       "inscription : politique : signature invalide"},
      {"policy for another device", answer("dev-8", serverKey, good, ""), policy::kErrOtherDevice,
       "politique : autre appareil"},
      {"secret not base32", answer("dev-9", serverKey, good, "mzxw6ytb0i======"), link::kErrBadSecret, ""},
  };
  for (const auto& c : cases) {
    auto r = link::ParseEnrollResponse(c.body, std::string(64, 'k'));
    ASSERT_FALSE(r) << c.name;
    if (c.is) {
      // Is also recognises an error inside a wrapped one, as with the bad signature, whose text
      // has gained a prefix.
      EXPECT_TRUE(r.error().Is(c.is)) << c.name << ": " << r.error().Text();
    }
    if (!c.text.empty()) {
      EXPECT_EQ(r.error().Text(), c.text) << c.name;
    }
    // With neither an error nor a text to compare, the failure must at least be reported as an
    // unreadable answer.
    if (c.text.empty() && !c.is) {
      EXPECT_EQ(r.error().Text().rfind("inscription : réponse illisible : ", 0), 0u) << r.error().Text();
    }
  }
}

class Signed : public ConsoleFixture {};

TEST_F(Signed, ConsoleChecksSignaturesAndTimestamps) {
  auto e = link::Enroll(base + "/velmora", code(), "pc", "", "", {});
  ASSERT_TRUE(e) << e.error().Text();
  link::Signer signer(e->identity.deviceID, e->identity.key);
  // Signs its own copy of the request unless told not to, so the caller's request is left as it
  // was. Without a response it records a failure and returns 0, which matches none of the expected
  // statuses.
  auto send = [&](link::Request req, bool sign = true) {
    if (sign) {
      EXPECT_FALSE(signer.Sign(req, req.body));
    }
    auto r = link::Do(req, {});
    EXPECT_TRUE(r) << (r ? "" : r.error().Text());
    return r ? r->status : 0;
  };
  EXPECT_EQ(send({"GET", base + "/velmora/api/v1/agent/time", {}, ""}), 200);
  EXPECT_EQ(send({"GET", base + "/velmora/api/v1/agent/policy?since=0", {}, ""}), 200);
  // The same path and signer as the call before; only since differs, and the console now answers
  // 204, which carries no body.
  EXPECT_EQ(send({"GET", base + "/velmora/api/v1/agent/policy?since=1", {}, ""}), 204);
  EXPECT_EQ(send({"POST", base + "/velmora/api/v1/agent/events", {}, R"({"items":[]})"}), 200);

  link::Request tampered{"POST", base + "/api/v1/agent/events", {}, R"({"items":[]})"};
  ASSERT_FALSE(signer.Sign(tampered, tampered.body));
  // Changed after signing, and still well-formed JSON, so the 401 comes from the signature and not
  // from parsing the body.
  tampered.body = R"({"items":[{}]})";
  EXPECT_EQ(send(tampered, false), 401);

  link::Request replay{"GET", base + "/api/v1/agent/status", {}, ""};
  // Signed once and sent twice with sign set to false. Signing inside send would put a new
  // timestamp on the second copy and hide the replay.
  ASSERT_FALSE(signer.Sign(replay, ""));
  EXPECT_EQ(send(replay, false), 200);
  EXPECT_EQ(send(replay, false), 401);  // same timestamp again

  // Never signed, so it carries none of the signature headers.
  link::Request stranger{"GET", base + "/api/v1/agent/status", {}, ""};
  EXPECT_EQ(send(stranger, false), 401);

  // The console's own lines name the refusals but never a signature.
  bool refusedSig = false;
  for (const auto& l : printed) {
    EXPECT_EQ(l.find(tampered.Header(link::kHeaderSig)), std::string::npos) << l;
    EXPECT_EQ(l.find(replay.Header(link::kHeaderSig)), std::string::npos) << l;
    // Collected over the lines because the refusal may be on any of them; the check after the loop
    // needs at least one.
    refusedSig |= l.find("refusée (401) : signature invalide") != std::string::npos;
  }
  EXPECT_TRUE(refusedSig);
}
