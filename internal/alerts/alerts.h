#pragma once
// Signs that a child may need help or is about to spend money: keyword lists by category checked
// against domain names and search texts, a fixed table of store and payment hosts, and whether a
// moment lies after the child's bedtime.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "internal/common/clock.h"
#include "internal/common/result.h"
#include "internal/common/strhash.h"
#include "internal/policy/effective_zone.h"
#include "internal/policy/policy.h"

namespace velmora::alerts {

// Lower-case, accents removed (NFD, nonspacing marks dropped, NFC), then rebuilt as a single
// space followed by every run of letters and decimal digits, each followed by one space:
// "Élève-Modèle.FR" -> " eleve modele fr ". A text without letters or digits gives " ".
// Bytes that are not UTF-8 only separate words.
std::string Normalize(std::string_view text);

struct Match {
  std::string category;
  std::string keyword;  // normalised, without its surrounding spaces
  friend bool operator==(const Match&, const Match&) = default;
};

// One keyword file: its name ("jeux.txt", "jeux_strict.txt") and its bytes.
struct KeywordFile {
  std::string name;
  std::string contents;
};

// Keyword lists by category, immutable once built: any number of threads may check at once.
class Detector {
 public:
  // Builds from files already read; names not ending in ".txt", or whose category would be
  // empty, are skipped.
  static Detector FromFiles(const std::vector<KeywordFile>& files);

  // The first keyword found, in this order: categories in ascending byte order, in each its
  // standard keywords, then for the "strict" profile its strict-only ones, each in file order.
  // The profile "off" finds nothing. A name with "xn--" labels is also checked in its Unicode
  // form, so that accented keywords can match internationalised names.
  std::optional<Match> Check(std::string_view profile, std::string_view text) const;

  // Every category of either kind, sorted.
  const std::vector<std::string>& Categories() const { return cats_; }
  size_t Size() const { return entries_.size(); }

 private:
  struct Entry {
    std::string keyword;  // normalised, with one space at each end
    size_t cat = 0;       // index into cats_
    bool strict = false;
  };
  // Best (lowest) rank of the entries found in a normalised text; entries_.size() when none.
  size_t firstIn(std::string_view normalized, bool strict) const;

  std::vector<std::string> cats_;
  std::vector<Entry> entries_;  // in checking order: the index is the rank
  // First word of a keyword -> ranks of the entries starting with it, ascending. A check only
  // looks at the keywords that begin with one of the text's words.
  std::unordered_map<std::string, std::vector<size_t>, common::StringHash, std::equal_to<>> byWord_;
};

// The "*.txt" files of a folder. A missing folder gives an empty detector; a listing or read
// error is returned and the caller keeps its previous detector.
common::Result<std::shared_ptr<const Detector>> Load(const std::filesystem::path& folder);

// Check through a published reference: an absent detector finds nothing.
std::optional<Match> Check(const std::shared_ptr<const Detector>& d, std::string_view profile,
                           std::string_view text);

// True for a store checkout or payment host and its sub-domains (case and one trailing dot
// ignored).
bool IsPurchaseDomain(std::string_view name);
// The built-in purchase hosts.
const std::vector<std::string_view>& PurchaseDomains();

// The bedtime of a weekday (0 = Sunday) in minutes after midnight: the child's "bedtime" when
// set (found only when it parses), else the latest end among that day's windows that parses.
std::optional<int> Bedtime(unsigned weekday, const policy::Child& c);

// Whether a local time (weekday 0 = Sunday, minutes after midnight) lies after bedtime: from
// today's bedtime until midnight, and before 05:00 when yesterday had one. A bedtime before noon
// never counts. Computed in minutes: as texts, "8:30" would sort after "20:00".
bool AfterBedtime(unsigned weekday, int minuteOfDay, const policy::Child& c);
// The same for an instant in a zone.
bool AfterBedtime(const policy::Zone& loc, common::SysTime t, const policy::Child& c);

}  // namespace velmora::alerts
