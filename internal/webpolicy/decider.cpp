#include "internal/dnsfilter/tables.h"
#include "internal/webpolicy/webpolicy.h"

namespace velmora::webpolicy {

dnsfilter::Decision Decider::Decide(bool homework, std::string_view name, const lists::Set* set,
                                    const policy::Child& rules) const {
  // Only the web rules take part in the decision; the rest of the child is not copied.
  const policy::Child* effective = &rules;
  policy::Child copy;
  if (homework || rules.web.whitelistMode) {
    copy.web = rules.web;
    effective = &copy;
  }
  if (homework) {
    copy.web.whitelistMode = true;
    copy.web.allowDomains.clear();
  }
  if (copy.web.whitelistMode) {
    for (auto d : dnsfilter::kInfraDomains) copy.web.allowDomains.emplace_back(d);
    if (!ServerHost.empty()) copy.web.allowDomains.push_back(ServerHost);
  }
  return DecidePrepared(name, set, *effective);
}

policy::Child Decider::Prepare(bool homework, const policy::Child& rules) const {
  policy::Child out;
  out.web = rules.web;
  if (homework) {
    out.web.whitelistMode = true;
    out.web.allowDomains.clear();
  }
  if (out.web.whitelistMode) {
    for (auto d : dnsfilter::kInfraDomains) out.web.allowDomains.emplace_back(d);
    if (!ServerHost.empty()) out.web.allowDomains.push_back(ServerHost);
  }
  // Normalised once here rather than for every query.
  for (auto* l : {&out.web.allowDomains, &out.web.blockDomains})
    for (auto& e : *l) e = lists::Normalize(e);
  return out;
}

dnsfilter::Decision Decider::DecidePrepared(std::string_view name, const lists::Set* set,
                                            const policy::Child& prepared) const {
  dnsfilter::Decision d = dnsfilter::Decide(name, set, prepared);
  if (d.action == dnsfilter::Action::Block && (d.reason == "whitelist" || d.reason == "category") &&
      lists::Has(set, "ecole", name)) {  // Has normalises, without a copy when it can
    return dnsfilter::Decision{dnsfilter::Action::Allow, "", "", "ecole"};
  }
  return d;
}

bool Decider::IsInfra(std::string_view name) const {
  if (!ServerHost.empty() && dnsfilter::CoversName(ServerHost, name)) return true;
  return dnsfilter::IsInfraDomain(name);
}

}  // namespace velmora::webpolicy
