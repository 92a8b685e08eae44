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
  dnsfilter::Decision d = dnsfilter::Decide(name, set, *effective);
  if (d.action == dnsfilter::Action::Block && (d.reason == "whitelist" || d.reason == "category") &&
      lists::Has(set, "ecole", lists::Normalize(name))) {
    return dnsfilter::Decision{dnsfilter::Action::Allow, "", "", "ecole"};
  }
  return d;
}

bool Decider::IsInfra(std::string_view name) const {
  if (!ServerHost.empty() && dnsfilter::CoversName(ServerHost, name)) return true;
  return dnsfilter::IsInfraDomain(name);
}

}  // namespace velmora::webpolicy
