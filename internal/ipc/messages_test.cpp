/*
 * Pins down the wire format byte for byte and the splitting of the stream into lines. The message
 * tests compare encoded text with literal JSON, so key order and omitted keys count as much as
 * values, then read text back through Parse. The line tests feed a LineSplitter by hand, without a
 * pipe, to check line endings, partial input and the length limit.
 */
#include "internal/ipc/messages.h"

#include <gtest/gtest.h>

#include "internal/ipc/lines.h"

namespace velmora::ipc {
namespace {

// Each case pairs an encoded message with its exact text. A change of key order fails here even if
// the JSON would mean the same, because clients are promised a fixed order.
TEST(Messages, EncodeOmissionRules) {
  Request ping{.type = "ping"};
  Request offOn{.type = "homework", .id = "r1"};
  offOn.on = false;
  // Zero seconds is a real value here, so the key must survive, unlike minutes at 0.
  Request idle{.type = "input"};
  idle.idleSec = 0;
  Request full{.type = "request", .id = "r2", .kind = "deal", .minutes = 30, .domain = "a.fr", .message = "stp",
               .code = "c", .app = "x", .missionId = "m", .offer = "o", .requestId = "q", .engine = "e",
               .query = "k", .browser = "b", .version = "v"};
  full.on = true;
  full.idleSec = 5;
  full.PID = 77;  // never written
  Result pong{.type = "pong", .ok = true};
  Result granted{.type = "result", .id = "r3", .ok = true, .minutes = 15};
  granted.data = common::Json::object();  // empty: omitted
  Result withData{.type = "result", .ok = false, .error = "non"};
  // Inserted as b then a, expected as a then b: the fixed order of the message keys does not
  // extend to the data value.
  withData.data = common::Json{{"b", 1}, {"a", 2}};
  struct Case {
    std::string got, want;
  } cases[] = {
      {Encode(ping), R"({"type":"ping"})"},
      {Encode(Request{.type = "homework"}), R"({"type":"homework"})"},
      {Encode(offOn), R"({"type":"homework","id":"r1","on":false})"},
      {Encode(idle), R"({"type":"input","idle_sec":0})"},
      {Encode(full),
       R"({"type":"request","id":"r2","kind":"deal","minutes":30,"domain":"a.fr","message":"stp","code":"c","on":true,)"
       R"("app":"x","idle_sec":5,"mission_id":"m","offer":"o","request_id":"q","engine":"e","query":"k","browser":"b","version":"v"})"},
      {Encode(pong), R"({"type":"pong","ok":true})"},
      {Encode(granted), R"({"type":"result","id":"r3","ok":true,"minutes":15})"},
      {Encode(withData), R"({"type":"result","ok":false,"error":"non","data":{"a":2,"b":1}})"},
      {Encode(Status{.childId = "c1", .child = "Léa", .remainingMin = -1}),
       R"({"type":"status","child_id":"c1","child":"Léa","allowed":false,"reason":"","remaining_min":-1,"used_min":0,)"
       R"("bank_min":0,"joker":false,"joker_min":0,"warn":0,"homework":false,"eye_every_min":0,"eye_min":0,)"
       R"("trust_mode":false,"missions":[]})"},
      {Encode(DealCounter{.requestId = "q1", .minutes = 0}), R"({"type":"deal_counter","request_id":"q1","minutes":0})"},
      {Encode(Announce{.message = "m", .minutes = 10, .pauseAt = "2026-12-15T18:00:00Z"}),
       R"({"type":"announce","message":"m","minutes":10,"pause_at":"2026-12-15T18:00:00Z"})"},
      {Encode(Blocked{.domain = "x.com", .category = "adult", .reason = "category"}),
       R"({"type":"blocked","domain":"x.com","category":"adult","reason":"category"})"},
      {Encode(Help{.category = "self_harm"}), R"({"type":"help","category":"self_harm"})"},
      {Encode(Message(Lock{})), R"({"type":"lock"})"},
      {Encode(Message(ExtRules{})), R"({"type":"ext_rules"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

// The searched fragments span neighbouring keys, so they also check that the time texts sit
// between homework and eye_every_min.
TEST(Messages, StatusTimesAndMissions) {
  Status s{.childId = "c", .nextChange = "2026-12-15T17:00:00Z", .now = "2026-12-15T16:00:00Z", .bedtime = "b",
           .grayFrom = "g", .grayTo = "t"};
  s.missions.push_back({.id = "m1", .title = "Ranger", .minutes = 15, .recurrence = "daily", .sent = false});
  auto text = Encode(s);
  EXPECT_NE(text.find(R"("homework":false,"next_change":"2026-12-15T17:00:00Z","now":"2026-12-15T16:00:00Z",)"
                      R"("bedtime":"b","gray_from":"g","gray_to":"t","eye_every_min")"),
            std::string::npos);
  EXPECT_NE(text.find(R"("missions":[{"id":"m1","title":"Ranger","minutes":15,"recurrence":"daily","sent":false}])"),
            std::string::npos);
  auto back = Parse<Status>(text);
  ASSERT_TRUE(back) << back.error().Text();
  // Status has no equality operator, so the round trip is judged by encoding again: a field lost
  // in Decode would change the text.
  EXPECT_EQ(Encode(*back), text);
}

TEST(Messages, ParseRequest) {
  // The unknown key "extra" must be ignored, while false and 0 must arrive as set values, distinct
  // from the absent keys tested below.
  auto r = Parse<Request>(R"({"type":"homework","on":false,"idle_sec":0,"extra":[1,2]})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->type, "homework");
  ASSERT_TRUE(r->on.has_value());
  EXPECT_FALSE(*r->on);
  ASSERT_TRUE(r->idleSec.has_value());
  EXPECT_EQ(*r->idleSec, 0);
  auto absent = Parse<Request>(R"({"type":"homework"})");
  ASSERT_TRUE(absent);
  EXPECT_FALSE(absent->on.has_value());
  EXPECT_FALSE(absent->idleSec.has_value());
  // Covers empty input, text that is not JSON, JSON that is not an object, wrong value types (a
  // quoted "3", a quoted "true", the fraction 1.5) and trailing text after a complete object.
  for (const char* bad : {"", "ping", "[1]", R"("x")", R"({"type":1})", R"({"type":"x","minutes":"3"})",
                          R"({"type":"x","on":"true"})", R"({"type":"x","minutes":1.5})", R"({"type":"x"} junk)"}) {
    EXPECT_FALSE(Parse<Request>(bad)) << bad;
  }
}

// One CR before the LF belongs to the line ending. "second\r\r\n" therefore keeps its first CR,
// and the bare "\n" gives an empty line, not nothing.
TEST(Lines, SplitsOnLfDroppingOneCr) {
  LineSplitter s;
  s.Feed("{\"a\":1}\r\nsecond\r\r\n\nthir");
  std::vector<std::string> got;
  for (;;) {
    // Two levels to check: a failed result is an error, an empty optional inside a good one means
    // no complete line is buffered yet.
    auto l = s.Next();
    ASSERT_TRUE(l);
    if (!*l) break;
    got.push_back(**l);
  }
  EXPECT_EQ(got, (std::vector<std::string>{"{\"a\":1}", "second\r", ""}));
  // The remainder "thir" stayed in the splitter, so the next bytes complete it to "third".
  s.Feed("d\n");
  auto l = s.Next();
  ASSERT_TRUE(l && *l);
  EXPECT_EQ(**l, "third");
}

TEST(Lines, LimitIsBytesBeforeLf) {
  {
    LineSplitter s;
    // Exactly 65535 bytes without an LF is still within the limit: no line yet, but no error
    // either.
    s.Feed(std::string(kMaxLine, 'a'));
    auto partial = s.Next();
    ASSERT_TRUE(partial);
    EXPECT_FALSE(*partial);
    s.Feed("\n");
    auto l = s.Next();
    ASSERT_TRUE(l && *l);
    EXPECT_EQ((*l)->size(), kMaxLine);
  }
  {
    LineSplitter s;
    // One byte more fails at once, without waiting for an LF, so an endless line cannot grow the
    // buffer.
    s.Feed(std::string(kMaxLine + 1, 'a'));
    auto l = s.Next();
    ASSERT_FALSE(l);
    EXPECT_TRUE(l.error().Is(kErrLineTooLong));
  }
  {
    LineSplitter s;
    // The limit holds just the same when the LF arrives in the same chunk.
    s.Feed(std::string(kMaxLine + 1, 'a') + "\n");
    EXPECT_FALSE(s.Next());
  }
}

}  // namespace
}  // namespace velmora::ipc
