/*
 * Checks that an identity survives storage and that damaged forms are refused with the right
 * error. A freshly generated identity feeds the round trips, while hand-built JSON documents vary
 * one field at a time. Syntax errors and unusable content are kept apart, because callers can tell
 * them apart by the error.
 */
#include "internal/link/identity.h"

#include <gtest/gtest.h>

#include "internal/common/codec.h"
#include "internal/common/crypto.h"
#include "internal/common/json.h"

using namespace velmora;
using common::Base64Encode;

namespace {

// The key goes through PrivateKeyFromSeed, the same path ParseIdentity takes, so the two can be
// compared byte for byte.
link::Identity sample() {
  auto kp = common::Ed25519Generate();
  EXPECT_TRUE(kp);
  auto key = link::PrivateKeyFromSeed(kp->seed);
  EXPECT_TRUE(key);
  return link::Identity{"dev-1", *key, std::string(32, '\x07'), "secret\0bytes"};
}

}  // namespace

TEST(Identity, MarshalRoundTripRebuildsKeyFromSeed) {
  auto id = sample();
  auto text = id.Marshal();
  auto j = common::ParseJson(text);
  ASSERT_TRUE(j);
  EXPECT_EQ((*j)["seed"], Base64Encode(id.key.substr(0, 32)));
  EXPECT_FALSE(j->contains("key"));  // the public half is rebuilt, never stored
  auto back = link::ParseIdentity(text);
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ(back->deviceID, id.deviceID);
  EXPECT_EQ(back->key, id.key);
  EXPECT_EQ(back->serverKey, id.serverKey);
  EXPECT_EQ(back->totpSecret, id.totpSecret);
}

// An empty secret must not be mistaken for a missing or broken identity.
TEST(Identity, EmptySecretIsKept) {
  auto id = sample();
  id.totpSecret.clear();
  auto back = link::ParseIdentity(id.Marshal());
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->totpSecret.empty());
}

TEST(Identity, RefusedForms) {
  std::string seed = Base64Encode(std::string(32, 'a'));
  std::string server = Base64Encode(std::string(32, 'b'));
  // Takes the fields already encoded, so a case can pass text that is not base64 at all.
  auto doc = [&](std::string dev, std::string sd, std::string sk, std::string totp) {
    common::Json j;
    j["device_id"] = dev;
    j["seed"] = sd;
    j["server_key"] = sk;
    j["totp_secret"] = totp;
    return j.dump();
  };
  // Lengths 31 and 33 sit on either side of the required 32. 32 bytes encode to 44 characters
  // ending in one "=", so keeping 43 removes just the padding. "{}" leaves the fields empty and
  // fails on the length checks.
  struct Case {
    const char* name;
    std::string text;
  } cases[] = {
      {"seed of 31 bytes", doc("d", Base64Encode(std::string(31, 'a')), server, "")},
      {"seed of 33 bytes", doc("d", Base64Encode(std::string(33, 'a')), server, "")},
      {"server key of 31 bytes", doc("d", seed, Base64Encode(std::string(31, 'b')), "")},
      {"seed not base64", doc("d", "!!!!", server, "")},
      {"seed without padding", doc("d", Base64Encode(std::string(32, 'a')).substr(0, 43), server, "")},
      {"secret not base64", doc("d", seed, server, "abc")},
      {"empty device id", doc("", seed, server, "")},
      {"no members", "{}"},
  };
  for (const auto& c : cases) {
    auto r = link::ParseIdentity(c.text);
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(r.error().Is(link::kErrInvalidIdentity)) << c.name << ": " << r.error().Text();
  }
  // The same builder with sound fields must pass, which shows that the refusals above come from
  // the altered field.
  auto good = link::ParseIdentity(doc("d", seed, server, ""));
  EXPECT_TRUE(good);
}

TEST(Identity, SyntaxErrorIsNotInvalidIdentity) {
  // The last text is valid JSON but not an object, and it too must give an error other than
  // kErrInvalidIdentity.
  for (const char* text : {"", "{", "[1]x", "\"x\""}) {
    auto r = link::ParseIdentity(text);
    ASSERT_FALSE(r) << text;
    EXPECT_FALSE(r.error().Is(link::kErrInvalidIdentity)) << text;
  }
}
