// Keyword lists and their check. Keywords are indexed by their first word when the detector is
// built, so a check looks only at the keywords that can start at one of the text's words instead
// of scanning every keyword of every category on each DNS answer.
#include <unicode/uidna.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>

#include "internal/alerts/alerts.h"

namespace velmora::alerts {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kExt = ".txt";
constexpr std::string_view kStrictSuffix = "_strict";

std::string_view trimSpace(std::string_view s) {
  auto isSpace = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

// The keywords of one file, normalised, with a space at each end, in file order.
std::vector<std::string> keywordsOf(std::string_view contents) {
  std::vector<std::string> out;
  while (!contents.empty()) {
    size_t nl = contents.find('\n');
    std::string_view line = contents.substr(0, nl);
    contents = nl == std::string_view::npos ? std::string_view{} : contents.substr(nl + 1);
    line = trimSpace(line);
    if (line.empty() || line.front() == '#') continue;
    std::string k = Normalize(line);
    // " " alone: nothing but punctuation or symbols, which could never match a word.
    if (k.size() > 1) out.push_back(std::move(k));
  }
  return out;
}

struct IdnaCloser {
  void operator()(UIDNA* p) const { uidna_close(p); }
};

const UIDNA* unicodeProfile() {
  static const std::unique_ptr<UIDNA, IdnaCloser> idna = [] {
    UErrorCode err = U_ZERO_ERROR;
    UIDNA* p = uidna_openUTS46(UIDNA_NONTRANSITIONAL_TO_UNICODE, &err);
    if (U_FAILURE(err)) p = nullptr;
    return std::unique_ptr<UIDNA, IdnaCloser>(p);
  }();
  return idna.get();
}

bool hasPunycodeLabel(std::string_view name) {
  for (size_t i = 0; i + 4 <= name.size(); ++i) {
    if ((i == 0 || name[i - 1] == '.') && (name[i] == 'x' || name[i] == 'X') &&
        (name[i + 1] == 'n' || name[i + 1] == 'N') && name[i + 2] == '-' && name[i + 3] == '-')
      return true;
  }
  return false;
}

// The Unicode form of a name with "xn--" labels; empty when it cannot be converted. A label
// that does not decode stays as it was, which is harmless for matching.
std::string toUnicode(std::string_view name) {
  const UIDNA* idna = unicodeProfile();
  if (idna == nullptr || name.size() > 1024) return {};
  std::array<char, 2048> buf{};
  UErrorCode err = U_ZERO_ERROR;
  UIDNAInfo info = UIDNA_INFO_INITIALIZER;
  int32_t len = uidna_nameToUnicodeUTF8(idna, name.data(), static_cast<int32_t>(name.size()), buf.data(),
                                        static_cast<int32_t>(buf.size()), &info, &err);
  if (U_FAILURE(err) || len <= 0) return {};
  return std::string(buf.data(), static_cast<size_t>(len));
}

}  // namespace

Detector Detector::FromFiles(const std::vector<KeywordFile>& files) {
  struct Lists {
    std::vector<std::string> std, strict;
  };
  std::map<std::string, Lists> byCat;  // std::string orders by unsigned bytes
  for (const auto& f : files) {
    std::string_view name = f.name;
    if (name.size() <= kExt.size() || !name.ends_with(kExt)) continue;
    name.remove_suffix(kExt.size());
    bool strict = name.ends_with(kStrictSuffix);
    if (strict) name.remove_suffix(kStrictSuffix.size());
    // "_strict.txt" names no category; an alert without a category would tell a parent nothing.
    if (name.empty()) continue;
    auto& dst = strict ? byCat[std::string(name)].strict : byCat[std::string(name)].std;
    for (auto& k : keywordsOf(f.contents)) dst.push_back(std::move(k));
  }

  Detector d;
  for (auto& [cat, lists] : byCat) {
    size_t ci = d.cats_.size();
    d.cats_.push_back(cat);
    for (auto& k : lists.std) d.entries_.push_back({std::move(k), ci, false});
    for (auto& k : lists.strict) d.entries_.push_back({std::move(k), ci, true});
  }
  for (size_t r = 0; r < d.entries_.size(); ++r) {
    std::string_view k = d.entries_[r].keyword;
    std::string_view first = k.substr(1, k.find(' ', 1) - 1);
    d.byWord_[std::string(first)].push_back(r);
  }
  return d;
}

size_t Detector::firstIn(std::string_view n, bool strict) const {
  size_t best = entries_.size();
  // n is " w1 w2 … wk ": every word starts right after a space.
  for (size_t pos = 1; pos < n.size();) {
    size_t end = n.find(' ', pos);
    if (end == std::string_view::npos) break;
    auto it = byWord_.find(n.substr(pos, end - pos));
    if (it != byWord_.end()) {
      for (size_t r : it->second) {
        if (r >= best) break;
        const Entry& e = entries_[r];
        if (e.strict && !strict) continue;
        if (n.compare(pos - 1, e.keyword.size(), e.keyword) == 0) {
          best = r;
          break;
        }
      }
    }
    pos = end + 1;
  }
  return best;
}

std::optional<Match> Detector::Check(std::string_view profile, std::string_view text) const {
  if (profile == "off" || entries_.empty()) return std::nullopt;
  const bool strict = profile == "strict";
  size_t best = entries_.size();
  std::string n = Normalize(text);
  if (n.size() > 2) best = firstIn(n, strict);
  if (hasPunycodeLabel(text)) {
    std::string u = toUnicode(text);
    if (!u.empty()) {
      std::string nu = Normalize(u);
      if (nu.size() > 2 && nu != n) best = std::min(best, firstIn(nu, strict));
    }
  }
  if (best == entries_.size()) return std::nullopt;
  const Entry& e = entries_[best];
  return Match{cats_[e.cat], e.keyword.substr(1, e.keyword.size() - 2)};
}

common::Result<std::shared_ptr<const Detector>> Load(const fs::path& folder) {
  std::error_code ec;
  if (!fs::exists(folder, ec) && !ec) return std::make_shared<const Detector>();
  std::vector<fs::path> paths;
  fs::directory_iterator it(folder, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const fs::path& p = it->path();
    if (p.extension() != kExt) continue;
    std::error_code fec;
    if (!it->is_regular_file(fec)) continue;
    paths.push_back(p);
  }
  if (ec) return common::Errorf("mots-clés : lecture du dossier " + folder.string() + " : " + ec.message());
  std::sort(paths.begin(), paths.end());

  std::vector<KeywordFile> files;
  for (const auto& p : paths) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream buf;
    if (in) buf << in.rdbuf();
    if (!in || in.bad()) return common::Errorf("mots-clés : lecture de " + p.filename().string() + " impossible");
    files.push_back({p.filename().string(), std::move(buf).str()});
  }
  return std::make_shared<const Detector>(Detector::FromFiles(files));
}

std::optional<Match> Check(const std::shared_ptr<const Detector>& d, std::string_view profile,
                           std::string_view text) {
  if (!d) return std::nullopt;
  return d->Check(profile, text);
}

}  // namespace velmora::alerts
