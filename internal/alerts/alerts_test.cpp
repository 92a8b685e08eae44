/*
 * Exercises the alerts module from text normalisation through keyword matching and folder loading
 * to purchase hosts and bedtime. Keyword tests build a detector from in-memory files or a
 * temporary folder, then check which category and keyword win. Bedtime tests pass weekdays and
 * minutes directly, then one real instant through a time zone. Tables carry the expected results,
 * and a failing row prints its input or label.
 */
#include "internal/alerts/alerts.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace velmora::alerts {
namespace {

namespace fs = std::filesystem;

TEST(Normalize, Table) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"Élève-Modèle.FR", " eleve modele fr "},
      {"", " "},
      {"--..!!", " "},
      {"JEU D'ARGENT!", " jeu d argent "},
      {"mes-jeux-d-argent", " mes jeux d argent "},
      {"  a\tb  ", " a b "},
      {"Ça coûte 20€", " ca coute 20 "},
      {"ÆSIR Ölü", " æsir olu "},  // not a mark: kept
      {"日本語テキスト", " 日本語テキスト "},
      {"٣ drogue", " ٣ drogue "},  // Arabic-Indic digit is Nd
      {"a\xff\xfe" "b", " a b "},  // invalid UTF-8 only separates
      {"crème\xcc\x81", " creme "},  // a combining accent already apart
  };
  for (const auto& c : cases) EXPECT_EQ(Normalize(c.in), c.want) << c.in;
}

Detector detectorOf(std::vector<KeywordFile> files) { return Detector::FromFiles(files); }

TEST(Check, Table) {
  // The lists also test clean-up: the "#" line and the blank line are dropped, "  casino  \r" is
  // trimmed, and notes.md is skipped for its extension. Ranks follow the sorted categories:
  // cannabis 0, casino royal 1, eleve nul 2, jeu d argent 3, casino 4, pari 5.
  Detector d = detectorOf({
      {"jeux.txt", "# argent en ligne\njeu d'argent\n\n  casino  \r\n"},
      {"jeux_strict.txt", "pari\n"},
      {"drogue.txt", "cannabis\ncasino royal\n"},
      {"harcelement.txt", "Élève nul\n"},
      {"notes.md", "cannabis\n"},
  });
  EXPECT_EQ(d.Categories(), (std::vector<std::string>{"drogue", "harcelement", "jeux"}));
  struct Case {
    std::string profile, text;
    std::optional<Match> want;
  } cases[] = {
      {"standard", "mes-jeux-d-argent", std::nullopt},  // jeux is not jeu
      {"standard", "jeu d argent", Match{"jeux", "jeu d argent"}},
      {"standard", "JEU D'ARGENT!", Match{"jeux", "jeu d argent"}},
      {"standard", "www.casino.fr", Match{"jeux", "casino"}},
      {"standard", "casinos.fr", std::nullopt},
      {"standard", "pari.example", std::nullopt},  // strict-only
      {"", "pari.example", std::nullopt},
      {"strict", "pari.example", Match{"jeux", "pari"}},
      {"off", "casino.fr", std::nullopt},
      {"standard", "casino-royal.com", Match{"drogue", "casino royal"}},  // first category wins
      {"standard", "acheter cannabis et casino", Match{"drogue", "cannabis"}},
      {"standard", "eleve-nul.fr", Match{"harcelement", "eleve nul"}},
      {"standard", "ab", std::nullopt},
      {"standard", "", std::nullopt},
      // "élève-nul" as an IDN label only matches in its Unicode form.
      {"standard", "xn--lve-nul-2xah.fr", Match{"harcelement", "eleve nul"}},
      {"standard", "XN--LVE-NUL-2XAH.FR.", Match{"harcelement", "eleve nul"}},
      {"standard", "xn--.fr", std::nullopt},
  };
  // The lowest rank wins: "casino-royal.com" matches both casino royal (1) and casino (4), so the
  // category is drogue. An empty profile behaves like "standard", without the strict keywords.
  for (const auto& c : cases) EXPECT_EQ(d.Check(c.profile, c.text), c.want) << c.profile << " " << c.text;
}

TEST(Check, FirstInOrderEvenWhenALaterWordStartsAnEarlierKeyword) {
  // The index goes word by word through the text; the answer must still be the first keyword in
  // checking order, not the first one met in the text.
  Detector d = detectorOf({{"a.txt", "zeta\nalpha\n"}, {"b.txt", "alpha\n"}});
  // zeta has rank 0 and alpha rank 1. The scan meets alpha first and keeps 1, then zeta lowers it
  // to 0, so stopping at the first hit would give the wrong answer.
  EXPECT_EQ(d.Check("standard", "alpha zeta"), (Match{"a", "zeta"}));
  // alpha is listed in both files, at ranks 1 and 2; the lower rank reports category a.
  EXPECT_EQ(d.Check("standard", "alpha"), (Match{"a", "alpha"}));
  // Standard before strict within a category, whatever the text order.
  Detector s = detectorOf({{"c_strict.txt", "un\n"}, {"c.txt", "deux\n"}});
  EXPECT_EQ(s.Check("strict", "un deux"), (Match{"c", "deux"}));
}

TEST(Check, AbsentDetectorAndBadFileNames) {
  EXPECT_EQ(Check(nullptr, "strict", "casino"), std::nullopt);
  Detector d = detectorOf({{"_strict.txt", "casino\n"}, {".txt", "casino\n"}, {"x.txt", "!!!\n#casino\n"}});
  // x.txt still creates its category although none of its lines survives, so the list is not empty
  // here and the second half of the condition decides.
  EXPECT_TRUE(d.Categories().empty() || d.Check("strict", "casino") == std::nullopt);
  EXPECT_EQ(d.Size(), 0u);
}

TEST(Check, FromSeveralThreadsAtOnce) {
  // DNS query tasks and pipe requests check the one published detector concurrently.
  auto d = std::make_shared<const Detector>(
      detectorOf({{"jeux.txt", "casino\n"}, {"harcelement.txt", "élève nul\n"}}));
  // Declared after d, so the threads are joined before d goes away; each lambda also holds its own
  // reference to the detector.
  std::vector<std::jthread> threads;
  for (int k = 0; k < 4; ++k)
    threads.emplace_back([d] {
      for (int i = 0; i < 200; ++i) {
        EXPECT_EQ(Check(d, "standard", "www.casino.fr"), (Match{"jeux", "casino"}));
        // This name takes the path through the one ICU converter that all threads share.
        EXPECT_EQ(Check(d, "standard", "xn--lve-nul-2xah.fr"), (Match{"harcelement", "eleve nul"}));
        // A near miss: the text has the word "eleve", which indexes "eleve nul", but the full
        // comparison fails at "modele".
        EXPECT_EQ(Check(d, "standard", "Élève-Modèle.FR"), std::nullopt);
      }
    });
}

class LoadDir : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X's, so it needs a writable string and not a path's
    // temporary text.
    std::string tmpl = (fs::temp_directory_path() / "alerts-test-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    std::error_code ec;
    // The error code is ignored because most tests using this fixture never create b.txt.
    fs::permissions(dir_ / "b.txt", fs::perms::owner_all, ec);
    fs::remove_all(dir_);
  }
  // The temporary stream closes at the end of the statement, so the text is on disk before Load
  // reads it. Binary mode keeps the bytes as given.
  void write(const std::string& name, const std::string& text) { std::ofstream(dir_ / name, std::ios::binary) << text; }
  fs::path dir_;
};

TEST_F(LoadDir, ReadsTxtFilesAndMissingFolderIsEmpty) {
  write("suicide.txt", "en finir\n");
  write("suicide_strict.txt", "disparaitre\n");
  write("readme", "en finir\n");
  // A directory with a matching extension must be passed over, not read as a keyword file.
  fs::create_directory(dir_ / "sub.txt");
  auto d = Load(dir_);
  ASSERT_TRUE(d.ok()) << d.error().Text();
  EXPECT_EQ((*d)->Categories(), std::vector<std::string>{"suicide"});
  EXPECT_EQ(Check(*d, "standard", "comment-en-finir.fr"), (Match{"suicide", "en finir"}));
  EXPECT_EQ(Check(*d, "standard", "disparaître"), std::nullopt);
  // The list has no accent and the text has one; both normalise to "disparaitre".
  EXPECT_EQ(Check(*d, "strict", "disparaître"), (Match{"suicide", "disparaitre"}));

  auto none = Load(dir_ / "absent");
  ASSERT_TRUE(none.ok());
  EXPECT_EQ((*none)->Size(), 0u);
}

TEST_F(LoadDir, UnreadableFileFailsTheWholeLoad) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads any file";
  write("a.txt", "x\n");
  write("b.txt", "y\n");
  fs::permissions(dir_ / "b.txt", fs::perms::none);
  // a.txt is readable and sorts first, yet its keywords are not returned: a load gives the
  // complete set or an error, so a caller cannot swap in a partial list.
  auto d = Load(dir_);
  ASSERT_FALSE(d.ok());
  EXPECT_EQ(d.error().Text(), "mots-clés : lecture de b.txt impossible");
}

TEST_F(LoadDir, FolderThatIsAFileFails) {
  write("plain", "x");
  // The path exists, so this is not the missing-folder case that yields an empty detector; listing
  // it fails and the error is passed on.
  auto d = Load(dir_ / "plain");
  EXPECT_FALSE(d.ok());
}

TEST(IsPurchaseDomain, Table) {
  // Pins the size of the built-in table: adding or removing a host means changing this number too.
  EXPECT_EQ(PurchaseDomains().size(), 25u);
  struct Case {
    std::string name;
    bool want;
  } cases[] = {
      {"store.steampowered.com", true},
      {"STORE.SteamPowered.com.", true},
      {"eu.store.steampowered.com", true},   // sub-domain
      {"fakestore.steampowered.com", false},  // same ending without a dot
      {"steampowered.com", false},
      {"paysafecard.com", true},
      {"my.paysafecard.com", true},
      {"notpaysafecard.com", false},
      {"", false},
      {".", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsPurchaseDomain(c.name), c.want) << c.name;
}

policy::Child childWith(std::string bedtime, policy::Windows w = {}) {
  policy::Child c;
  c.time.bedtime = std::move(bedtime);
  c.time.windows = std::move(w);
  return c;
}

int hm(int h, int m) { return h * 60 + m; }

TEST(AfterBedtime, Table) {
  const auto b2130 = childWith("21:30");
  const auto b1100 = childWith("11:00");
  const auto padded = childWith(" 21:30 ");
  // A bedtime that is set but does not parse gives none at all; the 20:00 window end must not take
  // its place.
  const auto broken = childWith("21h30", {{"tue", {{"07:00", "20:00"}}}});
  // No bedtime: the latest window end, compared in minutes (8:30 is the morning).
  const auto hmWindows = childWith("", {{"tue", {{"7:00", "8:30"}, {"16:00", "20:00"}}}});
  // The latest end, 11:30, is 690 minutes, before noon at 720, so it never counts as a bedtime.
  const auto morningOnly = childWith("", {{"tue", {{"7:00", "11:30"}}}});
  // 24:00 is minute 1440, which no minute of the day reaches, so Tuesday evening stays false.
  // After midnight, only yesterday having a bedtime of noon or later matters, so 00:30 on
  // Wednesday is true.
  const auto midnight = childWith("24:00");
  constexpr unsigned kTue = 2, kWed = 3;
  struct Case {
    const char* what;
    // Points at the children above, which must outlive the table.
    const policy::Child* c;
    unsigned wd;
    int min;
    bool want;
  } cases[] = {
      {"21:30 at 23:00", &b2130, kTue, hm(23, 0), true},
      {"21:30 at 02:00 next night", &b2130, kWed, hm(2, 0), true},
      {"21:30 at 21:29", &b2130, kTue, hm(21, 29), false},
      {"21:30 at 21:30", &b2130, kTue, hm(21, 30), true},
      {"21:30 at 05:00", &b2130, kWed, hm(5, 0), false},
      {"blanks around", &padded, kTue, hm(22, 0), true},
      {"11:00 at 12:00", &b1100, kTue, hm(12, 0), false},
      {"11:00 at 23:59", &b1100, kTue, hm(23, 59), false},
      {"11:00 at 02:00", &b1100, kWed, hm(2, 0), false},
      {"unparsable bedtime is not replaced", &broken, kTue, hm(23, 0), false},
      {"H:MM windows at 21:00", &hmWindows, kTue, hm(21, 0), true},
      {"H:MM windows at 19:00", &hmWindows, kTue, hm(19, 0), false},
      {"H:MM windows at 09:00", &hmWindows, kTue, hm(9, 0), false},
      {"H:MM windows, Wednesday 02:00", &hmWindows, kWed, hm(2, 0), true},
      {"H:MM windows, Tuesday 02:00 (Monday has none)", &hmWindows, kTue, hm(2, 0), false},
      {"morning windows only", &morningOnly, kTue, hm(13, 0), false},
      {"24:00 at 23:59", &midnight, kTue, hm(23, 59), false},
      {"24:00 at 00:30", &midnight, kWed, hm(0, 30), true},
      {"Saturday night into Sunday", &b2130, 0, hm(1, 0), true},
  };
  // Before 05:00 the previous weekday's bedtime is used: Sunday, 0, looks up Saturday, 6. At 05:00
  // sharp the new day applies, and minute 300 is short of 21:30, minute 1290.
  for (const auto& c : cases) EXPECT_EQ(AfterBedtime(c.wd, c.min, *c.c), c.want) << c.what;

  EXPECT_EQ(Bedtime(kTue, hmWindows), hm(20, 0));
  EXPECT_EQ(Bedtime(kWed, hmWindows), std::nullopt);
  EXPECT_EQ(Bedtime(kTue, broken), std::nullopt);
}

TEST(AfterBedtime, InAZone) {
  auto paris = policy::Zone::Load("Europe/Paris");
  ASSERT_TRUE(paris);
  // 2026-12-15 is a Tuesday; 22:10 UTC is 23:10 in Paris.
  auto t = date::sys_days(date::year{2026} / 12 / 15) + std::chrono::hours(22) + std::chrono::minutes(10);
  // 23:10 in Paris is minute 1390, past the bedtime at 1380.
  EXPECT_TRUE(AfterBedtime(*paris, t, childWith("23:00")));
  // The same instant read as UTC is 22:10, minute 1330, still before bedtime: the answer depends
  // on the zone passed.
  EXPECT_FALSE(AfterBedtime(policy::Zone{}, t, childWith("23:00")));
}

}  // namespace
}  // namespace velmora::alerts
