#pragma once
// Built-in tables of the filtering decision and the name tests over them. Values are the
// providers' documented host names; the tables never change after start.
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::dnsfilter {

// Encrypted-DNS endpoints, blocked whatever the parent allowed: browsers and the system would
// otherwise resolve around the local filter. Includes Firefox's canary domain, whose blocking
// tells Firefox not to switch its own encrypted DNS on.
extern const std::array<std::string_view, 7> kEncryptedDnsEndpoints;
// Firefox's canary: it keeps its own encrypted DNS off only when this name does not exist
// (NXDOMAIN or no address); any address, 0.0.0.0 included, means "go ahead".
inline constexpr std::string_view kCanaryDomain = "use-application-dns.net";

// Always-allowed infrastructure: connectivity probes, Windows Update and Microsoft delivery,
// Defender's cloud and the certificate-trust-list host, so whitelist and homework modes do not
// break the PC itself.
extern const std::array<std::string_view, 8> kInfraDomains;

struct HostRewrite {
  std::string_view from;
  std::string_view to;
};
// Search hosts sent to their engine's safe-search host (exact names).
extern const std::array<HostRewrite, 3> kSafeSearchHosts;
inline constexpr std::string_view kGoogleSafeSearchHost = "forcesafesearch.google.com";

// YouTube hosts (exact names) and the restricted-mode hosts they are sent to.
extern const std::array<std::string_view, 5> kYouTubeHosts;
inline constexpr std::string_view kYouTubeStrictHost = "restrict.youtube.com";
inline constexpr std::string_view kYouTubeModerateHost = "restrictmoderate.youtube.com";

// A table entry covers a name equal to it or ending with "." followed by it.
bool CoversName(std::string_view entry, std::string_view name);
bool IsEncryptedDnsEndpoint(std::string_view name);
bool IsInfraDomain(std::string_view name);

// The safe-search host for an exact search host of the table, if any (Google excluded).
std::optional<std::string_view> SafeSearchHost(std::string_view name);
// www.google.<cc>, www.google.<tld of 3>, or www.google.<co|com|org|net|gov|ac>.<cc>.
bool IsGoogleSearchHost(std::string_view name);
// The restricted-mode host for a YouTube host under mode "strict" or "moderate"; none otherwise.
std::optional<std::string_view> YouTubeRestrictHost(std::string_view name, std::string_view mode);

// The rewrite target of a normalised name under the child's settings, in this order: safe search
// (table, then Google) when safeSearch is on, then YouTube restricted mode. None: leave the name.
std::optional<std::string_view> SafeSearchTarget(std::string_view name, bool safeSearch,
                                                 std::string_view youtube);

// Whether one of the parents of the normalised name equals one of the entries once normalised:
// an entry covers itself and its subdomains; a single-label entry only the same single label.
bool MatchesAny(const std::vector<std::string>& entries, std::string_view name);

}  // namespace velmora::dnsfilter
