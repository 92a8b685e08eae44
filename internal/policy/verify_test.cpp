/*
 * Checks Verify alone, with key pairs generated for each test and envelopes built by Signer. The
 * cases follow its order of work: first everything that ends in the one signature error, then the
 * payload length limit, and last documents that are properly signed but unusable.
 */
#include "internal/policy/verify.h"

#include <gtest/gtest.h>

#include "internal/policy/test_signer.h"

namespace velmora::policy {
namespace {

using testing::Signer;

TEST(Verify, GoodEnvelope) {
  Signer s;
  Envelope e = s.SignVersion(3);
  auto p = Verify(e.kid, e.payload, e.sig, s.pair.publicKey);
  ASSERT_TRUE(p) << p.error().Text();
  EXPECT_EQ(p->version, 3);
  EXPECT_EQ(p->deviceId, "dev_1");
  EXPECT_EQ(p->children.at(0).childId, "c3");
  // The key id is carried, not consulted.
  EXPECT_TRUE(Verify("other", e.payload, e.sig, s.pair.publicKey));
}

TEST(Verify, SignatureChecks) {
  Signer s, other;
  Envelope e = s.Sign(R"({"schema":1,"version":10})");  // 25 bytes: the text ends in "=="
  ASSERT_TRUE(e.payload.ends_with("=="));
  std::string sigBytes = common::Base64Decode(e.sig).value();
  std::string flipped = sigBytes;
  // One flipped bit keeps the signature at 64 bytes and valid as base64, so only the signature
  // check itself can refuse it.
  flipped[10] ^= 1;
  // Each case spoils one input of a good envelope, apart from the last, which empties both texts.
  // The 63 and 65 byte signatures are re-encoded as proper base64, so it is their size that is
  // refused.
  struct Case {
    const char* name;
    std::string payload, sig, key;
  } cases[] = {
      {"key of 31 bytes", e.payload, e.sig, s.pair.publicKey.substr(1)},
      {"key of 33 bytes", e.payload, e.sig, s.pair.publicKey + "x"},
      {"another key", e.payload, e.sig, other.pair.publicKey},
      {"payload not base64", "@@" + e.payload.substr(2), e.sig, s.pair.publicKey},
      {"payload missing padding", e.payload.substr(0, e.payload.find('=')), e.sig, s.pair.publicKey},
      {"payload with blank", e.payload + " ", e.sig, s.pair.publicKey},
      {"sig not base64", e.payload, "!" + e.sig.substr(1), s.pair.publicKey},
      {"sig of 63 bytes", e.payload, common::Base64Encode(sigBytes.substr(0, 63)), s.pair.publicKey},
      {"sig of 65 bytes", e.payload, common::Base64Encode(sigBytes + "x"), s.pair.publicKey},
      {"sig damaged", e.payload, common::Base64Encode(flipped), s.pair.publicKey},
      {"payload of another document", s.SignVersion(2).payload, e.sig, s.pair.publicKey},
      {"empty", "", "", s.pair.publicKey},
  };
  // Malformed base64, wrong sizes and a failed signature must give the same error and text, so a
  // caller cannot tell them apart.
  for (const auto& c : cases) {
    auto p = Verify("k1", c.payload, c.sig, c.key);
    ASSERT_FALSE(p) << c.name;
    EXPECT_TRUE(p.error().Is(kErrBadSignature)) << c.name;
    EXPECT_EQ(p.error().Text(), "politique : signature invalide") << c.name;
  }
}

TEST(Verify, PayloadSizeBoundary) {
  Signer s;
  // 6,291,456 document bytes encode to exactly 8,388,608 base64 characters, with no padding.
  const std::string head = R"({"schema":1,"version":9,"pad":")", tail = R"("})";
  // Head and tail take 31 and 2 bytes, leaving 6,291,423 for the filler. The "pad" member is not a
  // problem for the decoder, so the document still yields version 9.
  std::string doc = head + std::string(6'291'456 - head.size() - tail.size(), 'x') + tail;
  Envelope e = s.Sign(doc);
  ASSERT_EQ(e.payload.size(), kMaxPayloadChars);
  auto p = Verify(e.kid, e.payload, e.sig, s.pair.publicKey);
  ASSERT_TRUE(p) << p.error().Text();
  EXPECT_EQ(p->version, 9);

  // One more character makes 8,388,609, just over the limit.
  auto longer = Verify(e.kid, e.payload + "A", e.sig, s.pair.publicKey);
  ASSERT_FALSE(longer);
  EXPECT_TRUE(longer.error().Is(kErrBadSignature));
}

TEST(Verify, DocumentChecks) {
  Signer s;
  // These documents are all correctly signed, so Verify gets past the signature and the failure
  // comes from the decoder or the schema check.
  struct Case {
    const char* doc;
    std::string want;  // whole text, or prefix when it ends with ": "
  } cases[] = {
      {"not json", "politique : JSON invalide : "},
      {R"({"schema":1,"version":"2"})", "politique : JSON invalide : "},
      {R"([1,2])", "politique : JSON invalide : "},
      {R"({"schema":2,"version":5})", "politique : schéma 2 non géré"},
      {R"({"version":5})", "politique : schéma 0 non géré"},
      {R"({"schema":-1})", "politique : schéma -1 non géré"},
  };
  for (const auto& c : cases) {
    // A document without "schema" decodes with schema 0, which is why that case expects an error
    // naming 0 rather than a JSON error.
    Envelope e = s.Sign(c.doc);
    auto p = Verify(e.kid, e.payload, e.sig, s.pair.publicKey);
    ASSERT_FALSE(p) << c.doc;
    const std::string& text = p.error().Text();
    if (c.want.ends_with(": ")) {
      EXPECT_EQ(text.rfind(c.want, 0), 0u) << text;
      EXPECT_GT(text.size(), c.want.size()) << text;  // the decoder's cause follows
    } else {
      EXPECT_EQ(text, c.want);
    }
    // The signature was good, so these failures must stay distinguishable from a bad one.
    EXPECT_FALSE(p.error().Is(kErrBadSignature));
  }
}

}  // namespace
}  // namespace velmora::policy
