/*
 * Covers the whole way from accounts and a moment to the rules in force. The first tests pin down
 * the date and time helpers, including the hours that daylight saving skips or repeats, since the
 * choice of overrides rests on the local date. The next ones select children by SID, replace the
 * clock and apply overrides day by day. The last group merges children and checks each section of
 * the result. Most tests run a table of cases, with inputs written as short JSON and read by the
 * real decoder.
 */
#include "internal/policy/effective.h"

#include <gtest/gtest.h>

#include "internal/common/json.h"
#include "internal/common/rfc3339.h"
#include "internal/policy/effective_zone.h"
#include "internal/policy/encode.h"

namespace velmora::policy {
namespace {

using common::SysTime;

// Dereferences the parsed result without a check, so s must be a valid RFC 3339 text.
SysTime T(const char* s) {
  return *common::ParseRFC3339(s);
}

// A bad literal is reported through EXPECT, as ASSERT cannot be used in a function that returns a
// value. The test then goes on with whatever was decoded.
Child C(const char* json) {
  Child c;
  auto err = common::DecodeJson(json, c);
  EXPECT_FALSE(err) << err.Text();
  return c;
}

Policy P(const char* json) {
  Policy p;
  auto err = DecodePolicy(json, p);
  EXPECT_FALSE(err) << err.Text();
  return p;
}

std::vector<std::string> ids(const std::vector<Child>& cs) {
  std::vector<std::string> out;
  for (const auto& c : cs) out.push_back(c.childId);
  return out;
}

// Paris is one hour ahead of UTC in early March, so 23:30Z is already 00:30 on the next day. New
// York is five hours behind, so 03:00Z is still 22:00 on the day before.
TEST(LocalDay, ReadsTheDayInThePolicyZone) {
  struct Case {
    const char* zone;
    const char* at;
    const char* day;
  } cases[] = {
      {"Europe/Paris", "2026-03-01T23:30:00Z", "2026-03-02"},
      {"America/New_York", "2026-03-02T03:00:00Z", "2026-03-01"},
      // An empty or unknown zone is read as Europe/Paris, like the time keeper's days.
      {"", "2026-03-01T23:30:00Z", "2026-03-02"},
      {"Europe/Nowhere", "2026-03-01T23:30:00Z", "2026-03-02"},
      {"../../etc/passwd", "2026-03-01T23:30:00Z", "2026-03-02"},
  };
  for (const auto& c : cases) {
    Policy p;
    p.timezone = c.zone;
    EXPECT_EQ(LocalDay(p, T(c.at)), c.day) << c.zone;
  }
}

// One-digit hours are fine, and 24:00 is accepted as 1440 so that an interval can end at midnight.
// Anything past it, signs, spaces, a missing half, trailing characters and hours too large for an
// int give no value.
TEST(ParseHM, AcceptsOnlyTimesOfTheDay) {
  struct Case {
    const char* text;
    std::optional<int> minutes;
  } cases[] = {
      {"0:00", 0},   {"08:00", 480}, {"8:05", 485},          {"23:59", 1439}, {"24:00", 1440},
      {"24:01", {}}, {"25:00", {}},  {"12:60", {}},          {"12", {}},      {"", {}},
      {":30", {}},   {"12:", {}},    {"-1:00", {}},          {"+1:00", {}},   {"1:00:00", {}},
      {" 1:00", {}}, {"1:0x", {}},   {"99999999999:00", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseHM(c.text), c.minutes) << c.text;
}

// Local times that a change of offset skips or repeats.
TEST(Zone, InstantsOfALocalTimeAcrossDaylightSaving) {
  auto paris = *Zone::Load("Europe/Paris");
  // A local minute maps to a list of instants, because it may happen twice. In winter time 01:00
  // is 00:00Z. On the autumn day 02:30 comes first at two hours ahead of UTC, 00:30Z, then at one
  // hour ahead, 01:30Z. Minute 1440 is the midnight that ends the day, already in winter time,
  // hence 23:00Z.
  struct Case {
    const char* day;
    int minute;
    std::vector<const char*> instants;
  } cases[] = {
      {"2026-03-29", 60, {"2026-03-29T00:00:00Z"}},
      // 02:30 does not exist on the spring change: the change itself (03:00 local).
      {"2026-03-29", 150, {"2026-03-29T01:00:00Z"}},
      {"2026-03-29", 180, {"2026-03-29T01:00:00Z"}},
      // 02:30 happens twice on the autumn change.
      {"2026-10-25", 150, {"2026-10-25T00:30:00Z", "2026-10-25T01:30:00Z"}},
      {"2026-10-25", 1440, {"2026-10-25T23:00:00Z"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> got;
    // Instants are compared as texts, so that a failure prints readable times.
    for (auto t : paris.At(*ParseDay(c.day), c.minute)) got.push_back(common::FormatRFC3339(t));
    std::vector<std::string> want(c.instants.begin(), c.instants.end());
    EXPECT_EQ(got, want) << c.day << " " << c.minute;
  }
  // From March to November the zone changes its offset twice, and each change is given as the UTC
  // instant at which it takes place.
  auto changes = paris.Changes(T("2026-03-01T00:00:00Z"), T("2026-11-01T00:00:00Z"));
  ASSERT_EQ(changes.size(), 2u);
  EXPECT_EQ(common::FormatRFC3339(changes[0]), "2026-03-29T01:00:00Z");
  EXPECT_EQ(common::FormatRFC3339(changes[1]), "2026-10-25T01:00:00Z");
  // This is the second pass through 02:30, and it gives the same minute of the day, 150, as the
  // first would.
  EXPECT_EQ(paris.MinuteOfDay(T("2026-10-25T01:30:00Z")), 150);
  // Days count from Sunday as 0. October 25th, 2026 is a Sunday, and 22:59:59Z is its last local
  // second; one second later it is Monday.
  EXPECT_EQ(paris.Weekday(T("2026-10-25T22:59:59Z")), 0u);
  EXPECT_EQ(paris.Weekday(T("2026-10-25T23:00:00Z")), 1u);
}

// The form is fixed at four, two and two digits with dashes, and the day must exist: February 29th
// passes in 2024 but not in 2026.
TEST(ParseDay, StrictDates) {
  for (const char* ok : {"2026-02-28", "2024-02-29", "2026-12-31"}) EXPECT_TRUE(ParseDay(ok)) << ok;
  for (const char* bad :
       {"2026-02-29", "2026-13-01", "2026-1-01", "20260101", "2026-01-01T", "", "abcd-ef-gh"})
    EXPECT_FALSE(ParseDay(bad)) << bad;
  EXPECT_EQ(FormatDay(*ParseDay("2024-02-29")), "2024-02-29");
}

// Child b is listed before a, so the results show whether a merge follows the ids or the document.
// S-shared belongs to both, and S-parent is unfiltered.
const char* kFamily = R"({
  "schema": 1, "version": 3, "timezone": "Europe/Paris",
  "unfiltered_accounts": ["S-parent"],
  "default_child_id": "base",
  "children": [
    {"child_id": "base", "name": "Base"},
    {"child_id": "b", "name": "Lea", "windows_accounts": ["S-lea", "S-lea2", "S-shared"],
     "time": {"quota_min": {"weekday": 60}}},
    {"child_id": "a", "name": "Tom", "windows_accounts": ["S-tom", "S-shared"],
     "time": {"quota_min": {"weekday": 90, "weekend": 120}}}
  ]})";

TEST(EffectiveChildAt, SelectsChildrenByAccount) {
  Policy p = P(kFamily);
  Policy noDefault = p;
  // No child has this id, so the default is named but not usable, and unlisted accounts select
  // nobody.
  noDefault.defaultChildId = "ghost";
  const SysTime t = T("2026-03-02T10:00:00Z");
  struct Case {
    const char* name;
    const Policy* policy;
    std::vector<std::string> sids;
    bool found;
    std::string childId;
    // Stays empty when one child is selected, even through two accounts, because EffectiveChildAt
    // then returns it without a merge.
    std::vector<std::string> members;
    std::string merged;
  } cases[] = {
      {"no account", &p, {}, false, "", {}, ""},
      {"all unfiltered", &p, {"S-parent"}, false, "", {}, ""},
      {"unlisted without default", &noDefault, {"S-guest"}, false, "", {}, ""},
      {"unlisted with unfiltered", &noDefault, {"S-guest", "S-parent"}, false, "", {}, ""},
      {"unlisted gets the default", &p, {"S-guest"}, true, "base", {}, "Base"},
      {"two accounts of one child", &p, {"S-lea", "S-lea2"}, true, "b", {}, "Lea"},
      {"a SID listed twice goes to the later child", &p, {"S-shared"}, true, "a", {}, "Tom"},
      // Merges go in id order, whatever the order of the sessions.
      {"two children", &p, {"S-lea", "S-tom"}, true, "a", {"a", "b"}, "Tom + Lea"},
      {"unlisted and listed", &p, {"S-tom", "S-guest"}, true, "a", {"a", "base"}, "Tom + Base"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = EffectiveChildAt(c.sids, t, *c.policy);
    // The ASSERT ends the whole test on a mismatch, so got is not read below unless it holds a
    // child.
    ASSERT_EQ(got.has_value(), c.found);
    if (!got) continue;
    // In the merged cases a gives its id because its quotas sum to 90 + 120 = 210, while b and
    // base lack at least one limit and count far higher.
    EXPECT_EQ(got->childId, c.childId);
    EXPECT_EQ(got->members, c.members);
    EXPECT_EQ(got->name, c.merged);
  }
}

// The account S-x is listed nowhere and reaches child k as the default. The exam period lasts one
// day, June 1st, so the quota tells which local day the clock gave.
TEST(EffectiveChild, UsesTheReplaceableClock) {
  Policy p = P(R"({"schema": 1, "timezone": "Europe/Paris", "default_child_id": "k",
    "children": [{"child_id": "k", "time": {"quota_min": {"weekday": 60}},
                  "exam_periods": [{"from": "2026-06-01", "to": "2026-06-01",
                                    "rules": {"time": {"quota_min": {"weekday": 10}}}}]}]})");
  SetRulesClock([] { return T("2026-05-31T22:30:00Z"); });  // June 1st in Paris
  EXPECT_EQ(EffectiveChild({"S-x"}, p)->time.quotaMin.weekday, 10);
  // One hour earlier it is 23:30 on May 31st in Paris, outside the exam period, so the child's own
  // 60 minutes are back.
  SetRulesClock([] { return T("2026-05-31T21:30:00Z"); });
  EXPECT_EQ(EffectiveChild({"S-x"}, p)->time.quotaMin.weekday, 60);
  // The clock is shared by the whole process, so it is reset to the system time for the tests that
  // follow.
  SetRulesClock(nullptr);
}

TEST(ResolveOn, CustodyThenHolidaysThenExamsSectionBySection) {
  // Each override touches its own mix of sections, so the result tells which one wrote each
  // section last. Custody and holidays both set the browsers, and holidays and the first exam both
  // set the time. The second exam alone turns safesearch on, which would show if it were applied
  // as well.
  Child kid = C(R"({
    "child_id": "k", "name": "Kid",
    "web": {"safesearch": false, "youtube": "off"},
    "time": {"quota_min": {"weekday": 60}, "bonus": [{"id": "b1", "date": "2026-04-10", "minutes": 15}]},
    "apps": [{"match": "exe", "value": "base.exe", "action": "block"}],
    "browsers_allowed": ["edge"],
    "alerts": {"keywords_profile": "base"},
    "custody_rules": {"papa": {"alerts": {"keywords_profile": "papa"}, "browsers_allowed": ["firefox"]}},
    "custody_days": {"2026-04-10": "papa", "2026-04-11": "unknown-label"},
    "holiday_rules": {"time": {"quota_min": {"weekday": 180}}, "apps": [], "browsers_allowed": ["chrome"]},
    "exam_periods": [
      {"from": "2026-04-09", "to": "2026-04-10", "label": "bac", "rules": {"time": {"quota_min": {"weekday": 30}}}},
      {"from": "2026-04-10", "to": "2026-04-10", "rules": {"web": {"safesearch": true}}}
    ]})");
  // School holidays come first, then public holidays. April 10th is a holiday as well as a custody
  // and exam day.
  std::optional<Calendar> cal = Calendar{{"2026-04-10", "2026-04-20"}, {"2026-05-01"}};

  struct Case {
    const char* day;
    bool withCalendar;
    int quota;
    size_t apps;
    std::string browser;
    std::string profile;
    bool safesearch;
  } cases[] = {
      {"2026-04-08", true, 60, 1, "edge", "base", false},     // nothing applies
      {"2026-04-11", true, 60, 1, "edge", "base", false},     // custody label without rules
      {"2026-04-20", true, 180, 0, "chrome", "base", false},  // school holiday
      {"2026-05-01", true, 180, 0, "chrome", "base", false},  // public holiday
      {"2026-04-20", false, 60, 1, "edge", "base", false},    // holidays need the calendar
      {"2026-04-09", true, 30, 1, "edge", "base", false},     // exam only
      // Custody, holiday and exam at once: the exam's time, the holiday's apps and browsers
      // (over custody's), custody's alerts; only the first matching exam period counts.
      {"2026-04-10", true, 30, 0, "chrome", "papa", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.day);
    // Without a calendar the child's holiday rules cannot match any day, even though the child has
    // them.
    Child r = ResolveOn(kid, c.withCalendar ? cal : std::nullopt, c.day);
    EXPECT_EQ(r.time.quotaMin.weekday, c.quota);
    EXPECT_EQ(r.apps.size(), c.apps);
    // The field is an optional list, so the expected value is wrapped to compare presence and
    // content together.
    EXPECT_EQ(r.browsersAllowed, std::optional(std::vector<std::string>{c.browser}));
    EXPECT_EQ(r.alerts.keywordsProfile, c.profile);
    EXPECT_EQ(r.web.safesearch, c.safesearch);
    // A time override never drops the child's own bonuses.
    ASSERT_EQ(r.time.bonus.size(), 1u);
    EXPECT_EQ(r.time.bonus[0].id, "b1");
  }
}

TEST(Merge, Quotas) {
  struct Case {
    const char* name;
    std::vector<const char*> children;
    std::optional<int> weekday, weekend;
    // The id of the child with the smallest weekday plus weekend sum. In the null case x counts
    // 100000 + 10 and y 50 + 50, so y is the base although the weekend limit of 10 comes from x.
    std::string base;
  } cases[] = {
      {"absent and set",
       {R"({"child_id":"x","time":{"quota_min":{"weekday":60}}})",
        R"({"child_id":"y","time":{"quota_min":{"weekday":90,"weekend":120}}})"},
       60,
       120,
       "y"},
      {"none set", {R"({"child_id":"x"})", R"({"child_id":"y"})"}, {}, {}, "x"},
      {"tie keeps the earlier",
       {R"({"child_id":"x","time":{"quota_min":{"weekday":30,"weekend":90}}})",
        R"({"child_id":"y","time":{"quota_min":{"weekday":90,"weekend":30}}})"},
       30,
       30,
       "x"},
      {"null counts as absent",
       {R"({"child_id":"x","time":{"quota_min":{"weekday":null,"weekend":10}}})",
        R"({"child_id":"y","time":{"quota_min":{"weekday":50,"weekend":50}}})"},
       50,
       10,
       "y"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Child> kids;
    for (auto j : c.children) kids.push_back(C(j));
    Child m = Merge(kids);
    EXPECT_EQ(m.time.quotaMin.weekday, c.weekday);
    EXPECT_EQ(m.time.quotaMin.weekend, c.weekend);
    EXPECT_EQ(m.childId, c.base);
    // The members follow the order given to Merge, whichever child became the base.
    EXPECT_EQ(m.members, ids(kids));
  }
}

// The intersection is reached through Merge, so the table also checks that Merge hands on the
// windows of both children.
TEST(Merge, WindowIntersection) {
  using W = Windows;
  struct Case {
    const char* name;
    // In the nested case 08:00-12:00 meets only 10:00-15:00, giving 10:00-12:00. Then 14:00-20:00
    // meets both, giving 14:00-15:00 and 19:00-20:00. The order follows the first child's
    // intervals, then the second's.
    W a, b, want;
  } cases[] = {
      {"overlap",
       {{"mon", {{"08:00", "12:00"}}}},
       {{"mon", {{"10:00", "18:00"}}}},
       {{"mon", {{"10:00", "12:00"}}}}},
      {"touching closes the day",
       {{"mon", {{"08:00", "10:00"}}}},
       {{"mon", {{"10:00", "18:00"}}}},
       {{"mon", {}}}},
      {"one-sided days stay",
       {{"mon", {{"08:00", "12:00"}}}},
       {{"tue", {{"09:00", "10:00"}}}},
       {{"mon", {{"08:00", "12:00"}}}, {"tue", {{"09:00", "10:00"}}}}},
      {"closed day stays closed", {{"sat", {}}}, {{"sat", {{"00:00", "24:00"}}}}, {{"sat", {}}}},
      {"every pair, nested order",
       {{"wed", {{"08:00", "12:00"}, {"14:00", "20:00"}}}},
       {{"wed", {{"10:00", "15:00"}, {"19:00", "24:00"}}}},
       {{"wed", {{"10:00", "12:00"}, {"14:00", "15:00"}, {"19:00", "20:00"}}}}},
      // Single-digit hours compare by value, not as texts ("9:00" < "10:00").
      {"short hours",
       {{"fri", {{"9:00", "17:00"}}}},
       {{"fri", {{"10:00", "12:00"}}}},
       {{"fri", {{"10:00", "12:00"}}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Child x, y;
    x.childId = "x";
    y.childId = "y";
    x.time.windows = c.a;
    y.time.windows = c.b;
    // Two children are needed here, as Merge hands a single one back unchanged.
    EXPECT_EQ(Merge({x, y}).time.windows, c.want);
  }
}

TEST(Merge, WebRules) {
  struct Case {
    const char* name;
    std::vector<const char*> webs;
    // In the first case only one child uses whitelist mode, so its list alone counts and games.com
    // drops out. In the second, neither does, so both lists are intersected: a.fr and c.fr remain,
    // in the order of the first list.
    std::vector<std::string> allow, block, categories;
    bool whitelist, safesearch;
    // The strictest value wins whatever the order of the children. "bogus" and an empty text rank
    // with off, and the result says "off" rather than repeating them.
    std::string youtube;
  } cases[] = {
      {"whitelist child decides the allowed domains",
       {R"({"whitelist_mode":true,"allow_domains":["wiki.org","kids.fr"]})",
        R"({"allow_domains":["games.com"]})"},
       {"wiki.org", "kids.fr"},
       {},
       {},
       true,
       false,
       "off"},
      {"allowed only when every child allows",
       {R"({"allow_domains":["a.fr","b.fr","c.fr"]})", R"({"allow_domains":["c.fr","a.fr"]})"},
       {"a.fr", "c.fr"},
       {},
       {},
       false,
       false,
       "off"},
      {"blocks add up in first-seen order",
       {R"({"block_domains":["x.com","y.com"],"blocked_categories":["adult"],"safesearch":true})",
        R"({"block_domains":["z.com","x.com"],"blocked_categories":["games","adult"],"youtube":"strict"})"},
       {},
       {"x.com", "y.com", "z.com"},
       {"adult", "games"},
       false,
       true,
       "strict"},
      {"unknown youtube ranks as off",
       {R"({"youtube":"bogus"})", R"({"youtube":""})"},
       {},
       {},
       {},
       false,
       false,
       "off"},
      {"first highest rank wins",
       {R"({"youtube":"moderate"})", R"({"youtube":"strict"})"},
       {},
       {},
       {},
       false,
       false,
       "strict"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Child> kids;
    for (auto w : c.webs) {
      Child k;
      k.childId = "k" + std::to_string(kids.size());
      EXPECT_FALSE(common::DecodeJson(w, k.web));
      // Set on each child, so that the check on youtubeShorts below shows that a merge drops the
      // value instead of finding it never set.
      k.web.youtubeShorts = false;
      kids.push_back(k);
    }
    Child m = Merge(kids);
    EXPECT_EQ(m.web.allowDomains, c.allow);
    EXPECT_EQ(m.web.blockDomains, c.block);
    EXPECT_EQ(m.web.blockedCategories, c.categories);
    EXPECT_EQ(m.web.whitelistMode, c.whitelist);
    EXPECT_EQ(m.web.safesearch, c.safesearch);
    EXPECT_EQ(m.web.youtube, c.youtube);
    EXPECT_FALSE(m.web.youtubeShorts.has_value());
    EXPECT_FALSE(m.web.youtubeChannels.has_value());
  }
}

TEST(Merge, TimeAppsAndTheRest) {
  // Holds the looser weekday quota, 120 against 60, and several values a merge must drop:
  // trust_mode, the account, the mission and the eye break length.
  Child a = C(R"({"child_id": "a", "name": "Tom", "paused": false, "trust_mode": true,
    "windows_accounts": ["S-a"], "alerts": {"keywords_profile": "ado"},
    "browsers_allowed": ["edge", "chrome", "firefox"],
    "missions": [{"id": "m"}],
    "time": {"quota_min": {"weekday": 120}, "bank_max_min": 30, "joker_min": 15, "bedtime": "21:30",
             "free_categories": ["education", "kids"], "eye_break_min": 3,
             "bonus": [{"id": "x", "date": "2026-01-01", "minutes": 5}],
             "webcam_off": [["22:00", "24:00"]]},
    "apps": [{"match": "exe", "value": "ok.exe", "action": "always_allow"},
             {"match": "exe", "value": "limit1.exe", "action": "limit", "limit_min": 30}]})");
  // Neither child has a weekend limit, so b has the smaller sum and becomes the base. It leaves
  // out bank_max_min, which pulls the merged cap down to 0.
  Child b = C(R"({"child_id": "b", "name": "Lea", "paused": true, "alerts": {"keywords_profile": "enfant"},
    "browsers_allowed": ["chrome", "edge"],
    "time": {"quota_min": {"weekday": 60}, "joker_min": 20, "bedtime": "9:45",
             "free_categories": ["kids"], "bonus": [{"id": "y", "date": "2026-01-01", "minutes": 7}],
             "webcam_off": [["12:00", "13:00"]]},
    "apps": [{"match": "exe", "value": "weird.exe", "action": "quarantine"},
             {"match": "exe", "value": "limit2.exe", "action": "limit"},
             {"match": "exe", "value": "game.exe", "action": "block"}]})");
  Child m = Merge({a, b});
  EXPECT_EQ(m.childId, "b");
  // Alerts and bonuses come from the base child alone. The bonus x of child a is not added to y.
  EXPECT_EQ(m.alerts.keywordsProfile, "enfant");
  ASSERT_EQ(m.time.bonus.size(), 1u);
  EXPECT_EQ(m.time.bonus[0].id, "y");
  EXPECT_TRUE(m.paused);
  EXPECT_EQ(m.time.bankMaxMin, 0);  // an absent cap counts as 0
  EXPECT_EQ(m.time.jokerMin, 15);
  // Bedtimes compare by value, so 9:45 is earlier than 21:30. As texts, "21:30" would have come
  // first.
  EXPECT_EQ(m.time.bedtime, "9:45");
  EXPECT_EQ(m.time.freeCategories, std::vector<std::string>{"kids"});
  // Firefox is missing from b's list. The rest keeps the order of a's list, not that of b's.
  EXPECT_EQ(m.browsersAllowed, std::optional(std::vector<std::string>{"edge", "chrome"}));
  // The webcam intervals are put one after the other, neither sorted nor joined, so a's late one
  // comes before b's noon one.
  EXPECT_EQ(m.time.webcamOff, (std::vector<Interval>{{"22:00", "24:00"}, {"12:00", "13:00"}}));
  EXPECT_FALSE(m.time.eyeBreakMin.has_value());
  std::vector<std::string> apps;
  for (const auto& r : m.apps) apps.push_back(r.value);
  // The unknown action quarantine shares the first rank with block, so weird.exe and game.exe lead
  // in b's order. The two limits follow, a's before b's, and the always_allow rule comes last
  // although it was listed first.
  EXPECT_EQ(apps, (std::vector<std::string>{"weird.exe", "game.exe", "limit1.exe", "limit2.exe", "ok.exe"}));
  // What concerns one child only is left at its default in a merged record.
  EXPECT_TRUE(m.windowsAccounts.empty());
  EXPECT_FALSE(m.trustMode);
  EXPECT_TRUE(m.missions.empty());

  // A single child comes back as it is.
  EXPECT_EQ(Merge({a}), a);
}

// A child without "browsers_allowed" (or with null) has no browser rule, unlike an empty list,
// which allows no browser; only the lists present are intersected.
TEST(Merge, BrowserListPresence) {
  // Four kinds of input: no member, null, an empty list and a real list. The first two must decode
  // to the same unset optional.
  Child none = C(R"({"child_id": "n"})");
  Child null = C(R"({"child_id": "z", "browsers_allowed": null})");
  Child empty = C(R"({"child_id": "e", "browsers_allowed": []})");
  Child ff = C(R"({"child_id": "f", "browsers_allowed": ["firefox", "edge"]})");
  EXPECT_FALSE(none.browsersAllowed.has_value());
  EXPECT_FALSE(null.browsersAllowed.has_value());
  EXPECT_EQ(empty.browsersAllowed, std::optional(std::vector<std::string>{}));
  // No child brings a list, so nothing is intersected and the result has no browser rule either.
  EXPECT_FALSE(Merge({none, null}).browsersAllowed.has_value());
  // The child without a rule does not narrow the other's list, which comes through whole.
  EXPECT_EQ(Merge({none, ff}).browsersAllowed, ff.browsersAllowed);
  // An empty list does take part, and nothing can be common with it, so the result is present but
  // empty.
  EXPECT_EQ(Merge({ff, empty}).browsersAllowed, std::optional(std::vector<std::string>{}));
  // Written back, an absent list stays absent.
  Child back = C(common::DumpJson(EncodeChild(none)).c_str());
  // If the encoder wrote an empty list here, a round trip would turn "no rule" into "no browser
  // allowed".
  EXPECT_FALSE(back.browsersAllowed.has_value());
}

}  // namespace
}  // namespace velmora::policy
