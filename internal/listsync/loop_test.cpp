// The list task's schedule on a fake clock: every wait is recorded and moves the clock.
#include <gtest/gtest.h>

#include <deque>

#include "internal/common/rfc3339.h"
#include "internal/listsync/loop.h"

namespace velmora::listsync {
namespace {

using namespace std::chrono;

common::SysTime at(const char* rfc3339) {
  auto t = common::ParseRFC3339(rfc3339);
  // A malformed text fails the test and shows itself in the message; the epoch returned instead
  // lets the test go on without reading an empty result.
  EXPECT_TRUE(t) << rfc3339;
  return t ? *t : common::SysTime{};
}

// Each row gives now, the fraction r, a zone and the expected instant. r counts in four-hour spans
// from 01:00: 0.5 adds two hours and gives 03:00, and 1 gives the latest moment, 05:00.
TEST(NextNightly, Table) {
  auto paris = policy::Zone::LoadOrUTC("Europe/Paris");
  policy::Zone utc;
  struct Case {
    const char* now;
    double r;
    // A reference, so the zones are declared before the table and outlive it.
    const policy::Zone& zone;
    const char* want;
  } cases[] = {
      {"2026-12-15T00:30:00Z", 0, utc, "2026-12-15T01:00:00Z"},
      {"2026-12-15T02:00:00Z", 0, utc, "2026-12-16T01:00:00Z"},
      {"2026-12-15T00:30:00Z", 1, utc, "2026-12-15T05:00:00Z"},
      {"2026-12-15T02:00:00Z", 0.5, utc, "2026-12-15T03:00:00Z"},
      {"2026-12-15T03:00:00Z", 0.5, utc, "2026-12-16T03:00:00Z"},  // exactly now: the next day
      // Paris in winter is UTC+1: 01:00 local is 00:00 UTC.
      {"2026-12-14T23:30:00Z", 0, paris, "2026-12-15T00:00:00Z"},
      {"2026-12-15T00:00:00Z", 0, paris, "2026-12-16T00:00:00Z"},
      // The night the clocks go forward (02:00 -> 03:00 on 29 March): 01:00 + 2 h is 04:00 local.
      {"2026-03-28T23:00:00Z", 0.5, paris, "2026-03-29T02:00:00Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(common::FormatRFC3339(NextNightly(at(c.now), c.zone, c.r)), c.want) << c.now << " r=" << c.r;
  }
}

// Drives RunLoop without real time or real work. sync, changed, prune and wait all append to
// events_, so comparing that one list checks the order of the calls as well as their arguments.
// results_ is the script: sync takes its front entry. RunLoop waits before each sync, and wait
// refuses once the script is empty, so front is not called on an empty deque.
class LoopTest : public ::testing::Test {
 protected:
  LoopTest() : sink_(std::make_shared<common::MemorySink>()) {
    deps_.log = std::make_shared<common::Logger>(std::vector<std::shared_ptr<common::LogSink>>{sink_});
    deps_.now = [this] { return std::pair{now_, policy::Zone()}; };
    deps_.fraction = [] { return 0.25; };  // 02:00
    deps_.sync = [this](std::stop_token) -> common::Result<SyncResult> {
      events_.push_back("sync");
      auto r = results_.front();
      results_.pop_front();
      return r;
    };
    deps_.changed = [this](const SyncResult& r) { events_.push_back("reload " + r.folder.string()); };
    deps_.prune = [this](const std::filesystem::path& keep) { events_.push_back("prune " + keep.string()); };
    deps_.wait = [this](seconds d, std::stop_token) {
      events_.push_back("wait " + std::to_string(d.count()));
      now_ += d;
      // The refused wait has already been recorded and has moved the clock, which is why an
      // expected list ends with a wait.
      return !results_.empty();  // stops once the scripted results are used up
    };
  }
  common::SysTime now_ = at("2026-12-15T10:00:00Z");
  std::deque<common::Result<SyncResult>> results_;
  std::vector<std::string> events_;
  std::shared_ptr<common::MemorySink> sink_;
  LoopDeps deps_;
};

// Takes the loop through the three outcomes of a sync: an error, a changed bundle and nothing new.
// The last one leads to neither a reload nor a prune.
TEST_F(LoopTest, FailureRetriesThenChangedReloadsPrunesAndWaitsForTheNight) {
  SyncResult changed;
  changed.changed = true;
  changed.folder = "/d/lists-0123456789ab";
  results_ = {common::Error::New("manifest.json : HTTP 503"), changed, SyncResult{}};
  RunLoop(deps_, {});
  // 10:00:30 first run fails; 10:10:30 succeeds; prune at 10:12:30; the night run at 02:00.
  long toNight = duration_cast<seconds>(at("2026-12-16T02:00:00Z") - at("2026-12-15T10:12:30Z")).count();
  // toNight is 13 h 47 min 30 s, or 49650 s. The third sync therefore runs exactly at 02:00, which
  // is not after now, so NextNightly takes the next date and the final wait is a full 86400 s.
  EXPECT_EQ(events_, (std::vector<std::string>{"wait 30", "sync", "wait 600", "sync", "reload /d/lists-0123456789ab",
                                               "wait 120", "prune /d/lists-0123456789ab",
                                               "wait " + std::to_string(toNight), "sync", "wait 86400"}));
  EXPECT_TRUE(sink_->Contains({"WARN", "téléchargement des listes", "erreur=\"manifest.json : HTTP 503\""}));
  EXPECT_TRUE(sink_->Contains({"INFO", "nouvelles listes téléchargées", "dossier=/d/lists-0123456789ab"}));
}

TEST_F(LoopTest, StopDuringTheFirstWaitEndsWithoutSync) {
  // Replaces the scripted wait with one that refuses at once, as a stop during the delay would.
  // The clock stays where it is.
  deps_.wait = [this](seconds d, std::stop_token) {
    events_.push_back("wait " + std::to_string(d.count()));
    return false;
  };
  RunLoop(deps_, {});
  EXPECT_EQ(events_, std::vector<std::string>{"wait 30"});
}

TEST(SleepFor, EndsEarlyOnStop) {
  std::stop_source src;
  // Requested beforehand, so the wait of an hour returns at once. In the second check no stop is
  // requested and the zero wait simply runs out, which counts as a completed wait.
  src.request_stop();
  EXPECT_FALSE(SleepFor(hours(1), src.get_token()));
  EXPECT_TRUE(SleepFor(seconds(0), std::stop_source().get_token()));
}

}  // namespace
}  // namespace velmora::listsync
