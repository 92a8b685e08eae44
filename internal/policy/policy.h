#pragma once
// The policy document written and signed by the console: the children, their rules and the
// overrides for special days. Plain records; JSON member names are given beside each field.
//
// Decoding follows the agent's JSON rules: unknown members are ignored, a missing member or a
// null leaves the field at its zero value (or the documented default), a value of the wrong
// type is an error. Readers always work on copies (see policy_store.h).
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "internal/common/error.h"
#include "internal/common/json.h"

namespace velmora::policy {

// The only document format this agent understands.
inline constexpr int kSchema = 1;

// YouTube restriction texts ("youtube"). Empty or unknown ranks as off.
inline constexpr const char* kYouTubeOff = "off";
inline constexpr const char* kYouTubeModerate = "moderate";
inline constexpr const char* kYouTubeStrict = "strict";

// Channel rule modes ("youtube_channels"."mode"); any value other than allow_list means block_list.
inline constexpr const char* kChannelsAllowList = "allow_list";
inline constexpr const char* kChannelsBlockList = "block_list";

// Application rule matches and actions ("apps"[]."match" / ."action").
inline constexpr const char* kMatchExe = "exe";
inline constexpr const char* kMatchPath = "path";
inline constexpr const char* kMatchPackage = "package";
inline constexpr const char* kMatchPublisher = "publisher";
inline constexpr const char* kActionBlock = "block";
inline constexpr const char* kActionLimit = "limit";
inline constexpr const char* kActionAlwaysAllow = "always_allow";

// Mission recurrences ("missions"[]."recurrence").
inline constexpr const char* kRecurrenceOnce = "once";
inline constexpr const char* kRecurrenceWeekly = "weekly";

// Day keys of "windows", Sunday first (index = tm_wday).
inline constexpr const char* kDayKeys[7] = {"sun", "mon", "tue", "wed", "thu", "fri", "sat"};

// Default values of the optional time settings.
inline constexpr int kDefaultEyeEveryMin = 45;
inline constexpr int kDefaultEyeMin = 5;
inline constexpr int kDefaultGrayLeadMin = 30;

// One interval of a day, on the wire a two-text array ["HH:MM", "HH:MM"]: start included, end
// excluded, "24:00" a valid end. The texts are kept as received; decoding checks only the
// shape (an array of exactly two texts).
struct Interval {
  std::string start;
  std::string end;
  friend bool operator==(const Interval&, const Interval&) = default;
};

// "youtube_channels"
struct YouTubeChannels {
  std::string mode;                   // "mode": "allow_list", anything else = block list
  std::vector<std::string> channels;  // "channels"
  friend bool operator==(const YouTubeChannels&, const YouTubeChannels&) = default;
};

// "web"
struct Web {
  std::vector<std::string> blockedCategories;      // "blocked_categories" (category codes)
  std::vector<std::string> allowDomains;           // "allow_domains"
  std::vector<std::string> blockDomains;           // "block_domains"
  bool whitelistMode = false;                      // "whitelist_mode"
  bool safesearch = false;                         // "safesearch"
  std::string youtube;                             // "youtube": "off", "moderate", "strict"
  std::optional<YouTubeChannels> youtubeChannels;  // "youtube_channels"
  std::optional<bool> youtubeShorts;               // "youtube_shorts"

  // Shorts are allowed unless the policy says false.
  bool ShortsAllowed() const { return !youtubeShorts.has_value() || *youtubeShorts; }
  friend bool operator==(const Web&, const Web&) = default;
};

// "quota_min": daily minutes; absent = no daily limit. Saturday and Sunday are the weekend.
struct Quota {
  std::optional<int> weekday;  // "weekday"
  std::optional<int> weekend;  // "weekend"
  friend bool operator==(const Quota&, const Quota&) = default;
};

// "bonus"[]: one-off extra minutes on a date.
struct Bonus {
  std::string id;    // "id" (may be empty)
  std::string date;  // "date": YYYY-MM-DD
  int minutes = 0;   // "minutes"
  friend bool operator==(const Bonus&, const Bonus&) = default;
};

// Day key ("sun".."sat") -> allowed intervals. A missing key is open all day; a key holding an
// empty list is closed all day.
using Windows = std::map<std::string, std::vector<Interval>>;

// "time"
struct Time {
  Quota quotaMin;                            // "quota_min"
  Windows windows;                           // "windows"
  std::vector<Bonus> bonus;                  // "bonus"
  int bankMaxMin = 0;                        // "bank_max_min": 0 disables the bank
  std::vector<std::string> freeCategories;   // "free_categories"
  int jokerMin = 0;                          // "joker_min": <= 0 means no joker
  std::string bedtime;                       // "bedtime": HH:MM, empty = none
  std::optional<int> grayscaleBeforeBedMin;  // "grayscale_before_bed_min"
  std::optional<int> eyeBreakEveryMin;       // "eye_break_every_min"
  std::optional<int> eyeBreakMin;            // "eye_break_min"
  std::vector<Interval> webcamOff;           // "webcam_off"

  // Period of eye-break reminders: 45 when absent, a given value as it is.
  int EyeEveryMin() const { return eyeBreakEveryMin.value_or(kDefaultEyeEveryMin); }
  // Length of an eye break: 5 when absent or below 1.
  int EyeMin() const { return eyeBreakMin && *eyeBreakMin >= 1 ? *eyeBreakMin : kDefaultEyeMin; }
  // Minutes before bedtime at which the screen turns grey: 30 when absent; 0 or less means none
  // (returned as it is, callers test <= 0).
  int GrayLeadMin() const { return grayscaleBeforeBedMin.value_or(kDefaultGrayLeadMin); }
  friend bool operator==(const Time&, const Time&) = default;
};

// "apps"[]
struct AppRule {
  std::string match;            // "match": "exe", "path", "package", "publisher"
  std::string value;            // "value": pattern
  std::string action;           // "action": "block", "limit", "always_allow"
  std::optional<int> limitMin;  // "limit_min": daily minutes for "limit"
  friend bool operator==(const AppRule&, const AppRule&) = default;
};

// "alerts"
struct Alerts {
  std::string keywordsProfile;  // "keywords_profile"
  friend bool operator==(const Alerts&, const Alerts&) = default;
};

// "missions"[]
struct Mission {
  std::string id;          // "id"
  std::string title;       // "title"
  int minutes = 0;         // "minutes" earned
  std::string recurrence;  // "recurrence": "once" or "weekly"
  friend bool operator==(const Mission&, const Mission&) = default;
};

// A partial override: only present sections replace the child's.
struct Variant {
  std::optional<Web> web;                                   // "web"
  std::optional<Time> time;                                 // "time"
  std::optional<std::vector<AppRule>> apps;                 // "apps"
  std::optional<std::vector<std::string>> browsersAllowed;  // "browsers_allowed"
  std::optional<Alerts> alerts;                             // "alerts"
  friend bool operator==(const Variant&, const Variant&) = default;
};

// "exam_periods"[]
struct ExamPeriod {
  std::string from;   // "from": YYYY-MM-DD, included
  std::string to;     // "to": YYYY-MM-DD, included
  std::string label;  // "label"
  Variant rules;      // "rules"
  friend bool operator==(const ExamPeriod&, const ExamPeriod&) = default;
};

// "children"[]
struct Child {
  std::string childId;                             // "child_id"
  std::string name;                                // "name"
  std::vector<std::string> windowsAccounts;        // "windows_accounts" (SIDs)
  Web web;                                         // "web"
  Time time;                                       // "time"
  std::vector<AppRule> apps;                       // "apps"
  // "browsers_allowed": absent or null means no browser rule; an empty list allows none.
  std::optional<std::vector<std::string>> browsersAllowed;
  Alerts alerts;                                   // "alerts"
  bool paused = false;                             // "paused"
  bool trustMode = false;                          // "trust_mode"
  std::vector<Mission> missions;                   // "missions"
  std::optional<Variant> holidayRules;             // "holiday_rules"
  std::vector<ExamPeriod> examPeriods;             // "exam_periods"
  std::map<std::string, Variant> custodyRules;     // "custody_rules": label -> override
  std::map<std::string, std::string> custodyDays;  // "custody_days": YYYY-MM-DD -> label

  // Never in JSON: the child ids a merged child was built from, in merge order.
  std::vector<std::string> members;
  friend bool operator==(const Child&, const Child&) = default;
};

// "calendar"
struct Calendar {
  std::vector<std::string> schoolHolidays;  // "school_holidays": YYYY-MM-DD
  std::vector<std::string> publicHolidays;  // "public_holidays": YYYY-MM-DD
  friend bool operator==(const Calendar&, const Calendar&) = default;
};

// "browser_extension"
struct BrowserExtension {
  std::string chromeId;    // "chrome_id"
  std::string edgeId;      // "edge_id"
  std::string firefoxId;   // "firefox_id"
  std::string firefoxUrl;  // "firefox_url"
  friend bool operator==(const BrowserExtension&, const BrowserExtension&) = default;
};

// The whole document.
struct Policy {
  int schema = 0;                                    // "schema": only 1 is accepted
  int64_t version = 0;                               // "version"
  std::string deviceId;                              // "device_id"
  std::string issuedAt;                              // "issued_at": RFC 3339, carried only
  std::string timezone;                              // "timezone": IANA zone name
  std::vector<std::string> unfilteredAccounts;       // "unfiltered_accounts" (SIDs)
  std::string defaultChildId;                        // "default_child_id"
  std::vector<Child> children;                       // "children"
  std::optional<Calendar> calendar;                  // "calendar"
  std::optional<BrowserExtension> browserExtension;  // "browser_extension"
  friend bool operator==(const Policy&, const Policy&) = default;
};

// The policy held from start-up until a verified one is loaded: version 0, "Europe/Paris", one
// child "chd_base" ("Filtrage de base") blocking adult, malware and phishing sites, with safe
// search and moderate YouTube, and no time limits.
Policy DefaultPolicy();

// Decodes a policy document (the decoded payload of an envelope). Errors are the JSON layer's.
common::Error DecodePolicy(std::string_view json, Policy& out);

// Record decoders, found by argument-dependent lookup from common::ObjReader.
common::Error Decode(const common::Json& j, YouTubeChannels& out);
common::Error Decode(const common::Json& j, Web& out);
common::Error Decode(const common::Json& j, Quota& out);
common::Error Decode(const common::Json& j, Bonus& out);
common::Error Decode(const common::Json& j, Time& out);
common::Error Decode(const common::Json& j, AppRule& out);
common::Error Decode(const common::Json& j, Alerts& out);
common::Error Decode(const common::Json& j, Mission& out);
common::Error Decode(const common::Json& j, Variant& out);
common::Error Decode(const common::Json& j, ExamPeriod& out);
common::Error Decode(const common::Json& j, Child& out);
common::Error Decode(const common::Json& j, Calendar& out);
common::Error Decode(const common::Json& j, BrowserExtension& out);
common::Error Decode(const common::Json& j, Policy& out);
// An interval is an array, not an object, so it gets its own value decoder.
bool DecodeValue(const common::Json& j, Interval& out, common::Error& nested);

}  // namespace velmora::policy
