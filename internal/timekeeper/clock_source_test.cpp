// The rules and the time keeper take time only from injected clocks: a child who changes the
// PC's clock must not change what they decide.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

namespace fs = std::filesystem;

TEST(ClockSources, NoDirectReadsOfTheSystemClock) {
  const fs::path here = VELMORA_TIMEKEEPER_DIR;
  const fs::path policyDir = here.parent_path() / "policy";
  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator(here)) files.push_back(e.path());
  for (const auto& e : fs::directory_iterator(policyDir))
    if (e.path().filename().string().starts_with("effective")) files.push_back(e.path());
  const char* forbidden[] = {"system_clock::now", "steady_clock::now", "high_resolution_clock",
                             "gettimeofday",      "clock_gettime",     "time(nullptr)",
                             "time(NULL)",        "localtime",         "current_zone"};
  int scanned = 0;
  for (const auto& f : files) {
    auto ext = f.extension();
    if ((ext != ".cpp" && ext != ".h") || f.filename() == "clock_source_test.cpp") continue;
    std::ifstream in(f);
    std::stringstream ss;
    ss << in.rdbuf();
    const std::string text = ss.str();
    ++scanned;
    for (const char* word : forbidden) EXPECT_EQ(text.find(word), std::string::npos) << f << ": " << word;
  }
  EXPECT_GT(scanned, 8);
}

}  // namespace
