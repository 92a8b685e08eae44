/*
 * Runs the marker functions on real files under a temporary root, with a fake clock where age
 * matters. Files are written both through the functions and directly, so the readers also meet
 * content that the writers would not produce. One test runs several writers against a reader to
 * show that replacement is atomic, and another removes the directory to show that errors stay
 * silent.
 */
#include "internal/env/markers.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <thread>
#include <vector>

#include "internal/common/rfc3339.h"
#include "internal/env/paths.h"
#include "internal/platform/testroot.h"

namespace velmora::env {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

common::SysTime at(const char* t) {
  return *common::ParseRFC3339(t);
}

// Gives each test its own root with an existing data directory, since the marker writers do not
// create it.
class MarkersTest : public platform::testing::TempRoot {
 protected:
  void SetUp() override {
    TempRoot::SetUp();
    fs::create_directories(DataDir());
  }
  // Writes in place without the temporary file and rename, so a test can plant any text.
  static void write(std::string_view name, const std::string& text) { std::ofstream(DataFile(name)) << text; }
  static std::string read(std::string_view name) {
    std::ifstream in(DataFile(name));
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // Sets the file's times directly, so that a marker can be aged without waiting. The nanosecond
  // count is split into whole seconds and a remainder, used for both access and modification time.
  static void setModified(std::string_view name, common::SysTime t) {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
    struct timespec ts[2] = {{ns / 1000000000, ns % 1000000000}, {ns / 1000000000, ns % 1000000000}};
    ASSERT_EQ(::utimensat(AT_FDCWD, DataFile(name).c_str(), ts, 0), 0);
  }
};

TEST_F(MarkersTest, UpdatingLastsTenMinutesFromTheFileTime) {
  const auto now = at("2026-12-15T05:00:00Z");
  common::FakeWallClock clock(now);
  EXPECT_FALSE(Updating(clock));
  MarkUpdating(clock);
  // The marker holds the writer's time and nothing else.
  EXPECT_EQ(read(kUpdatingMarker), "2026-12-15T05:00:00Z");
  // The limit is exclusive: at exactly 10 minutes the update no longer counts as running. The
  // order does not matter, as each case sets the time afresh.
  struct Case {
    std::chrono::seconds age;
    bool updating;
  } cases[] = {{9min, true}, {11min, false}, {10min, false}, {0s, true}};
  for (auto c : cases) {
    SCOPED_TRACE(c.age.count());
    setModified(kUpdatingMarker, now - c.age);
    EXPECT_EQ(Updating(clock), c.updating);
  }
}

TEST_F(MarkersTest, DnsUnavailableRoundTrip) {
  EXPECT_FALSE(DNSUnavailableSince());
  const auto since = at("2026-12-15T04:59:30Z");
  SetDNSUnavailable(since);
  EXPECT_EQ(read(kDNSUnavailableMarker), "2026-12-15T04:59:30Z");
  EXPECT_EQ(DNSUnavailableSince(), since);
  ClearDNSUnavailable();
  EXPECT_FALSE(fs::exists(DataFile(kDNSUnavailableMarker)));
  EXPECT_FALSE(DNSUnavailableSince());
  ClearDNSUnavailable();  // nothing to remove: no harm
}

TEST_F(MarkersTest, DnsUnavailableReadsWhatOthersWrote) {
  // The first text checks trimming and the offset: 06:00 at +01:00 is 05:00 UTC. The years 9999
  // and 0001 fall outside the accepted range. The last text would be valid once trimmed, but its
  // 4096 blanks exceed the read limit, so it is refused before trimming.
  struct Case {
    std::string text;
    std::optional<common::SysTime> want;
  } cases[] = {
      {" \n2026-12-15T06:00:00+01:00\r\n", at("2026-12-15T05:00:00Z")},
      {"2026-12-15T05:00:00.5Z", at("2026-12-15T05:00:00.5Z")},
      {"", std::nullopt},
      {"hier", std::nullopt},
      {"2026-12-15T05:00:00Z trailing", std::nullopt},
      {"9999-12-31T23:59:59-23:59", std::nullopt},
      {"0001-01-01T00:00:00Z", std::nullopt},
      {std::string(4096, ' ') + "2026-12-15T05:00:00Z", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 40));
    write(kDNSUnavailableMarker, c.text);
    EXPECT_EQ(DNSUnavailableSince(), c.want);
  }
  // A folder in the marker's place reads as no marker.
  fs::remove(DataFile(kDNSUnavailableMarker));
  // The marker file left by the last case has to go first, or the folder could not take its name.
  fs::create_directory(DataFile(kDNSUnavailableMarker));
  EXPECT_FALSE(DNSUnavailableSince());
}

TEST_F(MarkersTest, ConcurrentWritersNeverShowAPartialMarker) {
  const auto base = at("2026-12-15T05:00:00Z");
  SetDNSUnavailable(base);
  std::vector<std::thread> writers;
  for (int w = 0; w < 4; ++w) {
    writers.emplace_back([&, w] {
      // Writer w covers the offsets w * 1000 to w * 1000 + 199, so the highest is 3199 seconds and
      // each valid reading stays below base + 4000.
      for (int i = 0; i < 200; ++i) SetDNSUnavailable(base + std::chrono::seconds(w * 1000 + i));
    });
  }
  int unreadable = 0;
  for (int i = 0; i < 500; ++i) {
    auto got = DNSUnavailableSince();
    // The marker was written before the threads started, so a missing value here would mean that a
    // replacement left a gap.
    if (!got || *got < base || *got >= base + std::chrono::seconds(4000)) ++unreadable;
  }
  // Joined before the directory is counted, because a running writer may still have its temporary
  // file there.
  for (auto& t : writers) t.join();
  EXPECT_EQ(unreadable, 0);
  // Only the marker itself is left: no temporary file behind.
  int entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(DataDir())) ++entries;
  EXPECT_EQ(entries, 1);
}

TEST_F(MarkersTest, WritersIgnoreAMissingDirectory) {
  // With the directory gone, the writers fail quietly and must not bring it back.
  fs::remove_all(DataDir());
  common::FakeWallClock clock(at("2026-12-15T05:00:00Z"));
  MarkUpdating(clock);
  SetDNSUnavailable(clock.Now());
  ClearDNSUnavailable();
  EXPECT_FALSE(Updating(clock));
  EXPECT_FALSE(DNSUnavailableSince());
  EXPECT_FALSE(fs::exists(DataDir()));
}

TEST_F(MarkersTest, UpdateCheckRequestIsTakenOnce) {
  EXPECT_FALSE(TakeUpdateCheckRequest());
  // Presence alone is the request, so text that is no time still counts.
  write(kCheckUpdateMarker, "any content");
  EXPECT_TRUE(TakeUpdateCheckRequest());
  EXPECT_FALSE(fs::exists(DataFile(kCheckUpdateMarker)));
  EXPECT_FALSE(TakeUpdateCheckRequest());
  RequestUpdateCheck();
  EXPECT_TRUE(TakeUpdateCheckRequest());
}

}  // namespace
}  // namespace velmora::env
