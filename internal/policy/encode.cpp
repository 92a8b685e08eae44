#include "internal/policy/encode.h"

namespace velmora::policy {

using common::OJson;

namespace {

OJson encode(const Interval& i) {
  return OJson::array({i.start, i.end});
}

OJson encode(const std::vector<Interval>& v) {
  OJson a = OJson::array();
  for (const auto& i : v) a.push_back(encode(i));
  return a;
}

OJson encode(const std::vector<std::string>& v) {
  return OJson(v);
}

template <class T>
OJson optionalInt(const std::optional<T>& v) {
  return v ? OJson(*v) : OJson(nullptr);
}

OJson encode(const Web& w) {
  OJson j = OJson::object();
  j["blocked_categories"] = encode(w.blockedCategories);
  j["allow_domains"] = encode(w.allowDomains);
  j["block_domains"] = encode(w.blockDomains);
  j["whitelist_mode"] = w.whitelistMode;
  j["safesearch"] = w.safesearch;
  j["youtube"] = w.youtube;
  if (w.youtubeChannels)
    j["youtube_channels"] = {{"mode", w.youtubeChannels->mode},
                             {"channels", encode(w.youtubeChannels->channels)}};
  if (w.youtubeShorts) j["youtube_shorts"] = *w.youtubeShorts;
  return j;
}

OJson encode(const Time& t) {
  OJson j = OJson::object();
  j["quota_min"] = {{"weekday", optionalInt(t.quotaMin.weekday)},
                    {"weekend", optionalInt(t.quotaMin.weekend)}};
  OJson windows = OJson::object();
  for (const auto& [day, list] : t.windows) windows[day] = encode(list);
  j["windows"] = std::move(windows);
  OJson bonus = OJson::array();
  for (const auto& b : t.bonus) {
    OJson e = OJson::object();
    if (!b.id.empty()) e["id"] = b.id;
    e["date"] = b.date;
    e["minutes"] = b.minutes;
    bonus.push_back(std::move(e));
  }
  j["bonus"] = std::move(bonus);
  j["bank_max_min"] = t.bankMaxMin;
  j["free_categories"] = encode(t.freeCategories);
  j["joker_min"] = t.jokerMin;
  if (!t.bedtime.empty()) j["bedtime"] = t.bedtime;
  if (t.grayscaleBeforeBedMin) j["grayscale_before_bed_min"] = *t.grayscaleBeforeBedMin;
  if (t.eyeBreakEveryMin) j["eye_break_every_min"] = *t.eyeBreakEveryMin;
  if (t.eyeBreakMin) j["eye_break_min"] = *t.eyeBreakMin;
  if (!t.webcamOff.empty()) j["webcam_off"] = encode(t.webcamOff);
  return j;
}

OJson encode(const std::vector<AppRule>& apps) {
  OJson a = OJson::array();
  for (const auto& r : apps)
    a.push_back({{"match", r.match},
                 {"value", r.value},
                 {"action", r.action},
                 {"limit_min", optionalInt(r.limitMin)}});
  return a;
}

OJson encode(const Alerts& a) {
  return {{"keywords_profile", a.keywordsProfile}};
}

OJson encode(const Variant& v) {
  OJson j = OJson::object();
  if (v.web) j["web"] = encode(*v.web);
  if (v.time) j["time"] = encode(*v.time);
  if (v.apps) j["apps"] = encode(*v.apps);
  if (v.browsersAllowed) j["browsers_allowed"] = encode(*v.browsersAllowed);
  if (v.alerts) j["alerts"] = encode(*v.alerts);
  return j;
}

}  // namespace

OJson EncodeChild(const Child& c) {
  OJson j = OJson::object();
  j["child_id"] = c.childId;
  j["name"] = c.name;
  j["windows_accounts"] = encode(c.windowsAccounts);
  j["web"] = encode(c.web);
  j["time"] = encode(c.time);
  j["apps"] = encode(c.apps);
  if (c.browsersAllowed) j["browsers_allowed"] = encode(*c.browsersAllowed);
  j["alerts"] = encode(c.alerts);
  j["paused"] = c.paused;
  if (c.trustMode) j["trust_mode"] = true;
  if (!c.missions.empty()) {
    OJson m = OJson::array();
    for (const auto& x : c.missions)
      m.push_back({{"id", x.id}, {"title", x.title}, {"minutes", x.minutes}, {"recurrence", x.recurrence}});
    j["missions"] = std::move(m);
  }
  if (c.holidayRules) j["holiday_rules"] = encode(*c.holidayRules);
  if (!c.examPeriods.empty()) {
    OJson e = OJson::array();
    for (const auto& x : c.examPeriods) {
      OJson p = {{"from", x.from}, {"to", x.to}};
      if (!x.label.empty()) p["label"] = x.label;
      p["rules"] = encode(x.rules);
      e.push_back(std::move(p));
    }
    j["exam_periods"] = std::move(e);
  }
  if (!c.custodyRules.empty()) {
    OJson r = OJson::object();
    for (const auto& [label, v] : c.custodyRules) r[label] = encode(v);
    j["custody_rules"] = std::move(r);
  }
  if (!c.custodyDays.empty()) {
    OJson d = OJson::object();
    for (const auto& [day, label] : c.custodyDays) d[day] = label;
    j["custody_days"] = std::move(d);
  }
  return j;
}

OJson EncodePolicy(const Policy& p) {
  OJson j = OJson::object();
  j["schema"] = p.schema;
  j["version"] = p.version;
  j["device_id"] = p.deviceId;
  j["issued_at"] = p.issuedAt;
  j["timezone"] = p.timezone;
  j["unfiltered_accounts"] = encode(p.unfilteredAccounts);
  j["default_child_id"] = p.defaultChildId;
  OJson children = OJson::array();
  for (const auto& c : p.children) children.push_back(EncodeChild(c));
  j["children"] = std::move(children);
  if (p.calendar)
    j["calendar"] = {{"school_holidays", encode(p.calendar->schoolHolidays)},
                     {"public_holidays", encode(p.calendar->publicHolidays)}};
  if (p.browserExtension) {
    const auto& b = *p.browserExtension;
    j["browser_extension"] = {{"chrome_id", b.chromeId},
                              {"edge_id", b.edgeId},
                              {"firefox_id", b.firefoxId},
                              {"firefox_url", b.firefoxUrl}};
  }
  return j;
}

std::string EncodePolicyText(const Policy& p) {
  return common::DumpJson(EncodePolicy(p));
}

}  // namespace velmora::policy
