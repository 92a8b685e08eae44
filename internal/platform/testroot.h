#pragma once
// Test fixtures for a machine root of their own: VELMORA_ROOT points at a fresh temporary folder
// for the test's life and is restored afterwards; TempRegistry also opens the model's registry
// there.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <thread>

#include "internal/platform/broker.h"
#include "internal/platform/registry.h"

namespace velmora::platform::testing {

class TempRoot : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "velmora-root-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    if (const char* old = ::getenv("VELMORA_ROOT")) old_ = old;
    ::setenv("VELMORA_ROOT", root_.c_str(), 1);
  }
  void TearDown() override {
    if (old_.empty())
      ::unsetenv("VELMORA_ROOT");
    else
      ::setenv("VELMORA_ROOT", old_.c_str(), 1);
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  std::filesystem::path root_;

 private:
  std::string old_;
};

class TempRegistry : public TempRoot {
 protected:
  void SetUp() override {
    TempRoot::SetUp();
    auto r = OpenRegistry();
    ASSERT_TRUE(r) << r.error().Text();
    reg_ = *r;
  }
  std::shared_ptr<Registry> reg_;
};

// The model's broker on the current root, served by a thread of the test process, for tests
// whose processes of other accounts use the model.
class TempBroker {
 public:
  TempBroker() {
    auto s = broker::Server::Listen();
    if (!s) {
      ADD_FAILURE() << s.error().Text();
      return;
    }
    server_ = std::move(*s);
    thread_ = std::jthread([this] { (void)server_->Serve(); });
  }
  ~TempBroker() {
    if (server_) server_->Stop();
  }
  TempBroker(const TempBroker&) = delete;
  TempBroker& operator=(const TempBroker&) = delete;

 private:
  std::unique_ptr<broker::Server> server_;
  std::jthread thread_;
};

// Runs fn in a child process as uid (real, effective and saved), in the session when one is
// named, and returns what it printed: how the tests act as a child's process.
inline std::string RunAs(uid_t uid, std::optional<uint32_t> session, const std::function<std::string()>& fn) {
  int p[2];
  if (::pipe(p) != 0) return "pipe";
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(p[0]);
    if (session) ::setenv("VELMORA_SESSION_ID", std::to_string(*session).c_str(), 1);
    if (::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0) ::_exit(2);
    std::string out = fn();
    (void)!::write(p[1], out.data(), out.size());
    ::_exit(0);
  }
  ::close(p[1]);
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::read(p[0], buf, sizeof(buf))) > 0;) out.append(buf, size_t(n));
  ::close(p[0]);
  ::waitpid(pid, nullptr, 0);
  return out;
}

inline std::string RunAs(uid_t uid, const std::function<std::string()>& fn) { return RunAs(uid, std::nullopt, fn); }

}  // namespace velmora::platform::testing
