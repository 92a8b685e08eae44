/*
 * Classifies host names against small fixed tables and picks the host that safe search or
 * restricted YouTube sends them to. Endpoint, infrastructure and caller-supplied entries match
 * through CoversName, subdomains included, while the rewrite tables need an exact name. Comparison
 * is byte for byte, so names must arrive in lower case and without a trailing dot; MatchesAny
 * normalises its entries but not the name.
 */
#include "internal/dnsfilter/tables.h"

#include "internal/lists/lists.h"

namespace velmora::dnsfilter {

const std::array<std::string_view, 7> kEncryptedDnsEndpoints = {
    "dns.google",                  // Google Public DNS
    "cloudflare-dns.com",          // Cloudflare
    "mozilla.cloudflare-dns.com",  // Cloudflare's resolver for Firefox
    "dns.quad9.net",               // Quad9
    "doh.opendns.com",             // OpenDNS
    "dns.nextdns.io",              // NextDNS
    kCanaryDomain,                 // Firefox's canary domain
};

const std::array<std::string_view, 8> kInfraDomains = {
    "msftconnecttest.com",        // network connectivity probe
    "msftncsi.com",               // network connectivity probe (older systems)
    "windowsupdate.com",          // Windows Update
    "update.microsoft.com",       // Windows Update
    "download.microsoft.com",     // Microsoft downloads
    "delivery.mp.microsoft.com",  // Microsoft delivery
    "wdcp.microsoft.com",         // Microsoft Defender cloud protection
    "ctldl.windowsupdate.com",    // certificate trust lists
};

const std::array<HostRewrite, 3> kSafeSearchHosts = {{
    {"www.bing.com", "strict.bing.com"},
    {"duckduckgo.com", "safe.duckduckgo.com"},
    {"www.duckduckgo.com", "safe.duckduckgo.com"},
}};

const std::array<std::string_view, 5> kYouTubeHosts = {
    "www.youtube.com",          "m.youtube.com", "youtubei.googleapis.com", "youtube.googleapis.com",
    "www.youtube-nocookie.com",
};

bool CoversName(std::string_view entry, std::string_view name) {
  if (name == entry) return true;
  // The size test keeps the index from going below zero, and the dot test keeps the match on a
  // label boundary. For the entry dns.google, x.dns.google has a dot at index 1 and matches;
  // mydns.google has a y there and does not.
  return name.size() > entry.size() && name.ends_with(entry) && name[name.size() - entry.size() - 1] == '.';
}

bool IsEncryptedDnsEndpoint(std::string_view name) {
  for (auto e : kEncryptedDnsEndpoints)
    if (CoversName(e, name)) return true;
  return false;
}

bool IsInfraDomain(std::string_view name) {
  for (auto e : kInfraDomains)
    if (CoversName(e, name)) return true;
  return false;
}

std::optional<std::string_view> SafeSearchHost(std::string_view name) {
  for (const auto& r : kSafeSearchHosts)
    if (r.from == name) return r.to;
  return std::nullopt;
}

bool IsGoogleSearchHost(std::string_view name) {
  constexpr std::string_view kPrefix = "www.google.";
  if (!name.starts_with(kPrefix)) return false;
  std::string_view tail = name.substr(kPrefix.size());
  size_t dot = tail.find('.');
  // One label left: com or fr passes on length alone, an empty tail or info does not.
  if (dot == std::string_view::npos) return tail.size() == 2 || tail.size() == 3;
  std::string_view second = tail.substr(0, dot);
  std::string_view country = tail.substr(dot + 1);
  if (country.size() != 2 || country.find('.') != std::string_view::npos) return false;
  for (std::string_view s : {"co", "com", "org", "net", "gov", "ac"})
    if (second == s) return true;
  return false;
}

std::optional<std::string_view> YouTubeRestrictHost(std::string_view name, std::string_view mode) {
  std::string_view target;
  if (mode == "strict")
    target = kYouTubeStrictHost;
  else if (mode == "moderate")
    target = kYouTubeModerateHost;
  else
    return std::nullopt;
  for (auto h : kYouTubeHosts)
    if (h == name) return target;
  return std::nullopt;
}

std::optional<std::string_view> SafeSearchTarget(std::string_view name, bool safeSearch,
                                                 std::string_view youtube) {
  if (safeSearch) {
    if (auto t = SafeSearchHost(name)) return t;
    if (IsGoogleSearchHost(name)) return kGoogleSafeSearchHost;
  }
  // YouTube mode applies even with safe search off, and is reached when neither search test
  // matched.
  return YouTubeRestrictHost(name, youtube);
}

namespace {

// Entries usually arrive already in normal form; those skip the copy.
bool alreadyNormal(std::string_view s) {
  for (char c : s) {
    const auto u = static_cast<unsigned char>(c);
    if (u >= 0x80 || u <= ' ' || (c >= 'A' && c <= 'Z')) return false;
  }
  return s.empty() || s.back() != '.';
}

}  // namespace

bool MatchesAny(const std::vector<std::string>& entries, std::string_view name) {
  // Declared outside the loop because e may view it until the end of the pass.
  std::string scratch;
  for (const auto& raw : entries) {
    std::string_view e = raw;
    if (!alreadyNormal(e)) {
      scratch = lists::Normalize(raw);
      e = scratch;
    }
    // Tested before the dot rule so that a single-label entry still matches itself; an empty entry
    // matches only an empty name.
    if (name == e) return true;
    // Parents are the suffixes that still hold a dot, so a single-label entry never covers a
    // longer name.
    if (e.find('.') != std::string_view::npos && CoversName(e, name)) return true;
  }
  return false;
}

}  // namespace velmora::dnsfilter
