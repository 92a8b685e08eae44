// The session calls over the machine model.
#include <unistd.h>

#include <climits>

#include "internal/platform/root.h"
#include "internal/platform/wts.h"
#include "internal/sessions/api.h"

namespace velmora::sessions {

using common::Error;
using common::Result;

namespace {

class Model final : public Api {
 public:
  Result<std::vector<SessionEntry>> EnumerateSessions() override {
    auto all = platform::WtsEnumerateSessions();
    if (!all) return all.error();
    std::vector<SessionEntry> out;
    for (const auto& e : *all) out.push_back({e.id, uint32_t(e.state)});
    return out;
  }

  Result<Token> QueryUserToken(uint32_t session) override {
    auto a = platform::WtsQueryUserToken(session);
    if (!a) return a.error();
    return Token{std::move(*a), session};
  }

  Result<std::string> QueryUserName(uint32_t session) override { return platform::WtsQueryUserName(session); }
  Result<std::string> QuerySessionInfoEx(uint32_t session) override {
    return platform::WtsQuerySessionInfoEx(session);
  }

  Result<std::vector<std::string>> CreateEnvironmentBlock(const Token& t) override {
    return platform::UserEnvironment(t.account, t.session);
  }

  Result<platform::ProcessHandle> CreateProcessAsUser(const Token& t, std::string_view cmdLine,
                                                      const std::vector<std::string>& env,
                                                      std::string_view workDir) override {
    return platform::CreateProcessAsUser(t.account, cmdLine, env, workDir);
  }

  Error LogoffSession(uint32_t session) override { return platform::WtsLogoffSession(session); }
  Error LockWorkStation() override { return platform::LockWorkStation(); }

  Result<std::string> SelfPath() override {
    char buf[PATH_MAX];
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof(buf) - 1);
    if (n <= 0) return Error::New("GetModuleFileName : chemin du programme illisible");
    return platform::WindowsPath(std::string(buf, size_t(n)));
  }

  Result<std::vector<std::string>> GroupMembers(std::string_view groupSid) override {
    if (groupSid != platform::kAdministratorsSid) return std::vector<std::string>{};
    return platform::AdministratorsMembers();
  }

  Result<std::vector<std::string>> UserNames() override {
    auto all = platform::ListAccounts();
    if (!all) return all.error();
    std::vector<std::string> out;
    for (const auto& a : *all) out.push_back(a.name);
    return out;
  }

  Result<std::string> LookupSid(std::string_view name) override {
    auto a = platform::AccountByName(name);
    if (!a) return a.error();
    return a->sid;
  }
};

}  // namespace

std::shared_ptr<Api> ModelApi() {
  return std::make_shared<Model>();
}

}  // namespace velmora::sessions
