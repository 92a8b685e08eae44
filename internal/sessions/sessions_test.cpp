#include "internal/sessions/sessions.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <map>

#include "internal/platform/wts.h"
#include "internal/sessions/api.h"

using namespace velmora::sessions;
using velmora::common::Error;
using velmora::common::Result;

namespace {

std::string record(uint32_t level, uint32_t flags, size_t size = 232) {
  std::string r(std::max<size_t>(size, 20), '\0');
  for (int i = 0; i < 4; ++i) {
    r[i] = char(level >> (8 * i));
    r[16 + i] = char(flags >> (8 * i));
  }
  r.resize(size);
  return r;
}

// A scripted system: sessions with a state, an optional user and an extended-information
// record; accounts with their SIDs.
class FakeApi final : public Api {
 public:
  struct S {
    uint32_t state;
    std::string sid;  // empty: no token
    std::string user;
    Result<std::string> info = std::string();
  };
  std::vector<std::pair<uint32_t, S>> sessions;
  std::vector<std::pair<std::string, std::string>> users;  // name, SID ("" = lookup fails)
  std::vector<std::string> admins;
  bool adminsFail = false;
  std::vector<std::string> started;  // command lines
  std::vector<std::string> dirs;

  Result<std::vector<SessionEntry>> EnumerateSessions() override {
    std::vector<SessionEntry> out;
    for (auto& [id, s] : sessions) out.push_back({id, s.state});
    return out;
  }
  const S* find(uint32_t id) {
    for (auto& [sid, s] : sessions)
      if (sid == id) return &s;
    return nullptr;
  }
  Result<Token> QueryUserToken(uint32_t id) override {
    auto s = find(id);
    if (!s || s->sid.empty()) return Error::New("pas de jeton");
    Token t;
    t.account.sid = s->sid;
    t.account.name = s->user;
    t.session = id;
    return t;
  }
  Result<std::string> QueryUserName(uint32_t id) override {
    auto s = find(id);
    if (!s) return Error::New("inconnue");
    return s->user;
  }
  Result<std::string> QuerySessionInfoEx(uint32_t id) override {
    auto s = find(id);
    if (!s) return Error::New("inconnue");
    return s->info;
  }
  Result<std::vector<std::string>> CreateEnvironmentBlock(const Token&) override {
    return std::vector<std::string>{"A=1"};
  }
  Result<velmora::platform::ProcessHandle> CreateProcessAsUser(const Token&, std::string_view cmd,
                                                               const std::vector<std::string>&,
                                                               std::string_view dir) override {
    started.emplace_back(cmd);
    dirs.emplace_back(dir);
    return velmora::platform::ProcessHandle(-1);
  }
  Error LogoffSession(uint32_t) override { return Error::New("refusé"); }
  Error LockWorkStation() override { return {}; }
  Result<std::string> SelfPath() override {
    return std::string("C:\\Program Files\\Velmora\\velmora-svc.exe");
  }
  Result<std::vector<std::string>> GroupMembers(std::string_view sid) override {
    if (adminsFail || sid != "S-1-5-32-544") return Error::New("groupe");
    return admins;
  }
  Result<std::vector<std::string>> UserNames() override {
    std::vector<std::string> out;
    for (auto& u : users) out.push_back(u.first);
    return out;
  }
  Result<std::string> LookupSid(std::string_view name) override {
    for (auto& u : users)
      if (u.first == name && !u.second.empty()) return u.second;
    return Error::New("introuvable");
  }
};

constexpr const char* kLea = "S-1-5-21-1-2-3-1001";
constexpr const char* kTom = "S-1-5-21-1-2-3-1002";

TEST(List, KeepsUserSessionsAndReadsTheLockState) {
  auto api = std::make_shared<FakeApi>();
  api->sessions = {
      {0, {4, "S-1-5-18", "", record(1, 1)}},   // services: never listed
      {1, {0, kLea, "lea", record(1, 0)}},      // active, locked
      {2, {0, kTom, "tom", record(1, 1)}},      // active, unlocked
      {3, {4, kLea, "lea", record(1, 0)}},      // disconnected: never locked
      {4, {1, kTom, "tom", record(1, 0)}},      // connected but not active
      {5, {0, "", "", record(1, 1)}},           // no user token
      {6, {6, kTom, "tom", record(1, 1)}},      // listening state
      {7, {0, kTom, "", Error::New("échec")}},  // lock query fails: not locked, no name
      {8, {0, kTom, "tom", record(1, 0, 16)}},  // too short for the flags word
      {9, {0, kTom, "tom", record(2, 0)}},      // another level
      {65536, {0, kTom, "tom", record(1, 1)}},  // listener
  };
  auto list = NewWithApi(api)->List();
  ASSERT_TRUE(list) << list.error().Text();
  struct Want {
    uint32_t id;
    const char* user;
    bool connected, locked, usable;
  };
  const Want want[] = {
      {1, "lea", true, true, false},   {2, "tom", true, false, true}, {3, "lea", false, false, false},
      {4, "tom", false, false, false}, {7, "", true, false, true},    {8, "tom", true, false, true},
      {9, "tom", true, false, true},
  };
  ASSERT_EQ(list->size(), std::size(want));
  for (size_t i = 0; i < std::size(want); ++i) {
    const auto& got = (*list)[i];
    EXPECT_EQ(got.ID, want[i].id);
    EXPECT_EQ(got.User, want[i].user) << got.ID;
    EXPECT_EQ(got.Connected, want[i].connected) << got.ID;
    EXPECT_EQ(got.Locked, want[i].locked) << got.ID;
    EXPECT_EQ(got.Usable(), want[i].usable) << got.ID;
  }
  EXPECT_EQ(LoggedSIDs(*list), (std::vector<std::string>{kLea, kTom}));
}

TEST(RawLockFlags, ReportsWordsSizeOrError) {
  auto api = std::make_shared<FakeApi>();
  api->sessions = {{1, {0, kLea, "lea", record(1, 0xFFFFFFFF)}},
                   {2, {0, kLea, "lea", std::string(12, '\x01')}},
                   {3, {0, kLea, "lea", Error::New("refusé")}}};
  auto s = NewWithApi(api);
  auto r = s->RawLockFlags(1);
  EXPECT_EQ(r.Level, 1u);
  EXPECT_EQ(r.Flags, 0xFFFFFFFFu);
  EXPECT_EQ(r.Size, 232u);
  EXPECT_FALSE(r.Err);
  r = s->RawLockFlags(2);
  EXPECT_EQ(r.Level + r.Flags + r.Size, 0u);
  EXPECT_FALSE(r.Err);
  EXPECT_EQ(s->RawLockFlags(3).Err.Text(), "refusé");
}

TEST(StartInSession, CommandLineFolderAndErrors) {
  auto api = std::make_shared<FakeApi>();
  api->sessions = {{0, {4, "", ""}}, {1, {0, kLea, "lea"}}};
  auto s = NewWithApi(api);
  ASSERT_TRUE(s->StartInSession(1, "C:\\Program Files\\Velmora\\velmora-ui.exe", ""));
  ASSERT_TRUE(s->StartInSession(1, "C:\\x.exe", "--view demande"));
  ASSERT_FALSE(s->Lock(1));
  EXPECT_EQ(api->started,
            (std::vector<std::string>{"\"C:\\Program Files\\Velmora\\velmora-ui.exe\"",
                                      "\"C:\\x.exe\" --view demande",
                                      "\"C:\\Program Files\\Velmora\\velmora-svc.exe\" locksession"}));
  EXPECT_EQ(api->dirs,
            (std::vector<std::string>{"C:\\Program Files\\Velmora", "C:\\", "C:\\Program Files\\Velmora"}));
  EXPECT_EQ(s->Lock(0).Text(), "WTSQueryUserToken : pas de jeton");
  EXPECT_EQ(s->Logoff(1).Text(), "WTSLogoffSession : refusé");
}

TEST(LocalAccounts, SkipsBuiltInsAndMarksAdministrators) {
  auto api = std::make_shared<FakeApi>();
  api->users = {{"Administrateur", "S-1-5-21-1-2-3-500"},
                {"Invité", "S-1-5-21-1-2-3-501"},
                {"DefaultAccount", "S-1-5-21-1-2-3-503"},
                {"WDAGUtilityAccount", "S-1-5-21-1-2-3-504"},
                {"Papa", kLea},
                {"Fantôme", ""},
                {"Tom", kTom}};
  api->admins = {"S-1-5-21-1-2-3-500", kLea};
  auto got = NewWithApi(api)->LocalAccounts();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].Name, "Papa");
  EXPECT_TRUE(got[0].IsAdmin);
  EXPECT_EQ(got[1].SID, kTom);
  EXPECT_FALSE(got[1].IsAdmin);
  // Without the group, nobody is an administrator, but the accounts are still listed.
  api->adminsFail = true;
  got = NewWithApi(api)->LocalAccounts();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_FALSE(got[0].IsAdmin);
}

TEST(CommandLine, QuotedPathThenArguments) {
  EXPECT_EQ(CommandLine("C:\\a b\\p.exe", ""), "\"C:\\a b\\p.exe\"");
  EXPECT_EQ(CommandLine("C:\\p.exe", "locksession"), "\"C:\\p.exe\" locksession");
}

}  // namespace

// The same operations over the machine model itself.
namespace {

TEST(Model, ListsLocksAndLogsOffModelSessions) {
  ASSERT_EQ(::geteuid(), 0u) << "runs as root";
  auto dir = std::filesystem::temp_directory_path() / ("vlm-sess-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  ::setenv("VELMORA_ROOT", dir.c_str(), 1);
  auto papa = velmora::platform::AddAccount("Papa", 7001u, true);
  auto lea = velmora::platform::AddAccount("Léa", 7002u, false);
  ASSERT_TRUE(papa && lea);
  auto s1 = velmora::platform::ModelLogon("Léa");
  auto s2 = velmora::platform::ModelLogon("Léa");
  auto s3 = velmora::platform::ModelLogon("Papa");
  ASSERT_TRUE(s1 && s2 && s3);
  ASSERT_FALSE(velmora::platform::ModelSetLocked(*s1, true));
  ASSERT_FALSE(velmora::platform::WtsDisconnectSession(*s3));
  auto s = New();
  auto list = s->List();
  ASSERT_TRUE(list) << list.error().Text();
  ASSERT_EQ(list->size(), 3u);
  EXPECT_TRUE((*list)[0].Locked);
  EXPECT_EQ((*list)[0].User, "Léa");
  EXPECT_TRUE((*list)[1].Usable());
  EXPECT_FALSE((*list)[2].Connected);
  EXPECT_FALSE((*list)[2].Locked);  // disconnected sessions never count as locked
  EXPECT_EQ(LoggedSIDs(*list), (std::vector<std::string>{papa->sid, lea->sid}));

  auto accounts = s->LocalAccounts();
  ASSERT_EQ(accounts.size(), 2u);  // the built-in accounts are left out
  EXPECT_EQ(accounts[0].Name, "Papa");
  EXPECT_EQ(accounts[0].SID.substr(accounts[0].SID.rfind('-')), "-1001");
  EXPECT_TRUE(accounts[0].IsAdmin);
  EXPECT_FALSE(accounts[1].IsAdmin);

  // This test runs as LocalSystem, in session 0: nothing to lock there.
  EXPECT_TRUE(s->LockWorkStation());
  EXPECT_TRUE(s->Lock(0).Is(velmora::platform::kErrNoToken));
  ASSERT_FALSE(s->Logoff(*s2));
  EXPECT_EQ(s->List()->size(), 2u);
  EXPECT_TRUE(s->Logoff(*s2).Is(velmora::platform::kErrSessionNotFound));
  std::filesystem::remove_all(dir);
  ::unsetenv("VELMORA_ROOT");
}

}  // namespace
