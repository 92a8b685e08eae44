// JSON decoding of the policy document, member by member.
#include "internal/policy/policy.h"

namespace velmora::policy {

using common::Error;
using common::Json;
using common::ObjReader;

// An interval is a JSON array of exactly two strings, such as ["8:00", "12:00"]. The checks come
// before the first assignment, so ["8:00"] and ["8:00", 9] are refused with out untouched. A null
// is accepted and also leaves out as it was. The texts are not read as times here, so start and
// end keep the spelling of the document.
bool DecodeValue(const Json& j, Interval& out, Error& /*nested*/) {
  if (j.is_null()) return true;
  if (!j.is_array() || j.size() != 2 || !j[0].is_string() || !j[1].is_string()) return false;
  out.start = j[0].get<std::string>();
  out.end = j[1].get<std::string>();
  return true;
}

Error Decode(const Json& j, YouTubeChannels& out) {
  ObjReader r(j);
  r.Get("mode", out.mode).Get("channels", out.channels);
  return r.err();
}

// The youtube text is taken as it is, even an unknown word; youtubeRank later gives such a word
// the same rank as "off".
Error Decode(const Json& j, Web& out) {
  ObjReader r(j);
  r.Get("blocked_categories", out.blockedCategories)
      .Get("allow_domains", out.allowDomains)
      .Get("block_domains", out.blockDomains)
      .Get("whitelist_mode", out.whitelistMode)
      .Get("safesearch", out.safesearch)
      .Get("youtube", out.youtube)
      .Get("youtube_channels", out.youtubeChannels)
      .Get("youtube_shorts", out.youtubeShorts);
  return r.err();
}

// A null or missing limit leaves its optional empty. Merge reads that as no limit for that kind of
// day, not as zero minutes.
Error Decode(const Json& j, Quota& out) {
  ObjReader r(j);
  r.Get("weekday", out.weekday).Get("weekend", out.weekend);
  return r.err();
}

Error Decode(const Json& j, Bonus& out) {
  ObjReader r(j);
  r.Get("id", out.id).Get("date", out.date).Get("minutes", out.minutes);
  return r.err();
}

Error Decode(const Json& j, Time& out) {
  ObjReader r(j);
  r.Get("quota_min", out.quotaMin)
      .Get("windows", out.windows)
      .Get("bonus", out.bonus)
      .Get("bank_max_min", out.bankMaxMin)
      .Get("free_categories", out.freeCategories)
      .Get("joker_min", out.jokerMin)
      .Get("bedtime", out.bedtime)
      .Get("grayscale_before_bed_min", out.grayscaleBeforeBedMin)
      .Get("eye_break_every_min", out.eyeBreakEveryMin)
      .Get("eye_break_min", out.eyeBreakMin)
      .Get("webcam_off", out.webcamOff);
  return r.err();
}

// The action is not checked against the known ones. Merge sorts an unknown action together with
// the block rules, ahead of limit and always_allow.
Error Decode(const Json& j, AppRule& out) {
  ObjReader r(j);
  r.Get("match", out.match).Get("value", out.value).Get("action", out.action).Get("limit_min", out.limitMin);
  return r.err();
}

Error Decode(const Json& j, Alerts& out) {
  ObjReader r(j);
  r.Get("keywords_profile", out.keywordsProfile);
  return r.err();
}

Error Decode(const Json& j, Mission& out) {
  ObjReader r(j);
  r.Get("id", out.id).Get("title", out.title).Get("minutes", out.minutes).Get("recurrence", out.recurrence);
  return r.err();
}

// Presence matters for these sections: apply() replaces a child's section only when the variant
// has one. An empty "apps" list counts as present and clears the child's apps, while a missing one
// keeps them.
Error Decode(const Json& j, Variant& out) {
  ObjReader r(j);
  r.Get("web", out.web)
      .Get("time", out.time)
      .Get("apps", out.apps)
      .Get("browsers_allowed", out.browsersAllowed)
      .Get("alerts", out.alerts);
  return r.err();
}

// ResolveOn compares from and to as texts with a YYYY-MM-DD day, so both must be written in that
// form for the order to hold. Nothing is checked here: a period whose from is after its to decodes
// and then matches no day.
Error Decode(const Json& j, ExamPeriod& out) {
  ObjReader r(j);
  r.Get("from", out.from).Get("to", out.to).Get("label", out.label).Get("rules", out.rules);
  return r.err();
}

Error Decode(const Json& j, Child& out) {
  ObjReader r(j);
  r.Get("child_id", out.childId)
      .Get("name", out.name)
      .Get("windows_accounts", out.windowsAccounts)
      .Get("web", out.web)
      .Get("time", out.time)
      .Get("apps", out.apps)
      .Get("browsers_allowed", out.browsersAllowed)
      .Get("alerts", out.alerts)
      .Get("paused", out.paused)
      .Get("trust_mode", out.trustMode)
      .Get("missions", out.missions)
      .Get("holiday_rules", out.holidayRules)
      .Get("exam_periods", out.examPeriods)
      .Get("custody_rules", out.custodyRules)
      .Get("custody_days", out.custodyDays);
  return r.err();
}

Error Decode(const Json& j, Calendar& out) {
  ObjReader r(j);
  r.Get("school_holidays", out.schoolHolidays).Get("public_holidays", out.publicHolidays);
  return r.err();
}

Error Decode(const Json& j, BrowserExtension& out) {
  ObjReader r(j);
  r.Get("chrome_id", out.chromeId)
      .Get("edge_id", out.edgeId)
      .Get("firefox_id", out.firefoxId)
      .Get("firefox_url", out.firefoxUrl);
  return r.err();
}

Error Decode(const Json& j, Policy& out) {
  ObjReader r(j);
  r.Get("schema", out.schema)
      .Get("version", out.version)
      .Get("device_id", out.deviceId)
      .Get("issued_at", out.issuedAt)
      .Get("timezone", out.timezone)
      .Get("unfiltered_accounts", out.unfilteredAccounts)
      .Get("default_child_id", out.defaultChildId)
      .Get("children", out.children)
      .Get("calendar", out.calendar)
      .Get("browser_extension", out.browserExtension);
  return r.err();
}

// Decodes into a local policy and moves it to out only after full success, so a document that
// fails midway leaves the caller's policy as it was. The returned Error tests true on failure, and
// an empty one means success.
Error DecodePolicy(std::string_view json, Policy& out) {
  Policy p;
  if (Error err = common::DecodeJson(json, p)) return err;
  out = std::move(p);
  return Error();
}

}  // namespace velmora::policy
