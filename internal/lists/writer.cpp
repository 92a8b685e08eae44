/*
 * Turns names or ready hashes into a ".vll" file. WriteVll normalises and hashes, then hands over
 * to WriteVllHashes, which sorts, writes a 16-byte header and the raw 64-bit hashes to a temporary
 * file and renames it into place. ParseView relies on this layout, and the search on the ascending
 * order.
 */
#include "internal/lists/writer.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <system_error>

#include "internal/lists/lists.h"

namespace velmora::lists {

common::Error WriteVll(std::span<const std::string> names, const std::filesystem::path& path) {
  std::vector<uint64_t> hashes;
  hashes.reserve(names.size());
  for (const auto& n : names) {
    std::string norm = Normalize(n);
    if (!norm.empty()) hashes.push_back(HashName(norm));
  }
  return WriteVllHashes(std::move(hashes), path);
}

common::Error WriteVllHashes(std::vector<uint64_t> hashes, const std::filesystem::path& path) {
  std::sort(hashes.begin(), hashes.end());
  // unique drops only neighbouring repeats, so it needs the sort before it: 7, 3, 7 becomes 3, 7,
  // 7, then 3, 7, and the header counts 2.
  hashes.erase(std::unique(hashes.begin(), hashes.end()), hashes.end());

  std::array<char, 16> header{'V', 'L', 'L', '1', 0, 0, 0, 0};
  const uint64_t n = hashes.size();
  std::memcpy(header.data() + 8, &n, sizeof n);

  std::filesystem::path tmp = path;
  tmp += ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    if (!out) return common::Errorf("écriture de la liste : ouverture de " + tmp.string() + " impossible");
    out.write(header.data(), header.size());
    out.write(reinterpret_cast<const char*>(hashes.data()),
              static_cast<std::streamsize>(hashes.size() * sizeof(uint64_t)));
    // Pushes the buffered bytes out now, so that a full disk shows in the test below; the
    // destructor would report nothing.
    out.flush();
    if (!out) {
      std::error_code ignored;
      std::filesystem::remove(tmp, ignored);
      return common::Errorf("écriture de la liste : écriture de " + tmp.string() + " impossible");
    }
  }
  std::error_code ec;
  std::filesystem::rename(tmp, path, ec);
  if (ec) {
    std::error_code ignored;
    std::filesystem::remove(tmp, ignored);
    return common::Errorf("écriture de la liste : " + ec.message());
  }
  return {};
}

}  // namespace velmora::lists
