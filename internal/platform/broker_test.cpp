/*
 * Tests the broker's wire format and the access rules seen through it. The first two tests call
 * the encoder and decoder alone, with no socket. The others share a fixture of three accounts, two
 * sessions and two registry values, make client calls under another uid through RunAs, and compare
 * the texts that come back. The main test then also reads the state directly, since an error text
 * alone does not prove that nothing was written.
 */
#include "internal/platform/broker.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <string>

#include "internal/platform/accounts.h"
#include "internal/platform/broker_client.h"
#include "internal/platform/broker_wire.h"
#include "internal/platform/dpapi.h"
#include "internal/platform/registry.h"
#include "internal/platform/scm.h"
#include "internal/platform/testroot.h"
#include "internal/platform/wts.h"

namespace velmora::platform {
namespace {

using common::Error;
using common::Json;

TEST(BrokerWire, DecoderRefusesWhatIsNotAVersionOneRequest) {
  struct Case {
    std::string body;
    bool ok;
  };
  // With the object around it this value opens 101 levels where a request may open 8, so the
  // bracket count refuses it before the JSON parser runs.
  const std::string deep = std::string(100, '[') + std::string(100, ']');
  // An absent args passes, because it becomes an empty object, while an array is refused. The
  // version must be a JSON integer, so the string "1" fails. The long op has 36 characters, over
  // the limit of 32.
  const Case cases[] = {
      {R"({"v":1,"op":"reg.get","args":{"hive":"HKLM"}})", true},
      {R"({"v":1,"op":"wts.enum"})", true},
      {R"({"v":2,"op":"wts.enum"})", false},
      {R"({"op":"wts.enum"})", false},
      {R"({"v":"1","op":"wts.enum"})", false},
      {R"({"v":1,"op":"Reg.Get"})", false},
      {R"({"v":1,"op":""})", false},
      {R"({"v":1,"op":"a.very.long.operation.name.beyond.32"})", false},
      {R"({"v":1,"op":"reg.get","args":[]})", false},
      {R"({"v":1,"op":"reg.get","args":)" + deep + "}", false},
      {R"([1,2])", false},
      {"not json", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(bool(broker::DecodeRequest(c.body)), c.ok) << c.body;
}

// Each error goes through EncodeReply and DecodeReply. The loop requires the same text; the checks
// after it require that Is still recognises the rebuilt value, which is what the reply's code
// member is for.
TEST(BrokerWire, FixedErrorsKeepTheirIdentityAcrossTheWire) {
  for (const Error& e : {kErrAccessDenied, Error::Wrap("registre", kErrAccessDenied), kErrRegNotFound,
                         scm::kErrServiceDoesNotExist}) {
    auto back = broker::DecodeReply(broker::EncodeReply(e));
    ASSERT_FALSE(back);
    EXPECT_EQ(back.error().Text(), e.Text());
  }
  EXPECT_TRUE(broker::DecodeReply(broker::EncodeReply(Error::Wrap("registre", kErrAccessDenied)))
                  .error()
                  .Is(kErrAccessDenied));
  EXPECT_TRUE(broker::DecodeReply(broker::EncodeReply(kErrRegNotFound)).error().Is(kErrRegNotFound));
  auto ok = broker::DecodeReply(broker::EncodeReply(Json{{"a", 1}}));
  ASSERT_TRUE(ok);
  EXPECT_EQ((*ok)["a"], 1);
}

using platform::testing::RunAs;

// An Error is true when it holds a failure, so success needs a word of its own to be compared as
// text beside the refusals.
std::string Text(const Error& e) { return e ? e.Text() : "ok"; }

class BrokerRules : public platform::testing::TempRoot {
 protected:
  void SetUp() override {
    TempRoot::SetUp();
    ::chmod(root_.c_str(), 0755);
    kid_ = *AddAccount("enfant", kKid, false);
    sister_ = *AddAccount("soeur", kSister, false);
    ASSERT_TRUE(AddAccount("parent", kParent, true));
    // The logon order matters: the main test expects the child's session at index 0 of
    // ModelSessions and the sister's at index 1.
    kidSession_ = *ModelLogon("enfant");
    sisterSession_ = *ModelLogon("soeur");
    // Opened before a test creates its TempBroker. The tests use reg_ afterwards to read the state
    // outside RunAs.
    auto reg = OpenRegistry();
    ASSERT_TRUE(reg);
    reg_ = *reg;
    ASSERT_FALSE(reg_->SetString(Hive::LocalMachine, "SOFTWARE\\Velmora", "FallbackDNS", "10.1.2.3"));
    ASSERT_FALSE(reg_->SetDword(Hive::Users, sister_.sid + "\\Software\\Jeux", "Score", 7));
  }
  // SetUp adds accounts for the first three uids only, so a call under 23999 comes from a uid with
  // no account.
  static constexpr uid_t kKid = 23901, kSister = 23902, kParent = 23903, kStranger = 23999;
  Account kid_, sister_;
  uint32_t kidSession_ = 0, sisterSession_ = 0;
  std::shared_ptr<Registry> reg_;
};

TEST_F(BrokerRules, AChildDoesWhatAStandardUserMayAndNothingElse) {
  platform::testing::TempBroker broker;
  const std::string sisterKey = sister_.sid + "\\Software\\Jeux";
  const uint32_t kidS = kidSession_, sisterS = sisterSession_;
  std::string out = RunAs(kKid, [&] {
    auto reg = *OpenRegistry();
    std::map<std::string, std::string> r;
    auto url = reg->GetString(Hive::LocalMachine, "SOFTWARE\\Velmora", "FallbackDNS");
    r["read HKLM"] = url ? *url : url.error().Text();
    r["write HKLM"] = Text(reg->SetString(Hive::LocalMachine, "SOFTWARE\\Velmora", "FallbackDNS", "9.9.9.9"));
    r["delete HKLM"] = Text(reg->DeleteTree(Hive::LocalMachine, "SOFTWARE\\Velmora"));
    r["write own HKCU"] = Text(reg->SetDword(Hive::CurrentUser, "Software\\Velmora", "N", 1));
    r["write other HKU"] = Text(reg->SetDword(Hive::Users, sisterKey, "Score", 0));
    r["read other HKU"] = Text(reg->GetValue(Hive::Users, sisterKey, "Score").error());
    auto sessions = WtsEnumerateSessions();
    r["enumerate sessions"] = sessions ? std::to_string(sessions->size()) : sessions.error().Text();
    r["token"] = Text(WtsQueryUserToken(kidS).error());
    // The lock comes before the unlock so that the unlock is tried on a session that is really
    // locked.
    r["lock own"] = Text(ModelSetLocked(kidS, true));
    r["unlock own"] = Text(ModelSetLocked(kidS, false));
    r["lock other"] = Text(ModelSetLocked(sisterS, true));
    r["logoff other"] = Text(WtsLogoffSession(sisterS));
    r["disconnect own"] = Text(WtsDisconnectSession(kidS));
    r["session state"] = Text(ModelSetState(sisterS, ConnectState::Disconnected));
    r["logon"] = Text(ModelLogon("soeur").error());
    r["add account"] = Text(AddAccount("intrus", 23998u, true).error());
    r["make self admin"] = Text(SetAdmin("enfant", true));
    r["create service"] = Text(scm::Create("intrus", "/bin/sleep", {"60"}));
    r["stop service"] = Text(scm::Stop("velmora"));
    r["delete service"] = Text(scm::Delete("velmora"));
    auto blob = Protect("secret");
    auto back = blob ? Unprotect(*blob) : blob;
    r["protect"] = back ? *back : back.error().Text();
    std::string s;
    // RunAs hands back a single string, so the results are joined as key=value lines. A std::map
    // iterates in key order, hence this string and the expected one line up whatever the order of
    // the calls.
    for (const auto& [k, v] : r) s += k + "=" + v + "\n";
    return s;
  });
  const std::string denied = "Accès refusé.";
  // Two refusals are told apart: the token, session state and logon calls give
  // kErrPrivilegeNotHeld, the other refused calls "Accès refusé.". The enumeration gives 4 entries
  // although ModelSessions holds 2, so the two lists are not interchangeable.
  const std::map<std::string, std::string> want = {
      {"read HKLM", "10.1.2.3"},
      {"write HKLM", denied},
      {"delete HKLM", denied},
      {"write own HKCU", "ok"},
      {"write other HKU", denied},
      {"read other HKU", denied},
      {"enumerate sessions", "4"},
      {"token", kErrPrivilegeNotHeld.Text()},
      {"lock own", "ok"},
      {"unlock own", denied},
      {"lock other", denied},
      {"logoff other", denied},
      {"disconnect own", denied},
      {"session state", kErrPrivilegeNotHeld.Text()},
      {"logon", kErrPrivilegeNotHeld.Text()},
      {"add account", denied},
      {"make self admin", denied},
      {"create service", denied},
      {"stop service", denied},
      {"delete service", denied},
      {"protect", "secret"},
  };
  std::string expected;
  for (const auto& [k, v] : want) expected += k + "=" + v + "\n";
  EXPECT_EQ(out, expected);
  // Nothing the child was refused happened.
  EXPECT_EQ(*reg_->GetString(Hive::LocalMachine, "SOFTWARE\\Velmora", "FallbackDNS"), "10.1.2.3");
  EXPECT_EQ(*reg_->GetDword(Hive::Users, sister_.sid + "\\Software\\Jeux", "Score"), 7u);
  EXPECT_EQ(*reg_->GetDword(Hive::Users, kid_.sid + "\\Software\\Velmora", "N"), 1u);
  auto sessions = *ModelSessions();
  ASSERT_EQ(sessions.size(), 2u);
  // Still locked, because the child's lock was accepted and its unlock refused.
  EXPECT_TRUE(sessions[0].locked);
  EXPECT_FALSE(sessions[1].locked);
  EXPECT_EQ(sessions[1].state, ConnectState::Active);
  EXPECT_FALSE(AccountByName("enfant")->admin);
  EXPECT_FALSE(AccountByName("intrus"));
  EXPECT_TRUE(scm::List()->empty());
}

TEST_F(BrokerRules, AnAdministratorWritesTheMachineAndAStrangerIsNobody) {
  platform::testing::TempBroker broker;
  const uint32_t sisterS = sisterSession_;
  std::string admin = RunAs(kParent, [&] {
    // The unlock is asked for after the logoff has ended that session, so its refusal does not
    // depend on the session still being there.
    auto reg = *OpenRegistry();
    return Text(reg->SetString(Hive::LocalMachine, "SOFTWARE\\Velmora", "FallbackDNS", "10.9.9.9")) + " " +
           Text(WtsLogoffSession(sisterS)) + " " + Text(ModelSetLocked(sisterS, false));
  });
  EXPECT_EQ(admin, "ok ok Accès refusé.");  // only the logon screen unlocks, even for a parent
  EXPECT_EQ(*reg_->GetString(Hive::LocalMachine, "SOFTWARE\\Velmora", "FallbackDNS"), "10.9.9.9");
  EXPECT_EQ(ModelSessions()->size(), 1u);
  std::string stranger = RunAs(kStranger, [] {
    auto s = WtsEnumerateSessions();
    return s ? std::string("ok") : s.error().Text();
  });
  EXPECT_EQ(stranger, "Accès refusé.");
}

// No TempBroker is created here, so the call finds no broker, and the error must name the command
// that starts one.
TEST_F(BrokerRules, WithoutTheBrokerOtherAccountsGetAClearError) {
  std::string out = RunAs(kKid, [] {
    auto s = WtsEnumerateSessions();
    return s ? std::string("ok") : s.error().Text();
  });
  EXPECT_NE(out.find("velmora-machine serve"), std::string::npos) << out;
}

TEST_F(BrokerRules, StateFilesAreRootsAloneFromTheFirstWrite) {
  // SQLite in WAL mode keeps the -wal and -shm files beside the database, and they hold its data
  // too, so they need the same mode and owner.
  for (const char* f : {"registry.db", "registry.db-wal", "registry.db-shm", "model/machine.db",
                        "model/machine.db-wal", "model/machine.db-shm"}) {
    struct stat st {};
    ASSERT_EQ(::stat((root_ / f).c_str(), &st), 0) << f;
    // The mask drops the file type and keeps the permission bits together with setuid, setgid and
    // sticky, so a stray special bit fails the test as well.
    EXPECT_EQ(st.st_mode & 07777, 0600u) << f;
    EXPECT_EQ(st.st_uid, 0u) << f;
  }
  struct stat st {};
  ASSERT_EQ(::stat((root_ / "model").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
}

}  // namespace
}  // namespace velmora::platform
