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

}  // namespace velmora::platform::testing
