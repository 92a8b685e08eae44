/*
 * Runs the console's command arguments through the four parsers, mostly as tables of JSON text
 * with the expected outcome. Each case is built into a Command by cmd(), handed to the parser
 * under test and compared field by field when it is accepted. The tables sit on the limits: the
 * last value accepted, the first refused, fractions, and values of the wrong JSON type. A last
 * test checks that a parser refuses commands that bear another name.
 */
#include <gtest/gtest.h>

#include <string>

#include "internal/common/rfc3339.h"
#include "internal/link/link.h"

namespace velmora::link {
namespace {

// args must be well-formed JSON: parse throws on anything else, which fails the test before a
// parser runs.
Command cmd(std::string name, const char* args) {
  Command c;
  c.name = std::move(name);
  c.args = common::Json::parse(args);
  return c;
}

// Takes a string, not a char, because the accented letters repeated below are two bytes each in
// UTF-8.
std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST(CommandArgs, AddMinutes) {
  struct Case {
    const char* args;
    bool ok;
    int64_t minutes;
  };
  // 30.9 loses its fraction, while 0.5 and 1440.5 are refused although truncating 1440.5 would
  // bring it into range: the limits hold for the number as sent.
  const Case cases[] = {
      {R"({"minutes":30.9})", true, 30},
      {R"({"minutes":1})", true, 1},
      {R"({"minutes":1440})", true, 1440},
      {R"({"minutes":0.5})", false, 0},
      {R"({"minutes":1440.5})", false, 0},
      {R"({"minutes":-3})", false, 0},
      {R"({"minutes":"30"})", false, 0},  // a number written as text is not one
      {R"({"minutes":true})", false, 0},
      {R"({})", false, 0},
      {R"({"minutes":1e308})", false, 0},
  };
  for (const auto& c : cases) {
    auto r = cmd("add_minutes", c.args).AddMinutes();
    EXPECT_EQ(bool(r), c.ok) << c.args;
    if (r && c.ok) {
      EXPECT_EQ(r->minutes, c.minutes) << c.args;
    }
  }
  auto r = cmd("add_minutes", R"({"minutes":5,"date":"2026-12-15","ref":"r1"})").AddMinutes();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->date, "2026-12-15");
  EXPECT_EQ(r->ref, "r1");
  // A date sent as a number and a null ref are dropped without refusing the minutes, which are the
  // one argument this command needs.
  r = cmd("add_minutes", R"({"minutes":5,"date":20261215,"ref":null})").AddMinutes();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->date, "");
  EXPECT_EQ(r->ref, "");
}

TEST(CommandArgs, SyncShared) {
  struct Case {
    const char* args;
    bool ok;
    int64_t used;
    bool joker;
    std::optional<int64_t> bank;
  };
  // Only used_elsewhere_min can refuse the command. A bank of 100001, one above the limit, or one
  // sent as text comes out as nullopt, and the text "true" does not count as a boolean.
  const Case cases[] = {
      {R"({"used_elsewhere_min":0})", true, 0, false, std::nullopt},
      {R"({"used_elsewhere_min":45.7,"joker_used_today":true,"bank_min":120.9})", true, 45, true, 120},
      {R"({"used_elsewhere_min":1440,"bank_min":100001})", true, 1440, false, std::nullopt},
      {R"({"used_elsewhere_min":10,"bank_min":"5","joker_used_today":"true"})", true, 10, false, std::nullopt},
      {R"({"used_elsewhere_min":-1})", false, 0, false, std::nullopt},
      {R"({"used_elsewhere_min":1441})", false, 0, false, std::nullopt},
      {R"({"used_elsewhere_min":"10"})", false, 0, false, std::nullopt},
      {R"({})", false, 0, false, std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = cmd("sync", c.args).SyncShared();
    // ASSERT stops at the first case whose outcome differs, so the field checks below run only on
    // a result that is there.
    ASSERT_EQ(bool(r), c.ok) << c.args;
    if (!r) continue;
    EXPECT_EQ(r->usedElsewhere, c.used) << c.args;
    EXPECT_EQ(r->jokerUsed, c.joker) << c.args;
    EXPECT_EQ(r->bank, c.bank) << c.args;
  }
}

TEST(CommandArgs, Announce) {
  // 150 characters but 300 bytes: a cut that counted bytes would keep 60 letters instead of 120.
  const std::string accented150 = repeat("é", 150);
  struct Case {
    std::string args;
    bool ok;
    std::string message;
    int64_t minutes;
  };
  // The raw strings hold JSON escapes, so \n and \t become real white space only when cmd() parses
  // them, ahead of the trimming. Minutes that are out of range or of the wrong type leave the
  // field at 0, whereas a bad message or pause_at refuses the whole command.
  const Case cases[] = {
      {R"({"message":"  Pause goûter \n","pause_at":"2026-12-15T16:00:00+01:00","minutes":20.8})", true,
       "Pause goûter", 20},
      {R"({"message":")" + accented150 + R"(","pause_at":"2026-12-15T15:00:00Z"})", true, repeat("é", 120), 0},
      {R"({"message":"x","pause_at":"2026-12-15T15:00:00Z","minutes":1441})", true, "x", 0},
      {R"({"message":"x","pause_at":"2026-12-15T15:00:00Z","minutes":"5"})", true, "x", 0},
      {R"({"message":"x","pause_at":"2026-12-15T15:00:00"})", false, "", 0},  // no offset
      {R"({"message":"x","pause_at":"demain"})", false, "", 0},
      {R"({"message":"x"})", false, "", 0},
      {R"({"message":" \t ","pause_at":"2026-12-15T15:00:00Z"})", false, "", 0},
      {R"({"message":5,"pause_at":"2026-12-15T15:00:00Z"})", false, "", 0},
  };
  for (const auto& c : cases) {
    auto r = cmd("announce", c.args.c_str()).Announce();
    ASSERT_EQ(bool(r), c.ok) << c.args;
    if (!r) continue;
    EXPECT_EQ(r->message, c.message) << c.args;
    EXPECT_EQ(r->minutes, c.minutes) << c.args;
  }
  // The offset is applied, not just accepted: 16:00 at +01:00 is the instant 15:00 UTC.
  auto r = cmd("announce", R"({"message":"x","pause_at":"2026-12-15T16:00:00+01:00"})").Announce();
  ASSERT_TRUE(r);
  EXPECT_EQ(common::FormatRFC3339(r->pauseAt), "2026-12-15T15:00:00Z");
}

TEST(CommandArgs, DealCounter) {
  struct Case {
    std::string args;
    bool ok;
    int64_t minutes;
    std::string offer;
  };
  // Ids of 64 and 65 bytes sit on both sides of the limit, as do 480 and 481 minutes. The offer of
  // 301 letters is cut to 300 and accepted, while an id that is too long refuses the command.
  const Case cases[] = {
      {R"({"request_id":"r1","minutes":30.5,"offer":"ranger","message":"ok"})", true, 30, "ranger"},
      {R"({"request_id":")" + std::string(64, 'a') + R"(","minutes":480})", true, 480, ""},
      {R"({"request_id":"r","minutes":1,"offer":")" + repeat("à", 301) + R"("})", true, 1, repeat("à", 300)},
      {R"({"request_id":")" + std::string(65, 'a') + R"(","minutes":10})", false, 0, ""},
      {R"({"request_id":"","minutes":10})", false, 0, ""},
      {R"({"request_id":7,"minutes":10})", false, 0, ""},
      {R"({"request_id":"r","minutes":0.9})", false, 0, ""},
      {R"({"request_id":"r","minutes":481})", false, 0, ""},
      {R"({"request_id":"r","minutes":"10"})", false, 0, ""},
  };
  for (const auto& c : cases) {
    auto r = cmd("deal_counter", c.args.c_str()).DealCounter();
    ASSERT_EQ(bool(r), c.ok) << c.args;
    if (!r) continue;
    EXPECT_EQ(r->minutes, c.minutes) << c.args;
    EXPECT_EQ(r->offer, c.offer) << c.args;
  }
}

TEST(CommandArgs, ParsersRefuseAnotherName) {
  // One set of arguments that holds what each parser requires, so a refusal can only come from the
  // name. "Sync" shows that the comparison is case-sensitive.
  const char* args = R"({"minutes":10,"used_elsewhere_min":1,"message":"x","pause_at":"2026-12-15T15:00:00Z","request_id":"r"})";
  EXPECT_FALSE(cmd("Sync", args).SyncShared());
  EXPECT_FALSE(cmd("sync", args).Announce());
  EXPECT_FALSE(cmd("announce", args).DealCounter());
  EXPECT_FALSE(cmd("lock", args).AddMinutes());
  // The same arguments pass under the right name.
  EXPECT_TRUE(cmd("deal_counter", args).DealCounter());
}

}  // namespace
}  // namespace velmora::link
