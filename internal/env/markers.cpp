/*
 * Turns small files in the data directory into signals between processes. Writers store a
 * formatted time through one helper that drops errors; readers use either the file's age, its
 * content or its mere presence, depending on the marker. The content path goes through a size
 * limit, then trimming, a year check and the full parse.
 */
#include "internal/env/markers.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>

#include "internal/common/rfc3339.h"
#include "internal/env/fsutil.h"
#include "internal/env/paths.h"
#include "internal/env/trim.h"

namespace velmora::env {

namespace {

// A marker is one time; anything much longer is not one.
constexpr size_t kMarkerLimit = 256;
constexpr auto kUpdatingFor = std::chrono::minutes(10);

void writeTime(std::string_view name, common::SysTime t) {
  (void)fsutil::WriteWhole(DataFile(name), common::FormatRFC3339(t));
}

}  // namespace

std::optional<common::SysTime> ParseMarker(std::string_view text) {
  text = TrimSpace(text);
  // The clock counts nanoseconds in 64 bits: years outside 1678..2261 do not fit, and the
  // parser must not be asked to try.
  if (text.size() >= 4) {
    // Builds the year digit by digit, so "2026" goes 2, 20, 202, 2026. Text under four characters
    // skips this check and is left to the parser.
    int year = 0;
    for (char c : text.substr(0, 4)) {
      if (c < '0' || c > '9') return std::nullopt;
      year = year * 10 + (c - '0');
    }
    // The years at both ends of the 64-bit range fit partly and are left out whole, which also
    // leaves room for a zone offset that moves a time across New Year.
    if (year < 1678 || year > 2261) return std::nullopt;
  }
  auto t = common::ParseRFC3339(text);
  if (!t) return std::nullopt;
  return *t;
}

bool Updating(const common::WallClock& clock) {
  struct stat st;
  const auto p = DataFile(kUpdatingMarker);
  // The age comes from the modification time; the text inside is not read.
  if (::stat(p.c_str(), &st) != 0) return false;
  auto modified = common::SysTime(std::chrono::duration_cast<common::SysTime::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  return clock.Now() - modified < kUpdatingFor;
}

void MarkUpdating(const common::WallClock& clock) {
  writeTime(kUpdatingMarker, clock.Now());
}

void SetDNSUnavailable(common::SysTime since) {
  writeTime(kDNSUnavailableMarker, since);
}

void ClearDNSUnavailable() {
  ::unlink(DataFile(kDNSUnavailableMarker).c_str());
}

std::optional<common::SysTime> DNSUnavailableSince() {
  auto text = fsutil::ReadSmall(DataFile(kDNSUnavailableMarker), kMarkerLimit);
  if (!text) return std::nullopt;
  return ParseMarker(*text);
}

void RequestUpdateCheck(const common::WallClock& clock) {
  writeTime(kCheckUpdateMarker, clock.Now());
}

bool TakeUpdateCheckRequest() {
  return ::unlink(DataFile(kCheckUpdateMarker).c_str()) == 0;
}

}  // namespace velmora::env
