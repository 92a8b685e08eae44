#pragma once
// The system calls under the sessions package, one for one with the Windows ones it uses, so
// that its algorithms run unchanged over the machine model and over fakes in tests.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/common/result.h"
#include "internal/platform/accounts.h"
#include "internal/platform/process.h"

namespace velmora::sessions {

struct SessionEntry {
  uint32_t id = 0;
  uint32_t state = 0;  // WTS_CONNECTSTATE_CLASS
};

// A user token: the account a session runs as, and the session it belongs to.
struct Token {
  platform::Account account;
  uint32_t session = 0;
};

class Api {
 public:
  virtual ~Api() = default;
  virtual common::Result<std::vector<SessionEntry>> EnumerateSessions() = 0;
  virtual common::Result<Token> QueryUserToken(uint32_t session) = 0;
  virtual common::Result<std::string> QueryUserName(uint32_t session) = 0;
  virtual common::Result<std::string> QuerySessionInfoEx(uint32_t session) = 0;
  virtual common::Result<std::vector<std::string>> CreateEnvironmentBlock(const Token& token) = 0;
  virtual common::Result<platform::ProcessHandle> CreateProcessAsUser(const Token& token,
                                                                      std::string_view cmdLine,
                                                                      const std::vector<std::string>& env,
                                                                      std::string_view workDir) = 0;
  virtual common::Error LogoffSession(uint32_t session) = 0;
  virtual common::Error LockWorkStation() = 0;
  // The path of the running program.
  virtual common::Result<std::string> SelfPath() = 0;
  // Members of the group whose well-known SID is given, as SID texts.
  virtual common::Result<std::vector<std::string>> GroupMembers(std::string_view groupSid) = 0;
  // Names of the normal user accounts (NetUserEnum).
  virtual common::Result<std::vector<std::string>> UserNames() = 0;
  virtual common::Result<std::string> LookupSid(std::string_view name) = 0;
};

// The machine model's implementation.
std::shared_ptr<Api> ModelApi();
// The package over any Api (tests give fakes).
std::shared_ptr<class Sessions> NewWithApi(std::shared_ptr<Api> api);

}  // namespace velmora::sessions
