/*
 * Gives each test its own simulated console behind a real loopback server, so client code runs
 * over actual sockets. SetUp opens the console before the server whose handlers forward to it, and
 * TearDown undoes this in reverse.
 */
#pragma once
// Test fixture: console-sim in this process, on a loopback port, over a temporary state folder.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "tools/console-sim/console.h"
#include "tools/console-sim/http_server.h"

namespace velmora::link::testing {

class ConsoleFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id separates parallel test runs, the counter the tests within one run.
    dir = std::filesystem::temp_directory_path() /
          ("link-console-" + std::to_string(::getpid()) + "-" + std::to_string(counter()++));
    std::filesystem::remove_all(dir);
    auto c = consolesim::Console::Open(dir, [this](const std::string& l) { printed.push_back(l); });
    ASSERT_TRUE(c) << c.error().Text();
    console = std::move(*c);
    // Port 0 lets the system choose a free port; Address() then supplies it for base.
    auto s = consolesim::HttpServer::Start(
        "127.0.0.1:0", [this](const consolesim::HttpRequest& r) { return console->Handle(r); },
        [this](const consolesim::HttpRequest& r) { return console->OpenWS(r); });
    ASSERT_TRUE(s) << s.error().Text();
    server = std::move(*s);
    base = "http://" + server->Address();
  }
  void TearDown() override {
    // The server goes first because its handlers dereference console.
    server.reset();
    console.reset();
    std::filesystem::remove_all(dir);
  }
  std::string code() {
    auto c = console->NewCode();
    EXPECT_TRUE(c);
    return c ? *c : "";
  }
  static int& counter() {
    static int n = 0;
    return n;
  }

  std::filesystem::path dir;
  std::unique_ptr<consolesim::Console> console;
  std::unique_ptr<consolesim::HttpServer> server;
  std::string base;
  std::vector<std::string> printed;  // what console-sim said
};

}  // namespace velmora::link::testing
