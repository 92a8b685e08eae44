/*
 * Opens consoles on throwaway folders under the system's temporary directory and checks that the
 * server key belongs to the folder, and that malformed or path-like requests get an error status.
 * Requests go straight to Handle, so no socket or server thread is involved.
 */
#include "tools/console-sim/console.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "internal/common/codec.h"
#include "internal/common/json.h"

using namespace velmora;
namespace fs = std::filesystem;

namespace {

// The folder is deleted but not created, so Open starts from a missing path; the process id keeps
// parallel runs apart.
fs::path tempDir(const char* tag) {
  auto d = fs::temp_directory_path() / (std::string("consolesim-") + tag + "-" + std::to_string(::getpid()));
  fs::remove_all(d);
  return d;
}

}  // namespace

TEST(ConsoleSim, ServerKeyIsPerFolderAndKept) {
  auto a = tempDir("a"), b = tempDir("b");
  auto c1 = consolesim::Console::Open(a);
  auto c2 = consolesim::Console::Open(a);
  auto c3 = consolesim::Console::Open(b);
  ASSERT_TRUE(c1 && c2 && c3);
  EXPECT_EQ((*c1)->ServerPublicKey(), (*c2)->ServerPublicKey());
  EXPECT_NE((*c1)->ServerPublicKey(), (*c3)->ServerPublicKey());
  EXPECT_EQ(fs::status(a / "server.key").permissions() & fs::perms::others_all, fs::perms::none);
  fs::remove_all(a);
  fs::remove_all(b);
}

TEST(ConsoleSim, HostileInputsAreRefused) {
  auto d = tempDir("h");
  auto c = consolesim::Console::Open(d);
  ASSERT_TRUE(c);
  auto& con = **c;
  auto post = [&](std::string target, std::string body) {
    return con.Handle({"POST", std::move(target), {}, std::move(body)}).status;
  };
  // Thirty-two bytes is the length of an Ed25519 public key, so the 422 below is about the code
  // and not about the key.
  std::string key = common::Base64Encode(std::string(32, 'p'));
  EXPECT_EQ(post("/api/v1/enroll", "{"), 400);
  EXPECT_EQ(post("/api/v1/enroll", R"({"code":"../server.key","public_key":")" + key + "\"}"), 422);
  EXPECT_EQ(post("/api/v1/enroll", R"({"code":"X","public_key":"short"})"), 400);
  // A device id is a file name too: a path in the header is refused, not followed.
  EXPECT_EQ(con.Handle({"GET", "/api/v1/agent/status", {{"X-VL-Device", "../server"}}, ""}).status, 401);
  EXPECT_EQ(con.Handle({"GET", "/other", {}, ""}).status, 404);
  EXPECT_TRUE(fs::exists(d / "server.key"));
  fs::remove_all(d);
}
