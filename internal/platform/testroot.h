#pragma once
// Test fixtures for a machine root of their own: VELMORA_ROOT points at a fresh temporary folder
// for the test's life and is restored afterwards; TempRegistry also opens the model's registry
// there.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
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

}  // namespace velmora::platform::testing
