/*
 * Checks the DNS parser, the name conversions and truncation on messages built in memory, some
 * laid out byte by byte and others through the testutil helpers. Broken input must come back from
 * Parse as an error. Truncate needs the layout Parse returns, so the big message is parsed first,
 * and its cut form is parsed again to prove that counts and bytes still agree.
 */
#include "internal/dnsfilter/wire.h"

#include <gtest/gtest.h>

#include "internal/dnsfilter/testutil.h"

namespace velmora::dnsfilter::wire {
namespace {

using testutil::A;
using testutil::Decode;
using testutil::MakeAnswer;
using testutil::MakeQuery;

std::vector<uint8_t> header(uint16_t qd, uint16_t an = 0) {
  std::vector<uint8_t> m(12, 0);
  Put16(m, 4, qd);
  Put16(m, 6, an);
  return m;
}

TEST(WireTest, MalformedMessagesAreErrors) {
  struct Case {
    const char* what;
    std::vector<uint8_t> tail;  // after a header with one question
  };
  // Each tail starts at offset 12, right after the header, so pointer {0xC0, 12} targets itself
  // and {0xC0, 14} the byte just past it. 0x41 has top bits 01, neither a plain length (00) nor a
  // pointer (11).
  const std::vector<Case> cases = {
      {"name runs past the end", {3, 'a', 'b'}},
      {"no room for type and class", {1, 'a', 0, 0}},
      {"pointer to itself", {0xC0, 12, 0, 1, 0, 1}},
      {"pointer forwards", {0xC0, 14, 0, 1, 0, 1, 0}},
      {"pointer cut short", {0xC0}},
      {"extended label type", {0x41, 'a', 0, 0, 1, 0, 1}},
  };
  for (const auto& c : cases) {
    auto m = header(1);
    m.insert(m.end(), c.tail.begin(), c.tail.end());
    EXPECT_FALSE(Parse(m)) << c.what;
  }
  EXPECT_FALSE(Parse(std::vector<uint8_t>(11, 0))) << "short header";

  // A name of 256 wire bytes: four labels of 63 plus one of 2 and the root.
  auto m = header(1);
  for (int i = 0; i < 4; ++i) {
    m.push_back(63);
    m.insert(m.end(), 63, 'a');
  }
  m.insert(m.end(), {2, 'a', 'a', 0, 0, 1, 0, 1});
  EXPECT_FALSE(Parse(m)) << "name over 255 bytes";

  // A record whose data length runs past the end.
  auto r = MakeAnswer(MakeQuery("a.test", kTypeA), {A("a.test", 5, 1)});
  // Drops the last address byte, so the record still announces four bytes but only three remain.
  r.pop_back();
  EXPECT_FALSE(Parse(r));
  // More records announced than present.
  r = MakeAnswer(MakeQuery("a.test", kTypeA), {A("a.test", 5, 1)});
  Put16(r, 6, 2);
  EXPECT_FALSE(Parse(r));
}

TEST(WireTest, CompressedNamesAreReadInFull) {
  const auto q = MakeQuery("www.Example.TEST", kTypeA);
  auto ans = MakeAnswer(
      q, {testutil::Cname("www.Example.TEST", 30, "cdn.example.test"), A("cdn.example.test", 20, 7)});
  auto m = Parse(ans);
  ASSERT_TRUE(m);
  ASSERT_EQ(m->records.size(), 2u);
  // The builder compressed the owner into a pointer to the question.
  EXPECT_EQ(ans[m->records[0].off], 0xC0);
  const auto d = Decode(ans);
  EXPECT_EQ(d.answer[0].owner, "www.Example.TEST.");
  EXPECT_EQ(d.answer[0].target, "cdn.example.test.");
  EXPECT_EQ(d.answer[1].owner, "cdn.example.test.");
}

TEST(WireTest, NameTextEscapesWhatCouldPassForAnotherName) {
  struct Case {
    std::string wire;
    std::string text;
  };
  // Explicit lengths keep the zero byte that ends each name. "\10" is octal for 8, the length of
  // "evil.com", so its dot lies inside one label and must be escaped.
  const std::vector<Case> cases = {
      {std::string("\0", 1), "."},
      {std::string("\3www\4Test\0", 10), "www.Test."},
      {std::string("\10evil.com\1x\0", 12), "evil\\.com.x."},
      {std::string("\3a\x01\xc3\0", 5), "a\\001\\195."},
      {std::string("\2a\\\0", 4), "a\\\\."},
  };
  for (const auto& c : cases) EXPECT_EQ(NameText(c.wire), c.text);
  EXPECT_EQ(NameWire("a.b."), std::string("\1a\1b\0", 5));
  EXPECT_EQ(NameWire("a..b"), "");
  EXPECT_EQ(NameWire(std::string(64, 'x')), "");
}

TEST(WireTest, TruncateKeepsWholeRecordsAndTheOpt) {
  auto q = MakeQuery("big.test", kTypeA, {.edns = 4096});
  std::vector<testutil::Rec> recs;
  for (int i = 0; i < 100; ++i) recs.push_back(A("big.test", 60, static_cast<uint8_t>(i)));
  auto msg = MakeAnswer(q, recs);
  // Append an OPT record to the additional section.
  msg.insert(msg.end(), {0, 0, kTypeOPT, 0x10, 0, 0, 0, 0, 0, 0, 0});
  // Offset 10 holds the additional count; left at 0, the appended OPT would be trailing garbage to
  // Parse.
  Put16(msg, 10, 1);
  auto m = Parse(msg);
  ASSERT_TRUE(m);
  ASSERT_GE(m->opt, 0);

  // m holds offsets, not pointers, so it describes every copy of msg equally well.
  auto t = msg;
  // Header 12, question 14 and OPT 11 take 37 bytes; 35 answers of 16 bytes bring that to 597, and
  // a 36th would pass 600.
  Truncate(t, *m, 600);
  ASSERT_LE(t.size(), 600u);
  auto tm = Parse(t);
  ASSERT_TRUE(tm);
  EXPECT_TRUE(tm->h.flags & kFlagTC);
  EXPECT_EQ(tm->h.ar, 1);
  EXPECT_EQ(tm->records.back().type, kTypeOPT);
  // Every record that fits is kept: one more would not.
  EXPECT_GT(t.size() + 16, 600u);
  // The last address byte numbers the records from 0, so the last one kept carries the count minus
  // one.
  EXPECT_EQ(Decode(t).answer.back().rdata[3], tm->h.an - 1);

  auto same = msg;
  Truncate(same, *m, 65535);
  EXPECT_EQ(same, msg) << "a message that fits is left alone";

  auto small = msg;
  Truncate(small, *m, 100);
  EXPECT_LE(small.size(), 512u) << "never below 512";
  EXPECT_GT(small.size(), 400u);
}

}  // namespace
}  // namespace velmora::dnsfilter::wire
