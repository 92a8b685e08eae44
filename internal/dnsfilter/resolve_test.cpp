/*
 * Runs queries from raw bytes to reply and event without opening a socket, through Server::Resolve
 * and, for slot reuse, by calling Begin directly. A fixture stands in for everything around the
 * server: a fixed clock, a decision set by the test, and an exchange that logs what it is sent
 * before answering. Tests set the decision and the upstream first, then run a query, decode the
 * reply bytes and compare them with the event and the two logs. An empty log of names or of
 * upstream queries is itself a result: it shows that the query was settled before that stage.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/dnsfilter/dnsfilter.h"
#include "internal/dnsfilter/resolve.h"
#include "internal/dnsfilter/testutil.h"
#include "internal/dnsfilter/wire.h"

namespace velmora::dnsfilter {
namespace {

using testutil::A;
using testutil::Cname;
using testutil::Decode;
using testutil::MakeAnswer;
using testutil::MakeQuery;

// A server whose upstream is a scripted function, and a decision that records the names asked.
struct Fixture {
  // Time stands still here, so a test can compare an event's time with Now() for equality.
  common::FakeWallClock clock{common::SysTime{std::chrono::seconds(1'800'000'000)}};
  Server s;
  std::vector<std::string> asked;
  std::vector<std::vector<uint8_t>> upstreamQueries;
  // Left empty, it makes the exchange fail, which is how the tests get an upstream error.
  std::function<common::Result<std::vector<uint8_t>>(const std::vector<uint8_t>&)> upstream;
  Decision decision;

  Fixture() {
    // The server now points into this object, and the lambda below captures this, so a Fixture has
    // to stay where it was built: a copy would still use the first one's clock and logs.
    s.Clock = &clock;
    s.Exchange = [this](std::span<const uint8_t> q) -> common::Result<std::vector<uint8_t>> {
      // Logged before the failure check, so an attempt that fails is counted too.
      upstreamQueries.emplace_back(q.begin(), q.end());
      if (!upstream) return kErrNoUpstream;
      return upstream(upstreamQueries.back());
    };
  }
  // The callback runs only if Begin gets as far as deciding, so asked holds the normalised names
  // and leaves out refused or dropped queries. Passing udp = false stands for TCP, where the reply
  // has no size limit.
  Resolution run(const std::vector<uint8_t>& q, bool udp = true) {
    return s.Resolve(q, udp, [this](std::string_view n) {
      asked.emplace_back(n);
      return decision;
    });
  }
};

TEST(ResolveTest, BlockedAnswersKeepTheOwnerAsTyped) {
  struct Case {
    uint16_t type;
    std::vector<uint8_t> rdata;  // empty: no answer record
  };
  // Only address types get a record: 4 zero bytes for A, 16 for AAAA. Other types give a data
  // length of 0 in blockedReply, hence a NOERROR reply with an empty answer section.
  const std::vector<Case> cases = {
      {wire::kTypeA, {0, 0, 0, 0}},
      {wire::kTypeAAAA, std::vector<uint8_t>(16, 0)},
      {wire::kTypeMX, {}},
      {wire::kTypeTXT, {}},
  };
  for (const auto& c : cases) {
    Fixture f;
    // The fields are action, rewrite target, category and reason, in that order.
    f.decision = {Action::Block, "", "adult", "category"};
    const auto r = f.run(MakeQuery("WWW.Adult.TEST.", c.type, {.id = 0xBEEF}));
    // The decision sees the name in lower case without its final dot, while the reply repeats the
    // question's own bytes. Both forms are checked because they come from different strings.
    ASSERT_EQ(f.asked, std::vector<std::string>{"www.adult.test"});
    const auto d = Decode(r.reply);
    EXPECT_EQ(d.h.id, 0xBEEF);
    EXPECT_TRUE(d.h.flags & wire::kFlagQR);
    // RD is copied from the query, whereas QR and RA are set on every reply by replyHeader.
    EXPECT_TRUE(d.h.flags & wire::kFlagRD);
    EXPECT_TRUE(d.h.flags & wire::kFlagRA);
    EXPECT_EQ(d.rcode(), 0);
    EXPECT_EQ(d.qname, "WWW.Adult.TEST.");
    if (c.rdata.empty()) {
      EXPECT_TRUE(d.answer.empty()) << c.type;
    } else {
      ASSERT_EQ(d.answer.size(), 1u);
      // The record's owner is a compression pointer to offset 12, the question's name right after
      // the header, so it keeps the client's capitals.
      EXPECT_EQ(d.answer[0].owner, "WWW.Adult.TEST.");
      EXPECT_EQ(d.answer[0].type, c.type);
      EXPECT_EQ(d.answer[0].ttl, 60u);
      EXPECT_EQ(d.answer[0].rdata, c.rdata);
    }
    // A block ends in Step::Reply, so Resolve never reaches the exchange.
    EXPECT_TRUE(f.upstreamQueries.empty());
    ASSERT_TRUE(r.event);
    EXPECT_EQ(r.event->domain, "www.adult.test");
    EXPECT_EQ(r.event->qtype, c.type);
    EXPECT_EQ(r.event->action, Action::Block);
    EXPECT_EQ(r.event->category, "adult");
    EXPECT_EQ(r.event->reason, "category");
    EXPECT_FALSE(r.event->failed);
    EXPECT_EQ(r.event->time, f.clock.Now());
  }
}

TEST(ResolveTest, RewrittenAddressPutsTheCnameFirst) {
  Fixture f;
  f.decision = {Action::Rewrite, "restrict.youtube.com", "", "safesearch"};
  f.upstream = [](const std::vector<uint8_t>& q) -> common::Result<std::vector<uint8_t>> {
    // Neither the type asked for nor a CNAME, so rewritten() must skip it. Of the three upstream
    // records two are kept, and with the local CNAME in front the reply has three.
    testutil::Rec txt{"restrict.youtube.com", wire::kTypeTXT, wire::kClassIN, 9, {1, 'x'}, ""};
    return MakeAnswer(
        q, {Cname("restrict.youtube.com", 300, "edge.youtube.com"), txt, A("edge.youtube.com", 42, 9)});
  };
  const auto r = f.run(MakeQuery("www.YouTube.com", wire::kTypeA));
  ASSERT_EQ(f.upstreamQueries.size(), 1u);
  // The upstream query is built anew for the target; the client's name does not appear in it.
  const auto sub = Decode(f.upstreamQueries[0]);
  EXPECT_EQ(sub.qname, "restrict.youtube.com.");
  EXPECT_EQ(sub.qtype, wire::kTypeA);
  EXPECT_TRUE(sub.h.flags & wire::kFlagRD);

  const auto d = Decode(r.reply);
  EXPECT_EQ(d.rcode(), 0);
  ASSERT_EQ(d.answer.size(), 3u);
  EXPECT_EQ(d.answer[0].owner, "www.YouTube.com.");
  EXPECT_EQ(d.answer[0].type, wire::kTypeCNAME);
  // The added CNAME has the local TTL of 60, while the copied records below keep the upstream's
  // 300 and 42.
  EXPECT_EQ(d.answer[0].ttl, 60u);
  EXPECT_EQ(d.answer[0].target, "restrict.youtube.com.");
  EXPECT_EQ(d.answer[1].target, "edge.youtube.com.");
  EXPECT_EQ(d.answer[1].ttl, 300u);
  EXPECT_EQ(d.answer[2].type, wire::kTypeA);
  EXPECT_EQ(d.answer[2].ttl, 42u);
  ASSERT_TRUE(r.event);
  EXPECT_EQ(r.event->action, Action::Rewrite);
  EXPECT_FALSE(r.event->failed);
}

TEST(ResolveTest, RewriteOfOtherTypesNeedsNoUpstream) {
  // No upstream is scripted, so a call to the exchange would show up as SERVFAIL instead of the
  // empty NOERROR that Begin builds for types other than A and AAAA.
  Fixture f;
  f.decision = {Action::Rewrite, "strict.bing.com", "", "safesearch"};
  const auto r = f.run(MakeQuery("www.bing.com", wire::kTypeTXT));
  EXPECT_TRUE(f.upstreamQueries.empty());
  const auto d = Decode(r.reply);
  EXPECT_EQ(d.rcode(), 0);
  EXPECT_TRUE(d.answer.empty());
  ASSERT_TRUE(r.event);
  EXPECT_FALSE(r.event->failed);
}

TEST(ResolveTest, UpstreamFailureGivesServfailAndAFailedEvent) {
  // The two actions fail in different functions, rewritten() and forwardedReply(), and both must
  // fall back to the same SERVFAIL with the client's ID and question.
  for (const Action a : {Action::Rewrite, Action::Allow}) {
    Fixture f;
    f.decision = {a, a == Action::Rewrite ? "strict.bing.com" : "", "", ""};
    const auto r = f.run(MakeQuery("www.bing.com", wire::kTypeA, {.id = 77}));
    const auto d = Decode(r.reply);
    EXPECT_EQ(d.rcode(), wire::kRcodeServFail);
    EXPECT_EQ(d.h.id, 77);
    EXPECT_EQ(d.qname, "www.bing.com.");
    ASSERT_TRUE(r.event);
    // finishReply derives this flag from the code in the reply bytes, not from the exchange's
    // error.
    EXPECT_TRUE(r.event->failed);
  }
  // An answer that is not a DNS message counts as a failure too.
  Fixture f;
  f.upstream = [](const std::vector<uint8_t>&) -> common::Result<std::vector<uint8_t>> {
    // Three bytes cannot hold the 12-byte header, so parsing fails although the exchange reported
    // success.
    return std::vector<uint8_t>{1, 2, 3};
  };
  EXPECT_EQ(Decode(f.run(MakeQuery("a.test", wire::kTypeA)).reply).rcode(), wire::kRcodeServFail);
}

TEST(ResolveTest, ForwardedAnswerGetsTheQueryIdBack) {
  Fixture f;
  f.upstream = [](const std::vector<uint8_t>& q) -> common::Result<std::vector<uint8_t>> {
    auto a = MakeAnswer(q, {A("ok.test", 120, 5)}, 3);
    // An ID that differs from the client's: forwardedReply has to overwrite the first two bytes,
    // and without that the client would see 0x4242 instead of 0x1111.
    wire::Put16(a, 0, 0x4242);
    return a;
  };
  const auto q = MakeQuery("OK.test", wire::kTypeA, {.id = 0x1111});
  const auto r = f.run(q);
  ASSERT_EQ(f.upstreamQueries.size(), 1u);
  EXPECT_EQ(f.upstreamQueries[0], q) << "the whole query goes upstream";
  const auto d = Decode(r.reply);
  EXPECT_EQ(d.h.id, 0x1111);
  EXPECT_EQ(d.rcode(), 3);
  ASSERT_EQ(d.answer.size(), 1u);
  EXPECT_EQ(d.answer[0].ttl, 120u);
  ASSERT_TRUE(r.event);
  EXPECT_EQ(r.event->domain, "ok.test");
  // Code 3 (NXDOMAIN) is a valid answer. Only SERVFAIL marks the event as failed.
  EXPECT_FALSE(r.event->failed);
}

TEST(ResolveTest, UnsupportedQueriesGetNotimpAndNoEvent) {
  // Each of these parses, then trips one half of Begin's check: a question count other than 1, or
  // an opcode other than 0.
  for (const auto& q : {MakeQuery("a.test", wire::kTypeA, {.questions = 2}),
                        MakeQuery("a.test", wire::kTypeA, {.questions = 0}),
                        MakeQuery("a.test", wire::kTypeA, {.opcode = 2})}) {
    Fixture f;
    const auto r = f.run(q);
    const auto d = Decode(r.reply);
    EXPECT_EQ(d.rcode(), wire::kRcodeNotImp);
    EXPECT_TRUE(d.h.flags & wire::kFlagQR);
    // baseReply repeats at most the first question, so a count of 2 comes back as 1 and a count of
    // 0 stays 0.
    EXPECT_LE(d.h.qd, 1);
    EXPECT_FALSE(r.event);
    // The refusal comes before the decision, which is also why there is no event.
    EXPECT_TRUE(f.asked.empty());
  }
}

// The UDP readers keep one Work per batch slot and parse every query into it: whatever an earlier
// query left there (a longer name, an OPT record, a failed parse) must not show in the next reply.
TEST(ResolveTest, AReusedSlotAnswersLikeAFreshOne) {
  common::FakeWallClock clock{common::SysTime{std::chrono::seconds(1'800'000'000)}};
  auto truncated = MakeQuery("cut.test", wire::kTypeA, {.id = 5});
  // The header stays readable but the body is cut short, so this one takes the FORMERR path in the
  // middle of the list.
  truncated.resize(truncated.size() - 2);
  // The order matters: the longest name, with an OPT record, comes first, so that anything it
  // leaves behind would show in the shorter, plainer queries after it.
  const std::vector<uint8_t> queries[] = {
      MakeQuery("a-rather-long-label.with.Several.Parts.adult.test", wire::kTypeA, {.edns = 4096}),
      MakeQuery("x.test", wire::kTypeAAAA, {.id = 7}),
      truncated,
      MakeQuery("short.test", wire::kTypeMX, {.id = 8}),
      MakeQuery("b.test", wire::kTypeA, {.id = 9, .questions = 2}),
      MakeQuery("y(z.test", wire::kTypeA, {.id = 10, .edns = 600}),
      MakeQuery("use-application-dns.net", wire::kTypeA, {.id = 11}),
      MakeQuery("q.test", wire::kTypeA, {.id = 12}),
  };
  // Block compares replies built inside Begin; Allow compares the query bytes saved for the
  // upstream.
  for (const Action action : {Action::Block, Action::Allow}) {
    const DecideFunc decide = [action](std::string_view) { return Decision{action, "", "adult", "category"}; };
    Work reused;
    for (size_t i = 0; i < std::size(queries); ++i) {
      Work fresh;
      const Step want = Begin(queries[i], true, decide, clock, fresh);
      const Step got = Begin(queries[i], true, decide, clock, reused);
      ASSERT_EQ(got, want) << i;
      EXPECT_EQ(reused.reply, fresh.reply) << i;
      EXPECT_EQ(reused.query, fresh.query) << i;
      EXPECT_EQ(reused.limit, fresh.limit) << i;
      ASSERT_EQ(reused.hasEvent, fresh.hasEvent) << i;
      // Begin clears hasEvent but not the event itself, so after a refused query the reused slot
      // still holds the previous domain. The event means something only while the flag is set.
      if (fresh.hasEvent) {
        EXPECT_EQ(reused.ev.domain, fresh.ev.domain) << i;
      }
    }
  }
}

TEST(ResolveTest, MalformedAndStrayMessages) {
  Fixture f;
  // A readable header with a broken body: FORMERR with the same ID.
  auto bad = MakeQuery("a.test", wire::kTypeA, {.id = 9});
  bad.resize(bad.size() - 3);
  auto r = f.run(bad);
  ASSERT_GE(r.reply.size(), 12u);
  EXPECT_EQ(wire::Get16(r.reply, 0), 9);
  // The response code is the low four bits of the header's fourth byte.
  EXPECT_EQ(r.reply[3] & 0xF, wire::kRcodeFormErr);
  EXPECT_FALSE(r.event);
  // Too short, or a response rather than a query: nothing is sent back.
  EXPECT_TRUE(f.run(std::vector<uint8_t>(5, 0)).reply.empty());
  auto resp = MakeQuery("a.test", wire::kTypeA);
  // Sets QR, the top bit of the flags, which turns the query into a response.
  resp[2] |= 0x80;
  EXPECT_TRUE(f.run(resp).reply.empty());
  EXPECT_TRUE(f.asked.empty());
}

TEST(ResolveTest, UdpRepliesAreTruncatedToTheClientsSize) {
  struct Case {
    int edns;  // -1: no OPT
    bool udp;
    size_t limit;  // 0: never truncated
  };
  // UdpLimit clamps the advertised size to 512..1232: 4096 becomes 1232, 511 and 0 become 512, and
  // 800 stays. Without OPT the limit is 512, and over TCP there is none.
  const std::vector<Case> cases = {
      {4096, true, 1232}, {800, true, 800}, {-1, true, 512}, {511, true, 512}, {0, true, 512},
      {1231, true, 1231}, {4096, false, 0}, {-1, false, 0},
  };
  for (const auto& c : cases) {
    Fixture f;
    f.upstream = [](const std::vector<uint8_t>& q) -> common::Result<std::vector<uint8_t>> {
      std::vector<testutil::Rec> recs;
      // Even at 16 bytes each, 200 records take 3200 bytes, well past the largest UDP limit, so
      // every UDP case has to truncate.
      for (int i = 0; i < 200; ++i) recs.push_back(A("big.test", 60, static_cast<uint8_t>(i)));
      return MakeAnswer(q, recs);
    };
    const auto r = f.run(MakeQuery("big.test", wire::kTypeA, {.edns = c.edns}), c.udp);
    const auto d = Decode(r.reply);
    if (c.limit == 0) {
      EXPECT_EQ(d.answer.size(), 200u) << c.edns;
      EXPECT_FALSE(d.tc());
    } else {
      EXPECT_LE(r.reply.size(), c.limit) << c.edns;
      // An A record with a two-byte pointer as owner takes 2+2+2+4+2+4 = 16 bytes. The reply must
      // therefore fall short of the limit by less than one record: for 512, between 497 and 512
      // bytes. This catches truncation that drops more than it needs to.
      EXPECT_GT(r.reply.size() + 16, c.limit) << c.edns;
      EXPECT_TRUE(d.tc()) << c.edns;
    }
  }
}

TEST(ResolveTest, RootAndOddNamesAreDecidedSafely) {
  Fixture f;
  f.decision = {Action::Block, "", "", "block_domains"};
  f.run(MakeQuery(".", wire::kTypeA));
  // A label holding a dot is never decided as two labels.
  std::vector<uint8_t> q;
  {
    wire::Builder b(q);
    wire::Header h;
    h.qd = 1;
    b.Header(h);
    // The octal \10 is the length 8 of the single label "evil.com". The explicit size of 12 is
    // needed to keep the closing zero byte, where a plain C string would end.
    b.RawName(std::string("\10evil.com\1x\0", 12));
    b.U16(wire::kTypeA);
    b.U16(wire::kClassIN);
  }
  f.run(q);
  // The dot inside the label comes out escaped, so the name cannot be mistaken for one under
  // evil.com split at that dot.
  EXPECT_EQ(f.asked, (std::vector<std::string>{"", "evil\\.com.x"}));
}

TEST(ResolveTest, FirefoxCanaryIsAnsweredNxdomainAndKeepsItsEvent) {
  // The comparison uses the normalised name, so capitals and a final dot make no difference.
  for (const char* name : {"use-application-dns.net", "USE-Application-DNS.net."}) {
    for (const uint16_t type : {wire::kTypeA, wire::kTypeAAAA}) {
      Fixture f;
      f.decision = {Action::Block, "", "doh", "always"};
      const auto r = f.run(MakeQuery(name, type));
      const auto d = Decode(r.reply);
      EXPECT_EQ(d.rcode(), wire::kRcodeNXDomain) << name;
      EXPECT_TRUE(d.answer.empty()) << name;
      // Begin fills in the event before it picks the reply, so the special answer is still
      // recorded as a block.
      ASSERT_TRUE(r.event);
      EXPECT_EQ(r.event->action, Action::Block);
      EXPECT_EQ(r.event->category, "doh");
      EXPECT_EQ(r.event->reason, "always");
    }
  }
  // Other encrypted-DNS endpoints, and names under the canary, keep the ordinary block answer.
  for (const char* name : {"dns.google", "x.use-application-dns.net"}) {
    Fixture f;
    f.decision = {Action::Block, "", "doh", "always"};
    const auto d = Decode(f.run(MakeQuery(name, wire::kTypeA)).reply);
    EXPECT_EQ(d.rcode(), 0) << name;
    ASSERT_EQ(d.answer.size(), 1u) << name;
  }
}

// The OPT record of a reply, read back: found, advertised size, DO bit.
struct OptSeen {
  bool found = false;
  uint16_t size = 0;
  bool dnssecOK = false;
};
OptSeen optOf(const std::vector<uint8_t>& reply) {
  auto m = wire::Parse(reply);
  // A reply that does not parse looks the same as one without OPT, so callers check that it parses
  // first.
  if (!m || m->opt < 0) return {};
  return {true, m->EdnsSize(), m->ednsDO};
}

TEST(ResolveTest, RepliesCarryOptExactlyWhenTheQueryDid) {
  struct Case {
    const char* what;
    Decision d;
    uint16_t type;
    int opcode;
    bool upstreamFails;
  };
  // The rows cover the separate places that add OPT: blockedReply with and without an answer
  // record, baseReply for local codes and failures, and rewritten().
  const std::vector<Case> cases = {
      {"blocked A", {Action::Block, "", "adult", "category"}, wire::kTypeA, 0, false},
      {"blocked MX", {Action::Block, "", "adult", "category"}, wire::kTypeMX, 0, false},
      {"canary", {Action::Block, "", "doh", "always"}, wire::kTypeA, 0, false},
      {"rewritten A", {Action::Rewrite, "strict.bing.com", "", "safesearch"}, wire::kTypeA, 0, false},
      {"rewritten TXT", {Action::Rewrite, "strict.bing.com", "", "safesearch"}, wire::kTypeTXT, 0, false},
      {"servfail", {}, wire::kTypeA, 0, true},
      {"notimp", {}, wire::kTypeA, 2, false},
  };
  for (const auto& c : cases) {
    // No OPT, a large size, and one below 512. The last shows that the presence of OPT counts, not
    // the size it gives.
    for (const int edns : {-1, 4096, 100}) {
      Fixture f;
      f.decision = c.d;
      if (!c.upstreamFails)
        f.upstream = [](const std::vector<uint8_t>& q) -> common::Result<std::vector<uint8_t>> {
          return MakeAnswer(q, {A("strict.bing.com", 30, 1)});
        };
      // Wrapped in std::string because comparing two char pointers would compare addresses, not
      // text.
      const std::string name = std::string(c.what) == "canary" ? "use-application-dns.net" : "www.bing.com";
      auto q = MakeQuery(name, c.type, {.edns = edns, .opcode = c.opcode});
      // OPT ends with a four-byte TTL field and a two-byte data length. DO is the top bit of the
      // TTL's third byte, fourth from the end, which holds only while OPT comes last and carries
      // no data.
      if (edns == 4096) q[q.size() - 4] |= 0x80;  // DO bit
      const auto r = f.run(q);
      ASSERT_TRUE(wire::Parse(r.reply)) << c.what;
      const OptSeen o = optOf(r.reply);
      EXPECT_EQ(o.found, edns >= 0) << c.what << " " << edns;
      if (o.found) {
        // The reply advertises the server's own size, not an echo of the client's 4096 or 100.
        EXPECT_EQ(o.size, 1232) << c.what;
        EXPECT_EQ(o.dnssecOK, edns == 4096) << c.what;
        EXPECT_EQ(Decode(r.reply).h.ar, 1) << c.what;
      }
    }
  }
}

TEST(ResolveTest, ActionText) {
  EXPECT_EQ(String(Action::Allow), "allow");
  EXPECT_EQ(String(Action::Block), "block");
  EXPECT_EQ(String(Action::Rewrite), "rewrite");
  // A value outside the enum takes the default branch and reads as "allow".
  EXPECT_EQ(String(static_cast<Action>(7)), "allow");
}

}  // namespace
}  // namespace velmora::dnsfilter
