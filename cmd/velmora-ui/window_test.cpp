/*
 * Checks how a window command line becomes a view with its options, how long a placeholder for
 * that view lasts, and when a run of it ends. The parsed result feeds both the lifetime and the
 * run. Runs use a fake clock that moves on by the time slept, so two minutes of waiting pass at
 * once.
 */
#include "cmd/velmora-ui/window.h"

#include <gtest/gtest.h>

namespace velmora::ui {
namespace {

using namespace std::chrono_literals;

TEST(Window, ParseAndLife) {
  struct Case {
    std::vector<std::string> words;
    bool ok;
    std::string view;
    std::optional<uint32_t> ppid;
    std::optional<std::chrono::seconds> life;
  } cases[] = {
      {{}, false, "", std::nullopt, std::nullopt},
      {{""}, false, "", std::nullopt, std::nullopt},
      {{"time", "ppid=12"}, true, "time", 12, std::nullopt},
      {{"overlay-end", "ppid=12", "secs=120", "variant=end"}, true, "overlay-end", 12, 125s},
      {{"overlay-eye", "secs=300"}, true, "overlay-eye", std::nullopt, 300s},
      {{"overlay-end", "secs=-30"}, true, "overlay-end", std::nullopt, 5s},
      {{"overlay-end", "secs=douze", "ppid=x"}, true, "overlay-end", std::nullopt, 5s},
      {{"overlay-eye", "secs=99999999999999999999"}, true, "overlay-eye", std::nullopt, 0s},
      {{"overlay-eye", "secs=1000000"}, true, "overlay-eye", std::nullopt, 86400s},
      {{"announce", "message=a=b", "sansegal", "ppid=0"}, true, "announce", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    auto w = ParseWindowArgs(c.words);
    ASSERT_EQ(w.has_value(), c.ok) << ::testing::PrintToString(c.words);
    if (!w) continue;
    EXPECT_EQ(w->view, c.view);
    EXPECT_EQ(w->ppid, c.ppid) << ::testing::PrintToString(c.words);
    // overlay-end lasts five seconds beyond its secs: 120 gives 125. A negative or unreadable
    // count is taken as 0, hence 5s, and 1000000 is capped at 86400. No value means that time
    // alone does not end the window.
    EXPECT_EQ(PlaceholderLife(*w), c.life) << ::testing::PrintToString(c.words);
  }
  auto w = ParseWindowArgs({"announce", "message=a=b", "sansegal"});
  // The value is cut at the first "=", so "a=b" survives whole, and a word without "=" leaves no
  // entry.
  EXPECT_EQ(w->args, (std::map<std::string, std::string>{{"message", "a=b"}}));
}

TEST(Window, PlaceholderEnds) {
  struct Case {
    std::vector<std::string> words;
    int parentDiesAfter;  // seconds; -1 never
    int wantSecs;
  } cases[] = {
      {{"overlay-end", "secs=120", "ppid=5"}, -1, 125},
      {{"overlay-eye", "secs=7", "ppid=5"}, -1, 7},
      {{"time", "ppid=5"}, 9, 10},  // checked every 2 seconds
      {{"overlay-end", "secs=120", "ppid=5"}, 3, 4},
  };
  for (const auto& c : cases) {
    common::FakeMonoClock mono;
    auto start = mono.Now();
    auto sink = std::make_shared<common::MemorySink>();
    common::Logger log({sink});
    PlaceholderDeps d{.parentAlive =
                          [&](uint32_t pid) {
                            EXPECT_EQ(pid, 5u);
                            // Death is judged on the fake clock. With polls every 2 seconds, a
                            // parent gone after 9 is still alive at 8 and found dead at 10.
                            return c.parentDiesAfter < 0 || mono.Now() - start < std::chrono::seconds(c.parentDiesAfter);
                          },
                      .sleep = [&](std::chrono::milliseconds ms) { mono.Advance(ms); },
                      .mono = &mono};
    auto w = ParseWindowArgs(c.words);
    EXPECT_EQ(RunPlaceholder(*w, log, d), 0);
    EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(mono.Now() - start).count(), c.wantSecs)
        << ::testing::PrintToString(c.words);
    EXPECT_TRUE(sink->Contains({"level=WARN", "\"fenêtre non affichée : pas encore disponible\"", "vue=" + c.words[0]}));
  }
}

}  // namespace
}  // namespace velmora::ui
