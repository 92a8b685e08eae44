/*
 * Checks how a JSON policy text becomes a Policy, and what the built-in default policy holds. One
 * large document fills nearly all members and is compared field by field, then encoded and decoded
 * again to show that nothing is lost on the way. A nearly empty document shows which values stand
 * in for missing members, and a list of malformed ones shows that each gives an error. As an Error
 * tests true on failure, success is written as ASSERT_FALSE.
 */
#include <gtest/gtest.h>

#include "internal/policy/encode.h"
#include "internal/policy/policy.h"

namespace velmora::policy {
namespace {

TEST(DecodePolicy, FullDocument) {
  // The unknown_top member is there to show that an unknown name is skipped without an error. The
  // raw string leaves backslashes alone, so C:\\x reaches the JSON parser as an escaped single
  // backslash.
  const char* doc = R"({
    "schema": 1, "version": 7, "device_id": "dev_1", "issued_at": "2026-01-02T03:04:05Z",
    "timezone": "Europe/Paris", "unfiltered_accounts": ["S-1-5-21-9"], "default_child_id": "c1",
    "unknown_top": {"x": 1},
    "calendar": {"school_holidays": ["2026-02-10"], "public_holidays": ["2026-05-01"]},
    "browser_extension": {"chrome_id": "abc", "firefox_url": "https://x"},
    "children": [{
      "child_id": "c1", "name": "Léa", "windows_accounts": ["S-1-5-21-1"], "paused": true,
      "trust_mode": true, "browsers_allowed": ["edge"], "alerts": {"keywords_profile": "std"},
      "web": {"blocked_categories": ["adult"], "allow_domains": ["a.fr"], "block_domains": ["b.fr"],
              "whitelist_mode": true, "safesearch": true, "youtube": "strict",
              "youtube_channels": {"mode": "allow_list", "channels": ["UC1"]}, "youtube_shorts": false},
      "time": {"quota_min": {"weekday": 60, "weekend": null}, "bank_max_min": 30, "joker_min": 15,
               "windows": {"mon": [["8:00", "12:00"], ["14:00", "24:00"]], "sun": []},
               "bonus": [{"date": "2026-01-03", "minutes": 20}], "free_categories": ["education"],
               "bedtime": "21:30", "grayscale_before_bed_min": 0, "eye_break_every_min": 20,
               "eye_break_min": 0, "webcam_off": [["22:00", "24:00"]]},
      "apps": [{"match": "exe", "value": "game.exe", "action": "limit", "limit_min": 30},
               {"match": "path", "value": "C:\\x", "action": "block", "limit_min": null}],
      "missions": [{"id": "m1", "title": "Ranger", "minutes": 10, "recurrence": "weekly"}],
      "holiday_rules": {"time": {"quota_min": {"weekday": 120}}},
      "exam_periods": [{"from": "2026-06-01", "to": "2026-06-10", "label": "bac",
                        "rules": {"apps": [], "browsers_allowed": ["firefox"]}}],
      "custody_rules": {"papa": {"web": {"safesearch": false}}},
      "custody_days": {"2026-01-05": "papa"}
    }]})";
  Policy p;
  // The second call runs only when the first one failed, to get the error text for the message.
  ASSERT_FALSE(DecodePolicy(doc, p)) << DecodePolicy(doc, p).Text();
  EXPECT_EQ(p.version, 7);
  EXPECT_EQ(p.calendar->publicHolidays, std::vector<std::string>{"2026-05-01"});
  EXPECT_EQ(p.browserExtension->firefoxUrl, "https://x");
  ASSERT_EQ(p.children.size(), 1u);
  const Child& c = p.children[0];
  EXPECT_TRUE(c.paused && c.trustMode);
  EXPECT_FALSE(c.web.ShortsAllowed());
  EXPECT_EQ(c.web.youtubeChannels->channels, std::vector<std::string>{"UC1"});
  EXPECT_EQ(c.time.quotaMin.weekday, 60);
  // An explicit null leaves the optional empty, just as a missing member would.
  EXPECT_FALSE(c.time.quotaMin.weekend.has_value());
  // The hours keep their spelling: "8:00" is not padded to "08:00".
  EXPECT_EQ(c.time.windows.at("mon"), (std::vector<Interval>{{"8:00", "12:00"}, {"14:00", "24:00"}}));
  // A day with an empty list is kept as a key, which closes the day. A day that is not named has
  // no key and so no restriction, and IntersectWindows relies on that difference.
  EXPECT_TRUE(c.time.windows.at("sun").empty());
  EXPECT_FALSE(c.time.windows.contains("tue"));
  EXPECT_EQ(c.time.webcamOff, (std::vector<Interval>{{"22:00", "24:00"}}));
  // A stored 0 is read in two ways: it is a real lead time of 0 for the grayscale, but for the eye
  // break length it falls back to the default.
  EXPECT_EQ(c.time.GrayLeadMin(), 0);
  EXPECT_EQ(c.time.EyeEveryMin(), 20);
  EXPECT_EQ(c.time.EyeMin(), kDefaultEyeMin);
  EXPECT_EQ(c.apps[0].limitMin, 30);
  EXPECT_FALSE(c.apps[1].limitMin.has_value());
  EXPECT_EQ(c.missions[0].recurrence, "weekly");
  ASSERT_TRUE(c.holidayRules && c.holidayRules->time);
  EXPECT_FALSE(c.holidayRules->web.has_value());
  EXPECT_EQ(c.holidayRules->time->quotaMin.weekday, 120);
  // The list must be present though empty, because that is what makes an exam period clear the
  // child's apps instead of keeping them.
  ASSERT_TRUE(c.examPeriods[0].rules.apps.has_value());
  EXPECT_TRUE(c.examPeriods[0].rules.apps->empty());
  EXPECT_FALSE(c.custodyRules.at("papa").web->safesearch);
  EXPECT_EQ(c.custodyDays.at("2026-01-05"), "papa");

  // Writing it back and reading it again gives the same document.
  Policy again;
  ASSERT_FALSE(DecodePolicy(EncodePolicyText(p), again));
  EXPECT_EQ(again, p);
  Policy base;
  // The default policy has to survive the same round trip, with its empty lists and unset
  // optionals.
  ASSERT_FALSE(DecodePolicy(EncodePolicyText(DefaultPolicy()), base));
  EXPECT_EQ(base, DefaultPolicy());
}

TEST(DecodePolicy, MissingMembersKeepDefaults) {
  Policy p;
  // An empty child object is valid. Its getters then answer with defaults: an eye break of 5
  // minutes every 45, and grayscale 30 minutes before bed.
  ASSERT_FALSE(DecodePolicy(R"({"children": [{}]})", p));
  const Time& t = p.children.at(0).time;
  EXPECT_EQ(t.EyeEveryMin(), 45);
  EXPECT_EQ(t.EyeMin(), 5);
  EXPECT_EQ(t.GrayLeadMin(), 30);
  EXPECT_TRUE(p.children[0].web.ShortsAllowed());
  EXPECT_FALSE(p.calendar.has_value());
  EXPECT_FALSE(p.children[0].holidayRules.has_value());
}

TEST(DecodePolicy, WrongTypesAreErrors) {
  // Besides plain type mix-ups, the list covers a fraction for an integer, a number for a boolean,
  // an interval with one item or a non-text item, a bare interval where a list of intervals
  // belongs, a number too large for a 32-bit int, and text after the end of the document.
  const char* cases[] = {
      R"([])",
      R"({"schema": "1"})",
      R"({"version": 1.5})",
      R"({"children": {}})",
      R"({"children": [{"paused": 1}]})",
      R"({"children": [{"time": {"windows": {"mon": [["8:00"]]}}}]})",
      R"({"children": [{"time": {"windows": {"mon": [["8:00", 9]]}}}]})",
      R"({"children": [{"time": {"windows": {"mon": ["8:00", "9:00"]}}}]})",
      R"({"children": [{"time": {"quota_min": {"weekday": 99999999999}}}]})",
      R"({"children": [{"custody_days": {"2026-01-01": 3}}]})",
      R"({"children": [{"exam_periods": [{"rules": []}]}]})",
      R"({"calendar": "x"})",
      R"({"a": 1} x)",
  };
  for (const char* doc : cases) {
    Policy p;
    EXPECT_TRUE(DecodePolicy(doc, p)) << doc;
  }
}

TEST(DefaultPolicy, BasicFiltering) {
  Policy p = DefaultPolicy();
  EXPECT_EQ(p.schema, 1);
  EXPECT_EQ(p.version, 0);
  EXPECT_EQ(p.timezone, "Europe/Paris");
  EXPECT_EQ(p.defaultChildId, "chd_base");
  ASSERT_EQ(p.children.size(), 1u);
  const Child& c = p.children[0];
  EXPECT_EQ(c.childId, "chd_base");
  EXPECT_EQ(c.name, "Filtrage de base");
  EXPECT_EQ(c.web.blockedCategories, (std::vector<std::string>{"adult", "malware", "phishing"}));
  EXPECT_TRUE(c.web.safesearch);
  EXPECT_EQ(c.web.youtube, "moderate");
  // The default child carries no time rule at all: its time section equals a freshly built one.
  EXPECT_EQ(c.time, Time{});
  EXPECT_TRUE(c.apps.empty() && c.windowsAccounts.empty());
}

}  // namespace
}  // namespace velmora::policy
