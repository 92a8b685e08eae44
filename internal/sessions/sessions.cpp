#include "internal/sessions/sessions.h"

#include <algorithm>

#include "internal/sessions/api.h"

namespace velmora::sessions {

using common::Error;
using common::Result;

namespace {

constexpr uint32_t kStateActive = 0;
constexpr uint32_t kStateConnected = 1;
constexpr uint32_t kStateDisconnected = 4;
constexpr uint32_t kFirstListenerId = 65536;
constexpr std::string_view kAdministratorsSid = "S-1-5-32-544";

uint32_t le32(std::string_view b, size_t at) {
  uint32_t v = 0;
  for (size_t i = 4; i-- > 0;) v = (v << 8) | static_cast<unsigned char>(b[at + i]);
  return v;
}

// The relative id: the part of a SID after its last hyphen.
std::string_view rid(std::string_view sid) {
  size_t dash = sid.rfind('-');
  return dash == std::string_view::npos ? std::string_view() : sid.substr(dash + 1);
}

class Impl final : public Sessions {
 public:
  explicit Impl(std::shared_ptr<Api> api) : api_(std::move(api)) {}

  Result<std::vector<Info>> List() override {
    auto entries = api_->EnumerateSessions();
    if (!entries) return Error::Wrap("WTSEnumerateSessions", entries.error());
    std::vector<Info> out;
    for (const auto& e : *entries) {
      if (e.id == 0 || e.id >= kFirstListenerId) continue;
      if (e.state != kStateActive && e.state != kStateConnected && e.state != kStateDisconnected) continue;
      auto token = api_->QueryUserToken(e.id);
      if (!token || token->account.sid.empty()) continue;
      Info info;
      info.ID = e.id;
      info.SID = token->account.sid;
      if (auto name = api_->QueryUserName(e.id)) info.User = *name;
      info.Connected = e.state == kStateActive;
      info.Locked = info.Connected && isLocked(e.id);
      out.push_back(std::move(info));
    }
    return out;
  }

  Result<Process> StartInSession(uint32_t session, std::string_view program, std::string_view args) override {
    auto token = api_->QueryUserToken(session);
    if (!token) return Error::Wrap("WTSQueryUserToken", token.error());
    auto env = api_->CreateEnvironmentBlock(*token);
    if (!env) return Error::Wrap("CreateEnvironmentBlock", env.error());
    size_t slash = program.find_last_of("\\/");
    std::string_view dir = slash == std::string_view::npos ? std::string_view() : program.substr(0, slash);
    if (dir.size() == 2 && dir[1] == ':') dir = program.substr(0, slash + 1);  // "C:\"
    auto proc = api_->CreateProcessAsUser(*token, CommandLine(program, args), *env, dir);
    if (!proc) return Error::Wrap("CreateProcessAsUser", proc.error());
    return proc;
  }

  Error Lock(uint32_t session) override {
    auto self = api_->SelfPath();
    if (!self) return self.error();
    auto proc = StartInSession(session, *self, "locksession");
    if (!proc) return proc.error();
    return {};  // the handle closes here; the started copy locks its own session
  }

  Error LockWorkStation() override { return api_->LockWorkStation(); }

  Error Logoff(uint32_t session) override {
    return Error::Wrap("WTSLogoffSession", api_->LogoffSession(session));
  }

  RawLock RawLockFlags(uint32_t session) override {
    RawLock out;
    auto rec = api_->QuerySessionInfoEx(session);
    if (!rec) {
      out.Err = rec.error();
      return out;
    }
    if (rec->size() < 16) return out;
    out.Size = uint32_t(rec->size());
    out.Level = le32(*rec, 0);
    // The flags word sits at byte 16: a record of 16 to 19 bytes has none.
    if (rec->size() >= 20) out.Flags = le32(*rec, 16);
    return out;
  }

  std::vector<Account> LocalAccounts() override {
    std::vector<std::string> admins;
    if (auto m = api_->GroupMembers(kAdministratorsSid)) admins = std::move(*m);
    auto names = api_->UserNames();
    if (!names) return {};
    std::vector<Account> out;
    for (const auto& name : *names) {
      auto sid = api_->LookupSid(name);
      if (!sid) continue;
      std::string_view r = rid(*sid);
      if (r == "500" || r == "501" || r == "503" || r == "504") continue;
      bool admin = std::find(admins.begin(), admins.end(), *sid) != admins.end();
      out.push_back({*sid, name, admin});
    }
    return out;
  }

 private:
  bool isLocked(uint32_t session) {
    RawLock raw = RawLockFlags(session);
    return !raw.Err && raw.Size >= 20 && raw.Level == 1 && raw.Flags == 0;
  }

  std::shared_ptr<Api> api_;
};

}  // namespace

std::vector<std::string> LoggedSIDs(const std::vector<Info>& sessions) {
  std::vector<std::string> out;
  for (const auto& s : sessions)
    if (!s.SID.empty()) out.push_back(s.SID);
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::string CommandLine(std::string_view program, std::string_view args) {
  std::string out = "\"" + std::string(program) + "\"";
  if (!args.empty()) out += " " + std::string(args);
  return out;
}

std::shared_ptr<Sessions> NewWithApi(std::shared_ptr<Api> api) {
  return std::make_shared<Impl>(std::move(api));
}

std::shared_ptr<Sessions> New() {
  return NewWithApi(ModelApi());
}

}  // namespace velmora::sessions
