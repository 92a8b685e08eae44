/*
 * Answers questions about a process from its recorded fields: which app rule applies, which
 * browser family it belongs to, and whether it is a VPN client, a game or an ordinary user app.
 * Normalize has to run first, because many comparisons are exact ones against lower-case names and
 * backslash paths. Evaluate builds on Match and ActionRank, while BlockReason builds on Classify
 * and IsPortable. The only mutable state shared between calls is the system drive letter, an
 * atomic used when judging install folders.
 */
#include <algorithm>
#include <atomic>
#include <cctype>

#include "internal/procwatch/proc.h"
#include "internal/procwatch/tables.h"

namespace velmora::procwatch {

namespace {

std::atomic<char> systemDrive{'c'};

char lower(char c) { return char(std::tolower(static_cast<unsigned char>(c))); }

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

template <class Table>
bool inTable(const Table& t, std::string_view name) {
  for (std::string_view v : t)
    if (v == name) return true;
  return false;
}

std::string_view trim(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return s.substr(b, e - b);
}

bool startsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// The glob proper. slashes: a "/" of the pattern stands for "\" (path rules).
bool glob(std::string_view pat, std::string_view text, bool slashes) {
  auto pc = [&](size_t i) {
    char c = lower(pat[i]);
    return slashes && c == '/' ? '\\' : c;
  };
  size_t p = 0, t = 0;
  size_t star = std::string_view::npos, mark = 0;
  // One remembered star: when a later literal run fails, the text resumes one byte after where
  // the star last started. A later star replaces the earlier one, which can never be needed
  // again, so the work stays bounded by pattern length times text length.
  while (t < text.size()) {
    if (p < pat.size() && pat[p] == '*') {
      while (p < pat.size() && pat[p] == '*') ++p;
      // star is the pattern position after the star and mark the text position where its match
      // began, so at first the star covers nothing.
      star = p;
      mark = t;
    } else if (p < pat.size() && (pat[p] == '?' || pc(p) == lower(text[t]))) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      // The star takes one more byte and the rest is tried again. For "a*bc" on "abbc", the first
      // "b" matches but "c" fails on the second, so mark moves from 1 to 2 and "bc" then fits.
      p = star;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pat.size() && pat[p] == '*') ++p;
  // The text is used up, so whatever remains of the pattern after trailing stars makes the match
  // fail.
  return p == pat.size();
}

std::string_view browserByExe(std::string_view exe, bool fold) {
  for (const auto& b : tables::kBrowsers)
    if (fold ? equalFold(b.exe, exe) : b.exe == exe) return b.family;
  return {};
}

// "^<d>:\\(program files|program files \(x86\)|windows)\\" or
// "^<d>:\\users\\[^\\]+\\appdata\\local\\(google\\chrome|microsoft\\edge|bravesoftware\\brave-browser|mozilla firefox)\\",
// matched by hand on the lower-cased path.
bool usualPlace(std::string_view path) {
  char d = systemDrive.load();
  if (path.size() < 3 || path[0] != d || path[1] != ':' || path[2] != '\\') return false;
  std::string_view rest = path.substr(3);
  for (std::string_view top : {"program files\\", "program files (x86)\\", "windows\\"})
    if (startsWith(rest, top)) return true;
  if (!startsWith(rest, "users\\")) return false;
  rest = rest.substr(6);
  size_t user = rest.find('\\');
  // The user folder must have a name and be followed by a backslash; "users\\appdata" with nothing
  // between the separators is refused.
  if (user == 0 || user == std::string_view::npos) return false;
  rest = rest.substr(user + 1);
  if (!startsWith(rest, "appdata\\local\\")) return false;
  rest = rest.substr(14);
  for (std::string_view vendor :
       {"google\\chrome\\", "microsoft\\edge\\", "bravesoftware\\brave-browser\\", "mozilla firefox\\"})
    if (startsWith(rest, vendor)) return true;
  return false;
}

}  // namespace

void Normalize(Proc& p) {
  for (char& c : p.Path) c = c == '/' ? '\\' : lower(c);
  for (char& c : p.Exe) c = lower(c);
  // A missing name is taken from the path already folded above: "C:/Jeux/Jeu.exe" gives "jeu.exe".
  // A name that is present is kept even if it differs from the path.
  if (p.Exe.empty() && !p.Path.empty()) {
    size_t slash = p.Path.rfind('\\');
    p.Exe = slash == std::string::npos ? p.Path : p.Path.substr(slash + 1);
  }
}

// Lower ranks win. An unknown action gives -1, which makes Evaluate skip the rule.
int ActionRank(std::string_view action) {
  if (action == "block") return 0;
  if (action == "limit") return 1;
  if (action == "always_allow") return 2;
  return -1;
}

// Rules that differ only in case or surrounding blanks of the value share a key: "exe" with "
// Jeu.EXE " gives "exe:jeu.exe".
std::string RuleKey(const policy::AppRule& r) {
  std::string key = r.match + ":";
  for (char c : trim(r.value)) key.push_back(lower(c));
  return key;
}

bool Glob(std::string_view pattern, std::string_view text) { return glob(pattern, text, false); }

bool Match(const policy::AppRule& r, const Proc& p) {
  std::string_view v = trim(r.value);
  // A blank value matches nothing, not even a process whose field is empty.
  if (v.empty()) return false;
  if (r.match == "exe") return glob(v, p.Exe, false);
  // The emptiness test matters because the pattern "*" would otherwise match a process whose path
  // is unknown. Package and publisher are guarded the same way.
  if (r.match == "path") return !p.Path.empty() && glob(v, p.Path, true);
  if (r.match == "package") return !p.Package.empty() && glob(v, p.Package, false);
  if (r.match == "publisher") return !p.Publisher.empty() && glob(v, p.Publisher, false);
  return false;
}

const policy::AppRule* Evaluate(const std::vector<policy::AppRule>& rules, const Proc& p) {
  const policy::AppRule* best = nullptr;
  // One above the weakest rank, so the first matching rule of any known action is taken.
  int bestRank = 3;
  for (const auto& r : rules) {
    int rank = ActionRank(r.action);
    // Only a strictly better rank replaces the choice, so among matching rules of equal rank the
    // earliest in the list wins. Match comes last, which spares the glob for rules that could not
    // win.
    if (rank < 0 || rank >= bestRank || !Match(r, p)) continue;
    best = &r;
    bestRank = rank;
  }
  return best;
}

std::string_view ClassifyExe(std::string_view exe) { return browserByExe(exe, true); }

std::string_view Classify(const Proc& p) {
  if (auto f = browserByExe(p.Exe, false); !f.empty()) return f;
  // The original name catches a renamed browser. It is compared without case because Normalize
  // does not fold it.
  if (!p.OriginalName.empty() && !equalFold(p.OriginalName, p.Exe))
    if (auto f = browserByExe(p.OriginalName, true); !f.empty()) return f;
  // Last resort for names listed with a path fragment: the fragment must occur in the path, unless
  // it is empty, in which case the name is enough.
  for (const auto& b : tables::kPathBrowsers)
    if (p.Exe == b.exe && (b.pathPart.empty() || p.Path.find(b.pathPart) != std::string::npos)) return b.family;
  return {};
}

// An unknown path counts as portable.
bool IsPortable(const Proc& p) { return p.Path.empty() || !usualPlace(p.Path); }

std::string_view BlockReason(const std::optional<std::vector<std::string>>& allowed, const Proc& p) {
  // An absent list means no browser restriction at all, while a present but empty list refuses
  // every recognised browser.
  if (!allowed) return {};
  std::string_view family = Classify(p);
  if (family.empty()) return {};
  bool ok = std::any_of(allowed->begin(), allowed->end(), [&](const std::string& a) { return equalFold(a, family); });
  if (!ok) return "browser_not_allowed";
  // Reached only for an allowed family, so the list takes precedence when both reasons would
  // apply.
  if (IsPortable(p)) return "browser_portable";
  return {};
}

bool IsVPN(const Proc& p) {
  if (inTable(tables::kVPN, p.Exe)) return true;
  if (p.OriginalName.empty()) return false;
  for (std::string_view v : tables::kVPN)
    if (equalFold(v, p.OriginalName)) return true;
  return false;
}

bool IsGame(const Proc& p) {
  if (inTable(tables::kGameExes, p.Exe)) return true;
  for (std::string_view f : tables::kGameFolders)
    if (p.Path.find(f) != std::string::npos) return true;
  return false;
}

bool IsUserApp(const Proc& p) {
  if (p.Exe.empty() || p.Path.empty() || inTable(tables::kSystemExes, p.Exe)) return false;
  for (std::string_view f : tables::kSystemFolders)
    if (p.Path.find(f) != std::string::npos) return false;
  // Skipping two characters drops the drive, so "d:\windows\x.exe" is excluded whichever letter it
  // has.
  if (p.Path.size() >= 2 && startsWith(std::string_view(p.Path).substr(2), "\\windows\\")) return false;
  return true;
}

bool HasLimited(const std::vector<policy::AppRule>& rules, const std::vector<const Proc*>& procs) {
  for (const Proc* p : procs) {
    if (IsGame(*p)) return true;
    const auto* r = Evaluate(rules, *p);
    // Ranks 0 and 1 are block and limit. Evaluate returns the strongest match, so an always_allow
    // rule cannot hide a limit that also matches.
    if (r && ActionRank(r->action) <= 1) return true;
  }
  return false;
}

std::string MainApp(const std::vector<const Proc*>& procs, const std::vector<std::string>& preferred) {
  const Proc* best = nullptr;
  int bestScore = 0;
  for (const Proc* p : procs) {
    if (!IsUserApp(*p)) continue;
    // A plain app scores 1, a recognised browser 2 and a preferred name 3; equal scores go to the
    // process with the greater Started.
    int score = Classify(*p).empty() ? 1 : 2;
    for (const auto& name : preferred)
      if (equalFold(name, p->Exe)) score = 3;
    // best is never null in the second test: the score is at least 1 and bestScore starts at 0, so
    // the first candidate enters through the first test.
    if (score > bestScore || (score == bestScore && p->Started > best->Started)) {
      best = p;
      bestScore = score;
    }
  }
  return best ? best->Exe : std::string();
}

// The result is a view into p and is valid only while p lives unchanged.
std::string_view DisplayName(const Proc& p) { return p.Exe.empty() ? std::string_view(p.Package) : p.Exe; }

void SetSystemDrive(std::string_view drive) {
  if (!drive.empty() && drive.back() == ':') drive.remove_suffix(1);
  // "D:" and "D" both store 'd'. Anything else, such as "D:\" or an empty text, leaves the current
  // letter in place.
  if (drive.size() != 1 || !std::isalpha(static_cast<unsigned char>(drive[0])) ||
      static_cast<unsigned char>(drive[0]) >= 0x80)
    return;
  systemDrive.store(lower(drive[0]));
}

}  // namespace velmora::procwatch
