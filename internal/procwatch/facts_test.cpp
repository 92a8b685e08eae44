#include <gtest/gtest.h>

#include <chrono>

#include "internal/procwatch/proc.h"

namespace velmora::procwatch {
namespace {

Proc P(std::string path, std::string exe = "", std::string original = "") {
  Proc p;
  p.PID = 10;
  p.Session = 1;
  p.Path = std::move(path);
  p.Exe = std::move(exe);
  p.OriginalName = std::move(original);
  Normalize(p);
  return p;
}

policy::AppRule R(std::string match, std::string value, std::string action, std::optional<int> limit = {}) {
  return policy::AppRule{std::move(match), std::move(value), std::move(action), limit};
}

TEST(Glob, Cases) {
  const std::string many(5000, 'a');
  struct Case {
    const char* pattern;
    const char* text;
    bool want;
  } cases[] = {
      {"roblox*.exe", "robloxplayerbeta.exe", true},
      {"ROBLOX*.EXE", "RobloxPlayerBeta.exe", true},
      {"roblox*.exe", "roblox.exe", true},
      {"roblox*.exe", "myroblox.exe", false},
      {"*", "", true},
      {"**", "abc", true},
      {"a**b", "ab", true},
      {"?", "", false},
      {"?", "é", false},  // one byte, and é is two
      {"??", "é", true},
      {"a?c", "abc", true},
      {"a*b*c", "axxbyyc", true},
      {"a*b*c", "axxbyy", false},
      {"*.exe", "game.exe.txt", false},
      {"", "", true},
      {"", "a", false},
      {"*a*a*a*a*a*a*a*a*b", many.c_str(), false},
  };
  for (const auto& c : cases) EXPECT_EQ(Glob(c.pattern, c.text), c.want) << c.pattern << " / " << c.text;
}

TEST(Glob, NoBlowUpOnLongTexts) {
  // Would take ages with naive backtracking; bounded by pattern x text here.
  std::string text(100000, 'a');
  std::string pattern;
  for (int i = 0; i < 30; ++i) pattern += "*a";
  pattern += "*b";
  EXPECT_FALSE(Glob(pattern, text));
}

TEST(Facts, MatchAndEvaluate) {
  Proc roblox = P("C:\\Users\\lea\\AppData\\Local\\Roblox\\Versions\\v1\\RobloxPlayerBeta.exe");
  EXPECT_EQ(roblox.Exe, "robloxplayerbeta.exe");
  EXPECT_TRUE(Match(R("exe", " roblox*.exe ", "block"), roblox));
  EXPECT_FALSE(Match(R("exe", "  ", "block"), roblox));
  // A path rule written with "/" matches the path written with "\".
  EXPECT_TRUE(Match(R("path", "c:/users/*/appdata/local/roblox/*", "block"), roblox));
  EXPECT_FALSE(Match(R("path", "*", "block"), P("", "x.exe")));
  EXPECT_FALSE(Match(R("package", "*", "block"), roblox));
  EXPECT_FALSE(Match(R("publisher", "*", "block"), roblox));
  EXPECT_FALSE(Match(R("title", "*", "block"), roblox));
  Proc pkg = roblox;
  pkg.Package = "Microsoft.MinecraftUWP_1.0_x64__8wekyb3d8bbwe";
  pkg.Publisher = "Mojang Studios";
  EXPECT_TRUE(Match(R("package", "microsoft.minecraft*", "block"), pkg));
  EXPECT_TRUE(Match(R("publisher", "mojang*", "block"), pkg));

  // The strongest action wins; among equals the earlier rule.
  std::vector<policy::AppRule> rules = {R("exe", "*", "always_allow"), R("exe", "roblox*", "limit", 30),
                                        R("exe", "*.exe", "quarantine"), R("exe", "robloxplayer*", "block"),
                                        R("exe", "*beta.exe", "block")};
  EXPECT_EQ(Evaluate(rules, roblox), &rules[3]);
  rules.resize(3);
  EXPECT_EQ(Evaluate(rules, roblox), &rules[1]);
  rules.resize(1);
  EXPECT_EQ(Evaluate(rules, roblox), &rules[0]);
  EXPECT_EQ(Evaluate({R("exe", "*", "quarantine")}, roblox), nullptr);
  EXPECT_EQ(RuleKey(R("exe", " Roblox Player*.EXE ", "limit")), "exe:roblox player*.exe");
}

TEST(Facts, Browsers) {
  struct Case {
    Proc p;
    std::string_view family;
    bool portable;
  } cases[] = {
      {P("C:\\Program Files\\Google\\Chrome\\Application\\chrome.exe"), "chrome", false},
      {P("C:\\Program Files (x86)\\Microsoft\\Edge\\Application\\msedge.exe"), "edge", false},
      {P("C:\\Users\\lea\\Desktop\\ff\\firefox.exe"), "firefox", true},
      {P("C:\\Users\\lea\\AppData\\Local\\Mozilla Firefox\\firefox.exe"), "firefox", false},
      {P("C:\\Users\\lea\\AppData\\Local\\Google\\Chrome\\Application\\chrome.exe"), "chrome", false},
      {P("C:\\Users\\\\AppData\\Local\\Google\\Chrome\\chrome.exe"), "chrome", true},  // no user name
      {P("D:\\Program Files\\Google\\Chrome\\chrome.exe"), "chrome", true},  // not the system drive
      {P("C:\\Users\\lea\\Games\\jeu.exe", "", "chrome.exe"), "chrome", true},  // renamed
      {P("C:\\Users\\lea\\AppData\\Local\\Programs\\Opera\\launcher.exe"), "opera", true},
      {P("C:\\Program Files\\Other\\launcher.exe"), "", false},
      {P("C:\\Users\\lea\\AppData\\Local\\Yandex\\YandexBrowser\\Application\\browser.exe"), "yandex", true},
      {P("C:\\Users\\lea\\Desktop\\Tor Browser\\Start Tor Browser.exe"), "tor", true},
      {P("", "chrome.exe"), "chrome", true},  // path unreadable: portable
      {P("C:\\Windows\\notepad.exe"), "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.p.Path + " " + c.p.Exe);
    EXPECT_EQ(Classify(c.p), c.family);
    EXPECT_EQ(IsPortable(c.p), c.portable);
  }
  EXPECT_EQ(ClassifyExe("Chrome.EXE"), "chrome");
  EXPECT_EQ(ClassifyExe("notepad.exe"), "");
}

TEST(Facts, BlockReason) {
  Proc chrome = P("C:\\Program Files\\Google\\Chrome\\Application\\chrome.exe");
  Proc ffDesk = P("C:\\Users\\lea\\Desktop\\firefox.exe");
  Proc ff = P("C:\\Program Files\\Mozilla Firefox\\firefox.exe");
  Proc word = P("C:\\Program Files\\Office\\winword.exe");
  std::optional<std::vector<std::string>> firefox = std::vector<std::string>{"FireFox"};
  EXPECT_EQ(BlockReason(firefox, chrome), "browser_not_allowed");
  EXPECT_EQ(BlockReason(firefox, ffDesk), "browser_portable");
  EXPECT_EQ(BlockReason(firefox, ff), "");
  EXPECT_EQ(BlockReason(firefox, word), "");
  // An explicit empty list allows no browser; no list at all is no browser rule.
  EXPECT_EQ(BlockReason(std::vector<std::string>{}, ff), "browser_not_allowed");
  EXPECT_EQ(BlockReason(std::nullopt, chrome), "");
  EXPECT_EQ(BlockReason(std::nullopt, ffDesk), "");
}

TEST(Facts, SystemDrive) {
  Proc onD = P("D:\\Program Files\\Mozilla Firefox\\firefox.exe");
  Proc onC = P("C:\\Program Files\\Mozilla Firefox\\firefox.exe");
  for (const char* bad : {"", ":", "DD:", "1:", "\xc3\xa9", "D::"}) {
    SetSystemDrive(bad);
    EXPECT_FALSE(IsPortable(onC)) << bad;
  }
  SetSystemDrive("D:");
  EXPECT_FALSE(IsPortable(onD));
  EXPECT_TRUE(IsPortable(onC));
  SetSystemDrive("c");
  EXPECT_TRUE(IsPortable(onD));
  EXPECT_FALSE(IsPortable(onC));
}

TEST(Facts, VpnGamesAndUserApps) {
  EXPECT_TRUE(IsVPN(P("C:\\Program Files\\NordVPN\\NordVPN.exe")));
  EXPECT_TRUE(IsVPN(P("C:\\Users\\lea\\Desktop\\x.exe", "", "OpenVPN.exe")));
  EXPECT_FALSE(IsVPN(P("C:\\Program Files\\x\\vpn.exe")));
  EXPECT_TRUE(IsGame(P("C:\\Program Files (x86)\\Steam\\steam.exe")));
  EXPECT_TRUE(IsGame(P("D:\\SteamLibrary\\steamapps\\common\\Portal\\portal.exe")));
  EXPECT_FALSE(IsGame(P("C:\\Program Files\\Steam Tools\\tool.exe")));
  struct Case {
    Proc p;
    bool user;
  } cases[] = {
      {P("C:\\Program Files\\Office\\winword.exe"), true},
      {P("", "winword.exe"), false},
      {P("C:\\Program Files\\Velmora\\velmora-ui.exe"), false},
      {P("C:\\Program Files\\Windows Defender\\msmpeng2.exe"), false},
      {P("C:\\Windows\\System32\\notepad.exe"), false},
      {P("D:\\Windows\\notepad.exe"), false},  // any drive
      {P("C:\\Program Files\\WindowsApps\\Microsoft.WindowsCalculator_1\\calc.exe"), true},
      {P("C:\\Program Files\\WindowsApps\\Microsoft.Windows.Photos_1\\photos.exe"), false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsUserApp(c.p), c.user) << c.p.Path;
}

TEST(Facts, MainApp) {
  Proc word = P("C:\\Program Files\\Office\\winword.exe");
  word.Started = 5;
  Proc excel = P("C:\\Program Files\\Office\\excel.exe");
  excel.Started = 9;
  Proc chrome = P("C:\\Program Files\\Google\\Chrome\\Application\\chrome.exe");
  chrome.Started = 1;
  Proc sys = P("C:\\Windows\\explorer.exe");
  sys.Started = 99;
  EXPECT_EQ(MainApp({&word, &excel}, {}), "excel.exe");  // tie: started last
  EXPECT_EQ(MainApp({&word, &excel, &chrome}, {}), "chrome.exe");
  EXPECT_EQ(MainApp({&word, &excel, &chrome}, {"WINWORD.EXE"}), "winword.exe");
  EXPECT_EQ(MainApp({&sys}, {}), "");
  EXPECT_EQ(MainApp({}, {}), "");
  Proc pkgOnly;
  pkgOnly.Package = "App_1";
  EXPECT_EQ(DisplayName(pkgOnly), "App_1");
  EXPECT_EQ(DisplayName(word), "winword.exe");
}

TEST(Facts, HasLimited) {
  Proc word = P("C:\\Program Files\\Office\\winword.exe");
  Proc steam = P("C:\\Program Files (x86)\\Steam\\steam.exe");
  EXPECT_FALSE(HasLimited({}, {&word}));
  EXPECT_TRUE(HasLimited({}, {&word, &steam}));
  EXPECT_TRUE(HasLimited({R("exe", "winword.exe", "limit")}, {&word}));
  EXPECT_TRUE(HasLimited({R("exe", "winword.exe", "block")}, {&word}));
  EXPECT_FALSE(HasLimited({R("exe", "winword.exe", "always_allow")}, {&word}));
}

}  // namespace
}  // namespace velmora::procwatch
