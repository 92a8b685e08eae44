/*
 * Opens a folder of ".vll" files as a Set and answers whether a domain or one of its parents is on
 * a list. Open maps each file, ParseView checks its header and size and returns a span straight
 * into the mapped bytes, and a SearchIndex is built over that span. A look-up goes from the list's
 * name to its List through find, then covers searches for the hashes of the Query until one hits.
 * The spans own nothing, so they hold only while the List's Mapping lives.
 */
#include <algorithm>
#include <cstring>
#include <system_error>

#include "internal/lists/lists.h"

namespace velmora::lists {

namespace {

constexpr size_t kHeader = 16;
constexpr std::string_view kExt = ".vll";

const common::Error& sizeMismatch() {
  static const common::Error e =
      common::Error::WrapText(kErrFormat.Text() + " : taille incohérente", kErrFormat);
  return e;
}

bool covers(std::span<const uint64_t> hashes, const SearchIndex& index, const Query& q) {
  const auto qs = q.hashes();
  // Start fetching the bucket of every parent at once, so their memory latencies overlap
  // instead of adding up one search after the other.
  if (qs.size() > 1)
    for (uint64_t h : qs) index.Prefetch(hashes, h);
  for (uint64_t h : qs)
    if (index.Contains(hashes, h)) return true;
  return false;
}

}  // namespace

common::Result<std::span<const uint64_t>> ParseView(std::span<const std::byte> b) {
  // The size test comes first, so that neither memcmp nor the memcpy of the count at offset 8
  // reads past a short file. Bytes 4 to 7 are not looked at.
  if (b.size() < kHeader || std::memcmp(b.data(), "VLL1", 4) != 0) return kErrFormat;
  uint64_t n = 0;
  std::memcpy(&n, b.data() + 8, sizeof n);
  const uint64_t room = (b.size() - kHeader) / 8;
  // Bounding n by room first keeps 8 * n from overflowing: with n = 2^61 the product wraps to 0
  // and a bare 16-byte header would pass. A file of 40 bytes has room for 3 entries, so only n = 3
  // is accepted.
  if (n > room || b.size() != kHeader + 8 * n) return sizeMismatch();
  const auto* first = reinterpret_cast<const uint64_t*>(b.data() + kHeader);
  return std::span<const uint64_t>(first, static_cast<size_t>(n));
}

const Set::List* Set::find(std::string_view list) const {
  auto it = index_.find(list);
  return it == index_.end() ? nullptr : &lists_[it->second];
}

bool Set::Has(std::string_view list, std::string_view domain) const {
  const List* l = find(list);
  return l != nullptr && covers(l->hashes, l->index, Query(domain));
}

bool Set::Has(std::string_view list, const Query& q) const {
  const List* l = find(list);
  return l != nullptr && covers(l->hashes, l->index, q);
}

std::optional<std::string> Set::First(std::string_view domain, std::span<const std::string> order) const {
  // Leaves before the Query is built, so nothing is hashed when no list could match.
  if (order.empty() || lists_.empty()) return std::nullopt;
  return First(Query(domain), order);
}

std::optional<std::string> Set::First(const Query& q, std::span<const std::string> order) const {
  for (const auto& name : order) {
    const List* l = find(name);
    // The caller's order decides: a domain on two lists gives the one that comes earlier in order.
    // A name without a list is passed over.
    if (l != nullptr && covers(l->hashes, l->index, q)) return name;
  }
  return std::nullopt;
}

std::vector<std::string> Set::Names() const {
  std::vector<std::string> out;
  out.reserve(lists_.size());
  for (const auto& l : lists_) out.push_back(l.name);
  return out;
}

size_t Set::Count(std::string_view list) const {
  const List* l = find(list);
  return l == nullptr ? 0 : l->hashes.size();
}

void Set::Close() {
  // index_ holds positions in lists_, so both are emptied together; a name left behind would lead
  // find past the end.
  index_.clear();
  lists_.clear();  // each List's Mapping releases its view
}

common::Result<Set> Open(const std::filesystem::path& folder) {
  std::vector<std::filesystem::path> paths;
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec);
  if (ec) {
    // No folder yet (nothing downloaded) is an empty set; any other failure is reported so the
    // caller keeps the lists it has.
    if (ec == std::errc::no_such_file_or_directory) return Set{};
    return common::Errorf("lecture du dossier des listes : " + ec.message());
  }
  // On an error, increment turns the iterator into the end one and the loop just stops; the test
  // of ec after it tells a failed read from a finished one.
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    const std::string base = it->path().filename().string();
    if (base.size() >= kExt.size() && base.compare(base.size() - kExt.size(), kExt.size(), kExt) == 0)
      paths.push_back(it->path());
  }
  if (ec) return common::Errorf("lecture du dossier des listes : " + ec.message());
  std::sort(paths.begin(), paths.end(), [](const auto& a, const auto& b) { return a.native() < b.native(); });

  Set set;  // on failure its destructor releases what was mapped so far
  for (const auto& p : paths) {
    const std::string base = p.filename().string();
    auto m = Mapping::Map(p, kHeader, kErrFormat);
    if (!m) return common::Error::Wrap(base, m.error());
    auto hashes = ParseView(m->bytes());
    if (!hashes) return common::Error::Wrap(base, hashes.error());
    std::string name = base.substr(0, base.size() - kExt.size());
    // The position is taken before the push, so it is the one the new List gets. The name is
    // copied here because the next statement moves it away.
    set.index_[name] = set.lists_.size();
    set.lists_.push_back(Set::List{std::move(name), *hashes, std::move(*m), SearchIndex::Build(*hashes)});
  }
  return set;
}

}  // namespace velmora::lists
