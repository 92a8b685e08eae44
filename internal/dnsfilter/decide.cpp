#include "internal/dnsfilter/dnsfilter.h"
#include "internal/dnsfilter/tables.h"
#include "internal/lists/lists.h"
#include "internal/policy/policy.h"

namespace velmora::dnsfilter {

namespace {

Decision block(std::string category, std::string reason) {
  return Decision{Action::Block, "", std::move(category), std::move(reason)};
}

// An allowed name may still be sent to a safe-search or restricted-mode host.
Decision rewriteOr(std::string_view name, const policy::Web& web, Decision def) {
  if (auto t = SafeSearchTarget(name, web.safesearch, web.youtube))
    return Decision{Action::Rewrite, std::string(*t), "", "safesearch"};
  return def;
}

}  // namespace

Decision Decide(std::string_view raw, const lists::Set* set, const policy::Child& rules) {
  // Names from queries are nearly always in normal form already: those skip the copy.
  std::string owned;
  std::string_view name = raw;
  if (!lists::IsNormal(raw)) {
    owned = lists::Normalize(raw);
    name = owned;
  }
  if (name.empty()) return {};
  const policy::Web& web = rules.web;
  // The name's hashes and its parents', computed once for every list below.
  const lists::Query q = lists::Query::FromNormalized(name);

  if (IsEncryptedDnsEndpoint(name) || (set && set->Has("doh", q))) return block("doh", "always");
  if (set && set->Has("chat_inconnus", q)) return block("chat_inconnus", "always");
  if (MatchesAny(web.allowDomains, name))
    return rewriteOr(name, web, Decision{Action::Allow, "", "", "allow_domains"});
  if (MatchesAny(web.blockDomains, name)) return block("", "block_domains");
  if (web.whitelistMode) return block("", "whitelist");
  if (set) {
    if (auto c = set->First(q, web.blockedCategories)) return block(std::move(*c), "category");
  }
  return rewriteOr(name, web, Decision{});
}

}  // namespace velmora::dnsfilter
