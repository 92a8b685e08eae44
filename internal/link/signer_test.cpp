/*
 * Checks the signing text, the headers, the growth of timestamps and the URL parser the signer
 * relies on. Signatures are verified with the matching public key over text written out by hand,
 * so a change of the signed format shows up here. A fake clock makes the timestamps exact.
 */
#include "internal/link/signer.h"

#include <gtest/gtest.h>

#include <chrono>

#include "internal/common/codec.h"
#include "internal/common/crypto.h"
#include "internal/link/identity.h"

using namespace velmora;
using namespace std::chrono_literals;

namespace {

// The hash line expected when the body is empty.
const std::string kEmptySha = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// A fresh key pair for each test: the private key in the form Signer takes, and the public half to
// verify with.
struct Keyed {
  Keyed() {
    auto kp = common::Ed25519Generate();
    EXPECT_TRUE(kp);
    key = *link::PrivateKeyFromSeed(kp->seed);
    pub = kp->publicKey;
  }
  std::string key, pub;
};

common::SysTime at(int64_t unix) {
  return common::SysTime{} + std::chrono::seconds(unix);
}

}  // namespace

TEST(Signer, APIPathAndSigningString) {
  // The third case shows that the first "/api/v1/" wins, and the fourth that one inside the query
  // does not count, since ParseURL has already split the query off.
  struct Case {
    const char* url;
    const char* path;
  } cases[] = {
      {"https://console.example/velmora/api/v1/agent/policy?since=4", "/api/v1/agent/policy"},
      {"http://127.0.0.1:8080/api/v1/agent/events", "/api/v1/agent/events"},
      {"http://h/a/api/v1/x/api/v1/y", "/api/v1/x/api/v1/y"},
      {"http://h/other/path?q=/api/v1/", "/other/path"},
      {"http://h/velmora/api/v1/a%20b", "/api/v1/a%20b"},
  };
  for (const auto& c : cases) {
    auto u = link::ParseURL(c.url);
    ASSERT_TRUE(u) << c.url;
    EXPECT_EQ(link::APIPath(u->path), c.path) << c.url;
  }
  // The method is given in lower case to show that it is signed in upper case.
  EXPECT_EQ(link::SigningString("get", "/api/v1/agent/time", "1700000000", ""),
            "GET\n/api/v1/agent/time\n1700000000\n" + kEmptySha);
  EXPECT_EQ(link::SigningString("POST", "/p", "1", "abc"),
            "POST\n/p\n1\nba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Signer, SignsPrefixedURLWithoutQuery) {
  Keyed k;
  common::FakeWallClock clock(at(1'700'000'000));
  link::Signer s("dev-1", k.key, clock);
  link::Request req{"GET", "https://console.example/velmora/api/v1/agent/policy?since=12", {}, {}};
  req.SetHeader("x-vl-sig", "stale");  // replaced, not duplicated
  ASSERT_FALSE(s.Sign(req, ""));
  EXPECT_EQ(req.Header(link::kHeaderDevice), "dev-1");
  EXPECT_EQ(req.Header(link::kHeaderTs), "1700000000");
  int sigs = 0;
  // Both spellings are counted, so a stale header left beside the new one would give 2.
  for (const auto& h : req.headers) sigs += h.first == "x-vl-sig" || h.first == link::kHeaderSig;
  EXPECT_EQ(sigs, 1);
  auto sig = common::Base64Decode(req.Header(link::kHeaderSig));
  ASSERT_TRUE(sig);
  EXPECT_TRUE(common::Ed25519Verify(k.pub, "GET\n/api/v1/agent/policy\n1700000000\n" + kEmptySha, *sig));
  // The same signature must fail over the path with its prefix, which proves the prefix was left
  // out.
  EXPECT_FALSE(
      common::Ed25519Verify(k.pub, "GET\n/velmora/api/v1/agent/policy\n1700000000\n" + kEmptySha, *sig));
}

TEST(Signer, TimestampsAlwaysGrow) {
  Keyed k;
  common::FakeWallClock clock(at(1000));
  link::Signer s("d", k.key, clock);
  // Signs a new request and returns the timestamp read back from its header.
  auto ts = [&] {
    link::Request req{"POST", "http://h/api/v1/agent/events", {}, "{}"};
    EXPECT_FALSE(s.Sign(req, req.body));
    return std::stoll(req.Header(link::kHeaderTs));
  };
  EXPECT_EQ(ts(), 1000);
  EXPECT_EQ(ts(), 1001);  // same second
  clock.Set(at(940));     // clock set back one minute
  // The last value was 1001 and the clock says 940, so the signer adds one instead of following
  // the clock.
  EXPECT_EQ(ts(), 1002);
  EXPECT_EQ(ts(), 1003);
  clock.Set(at(1010));  // caught up and passed
  // 1010 is above the last value, 1003, so the clock leads again.
  EXPECT_EQ(ts(), 1010);
}

TEST(Signer, ChallengeSignature) {
  Keyed k;
  link::Signer s("d", k.key);
  auto sig = s.SignChallenge("nonce-123");
  ASSERT_TRUE(sig);
  auto raw = common::Base64Decode(*sig);
  ASSERT_TRUE(raw);
  // The nonce is verified as it is, with no method, path or timestamp around it.
  EXPECT_TRUE(common::Ed25519Verify(k.pub, "nonce-123", *raw));
}

TEST(URL, Parsing) {
  // The scheme is lower-cased, the brackets leave the host and the fragment is dropped.
  auto u = link::ParseURL("HTTPS://[::1]:8443/velmora/api?x=1#frag");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->scheme, "https");
  EXPECT_EQ(u->host, "::1");
  EXPECT_EQ(u->port, "8443");
  EXPECT_EQ(u->path, "/velmora/api");
  EXPECT_EQ(u->query, "x=1");
  auto d = link::ParseURL("http://example.org");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->port, "80");
  EXPECT_EQ(d->path, "/");
  // Ports 0 and 65536 sit just outside the valid range; the space and the CR LF must not get
  // through into a request line.
  for (const char* bad : {"", "example.org/x", "ftp://h/", "http:///x", "http://h:0/", "http://h:65536/",
                          "http://u@h/", "http://h/a b", "http://h/a\r\nX: y", "http://[::1/"}) {
    auto r = link::ParseURL(bad);
    EXPECT_FALSE(r) << bad;
  }
}
