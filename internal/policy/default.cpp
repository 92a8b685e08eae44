/*
 * Builds a web-filtering policy whose only child has the id in defaultChildId, so EffectiveChildAt
 * can give it to accounts that no child lists.
 */
#include "internal/policy/policy.h"

namespace velmora::policy {

Policy DefaultPolicy() {
  Child base;
  base.childId = "chd_base";
  base.name = "Filtrage de base";
  base.web.blockedCategories = {"adult", "malware", "phishing"};
  base.web.safesearch = true;
  base.web.youtube = kYouTubeModerate;

  Policy p;
  p.schema = kSchema;
  p.version = 0;
  p.timezone = "Europe/Paris";
  p.defaultChildId = "chd_base";
  p.children.push_back(std::move(base));
  return p;
}

}  // namespace velmora::policy
