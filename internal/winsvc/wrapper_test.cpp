/*
 * Exercises Run against an in-memory control source, with no service process. A test that sends
 * controls starts Run on a second thread, waits for the running state, sends, and then joins
 * through the future before it reads the outcome. The bodies are small lambdas that end by
 * themselves, on cancellation or too late, so each way out of the wrapper's loop is reached.
 */
#include "internal/winsvc/wrapper.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <latch>
#include <mutex>
#include <vector>

namespace velmora::winsvc {
namespace {

using namespace std::chrono_literals;
using common::Error;

// A control manager stand-in: records the reported states and lets the test send controls.
class FakeSource final : public ControlSource {
 public:
  // Only stores the callback; nothing is delivered until a test calls Send.
  Error Open(std::function<void(ControlRequest)> deliver) override {
    std::lock_guard l(mu_);
    deliver_ = std::move(deliver);
    return {};
  }
  // Called on the thread inside Run, while the test thread may be blocked in WaitRunning, hence
  // the lock and the wake-up.
  void Report(const Status& s) override {
    {
      std::lock_guard l(mu_);
      reports_.push_back(s);
    }
    cv_.notify_all();
  }
  void Close() override {
    std::lock_guard l(mu_);
    closed_ = true;
  }
  // Copies the callback under the lock but calls it unlocked, so mu_ is not held while the wrapper
  // takes its own mutex. Call WaitRunning first: before Open the callback is empty and calling it
  // would throw.
  void Send(uint32_t code, uint32_t type = 0, std::string data = {}) {
    std::function<void(ControlRequest)> d;
    {
      std::lock_guard l(mu_);
      d = deliver_;
    }
    d(ControlRequest{code, type, std::move(data)});
  }
  // Searches the whole history, not just the last report, so a running state reported before this
  // call, or already followed by another one, still counts.
  void WaitRunning() {
    std::unique_lock l(mu_);
    cv_.wait(l, [&] {
      for (const auto& r : reports_)
        if (r.state == State::Running) return true;
      return false;
    });
  }
  // Hands out a copy, as the thread inside Run may still be appending.
  std::vector<Status> Reports() {
    std::lock_guard l(mu_);
    return reports_;
  }
  std::vector<State> States() {
    std::vector<State> s;
    for (const auto& r : Reports()) s.push_back(r.state);
    return s;
  }
  bool closed() {
    std::lock_guard l(mu_);
    return closed_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::function<void(ControlRequest)> deliver_;
  std::vector<Status> reports_;
  bool closed_ = false;
};

// Builds the eight-byte record the wrapper parses, a little-endian size and then the id: 3 gives
// 08 00 00 00 03 00 00 00.
std::string sessionRecord(uint32_t id) {
  std::string r(8, '\0');
  r[0] = 8;
  for (int i = 0; i < 4; ++i) r[4 + i] = char(id >> (8 * i));
  return r;
}

TEST(Wrapper, StopWhenMainIgnoresCancellationStillEndsWithZero) {
  FakeSource src;
  // The body outlives Run: everything it touches is shared, and the test waits for its end.
  struct Body {
    std::latch release{1};
    std::atomic<bool> sawStop{false};
    std::promise<void> done;
  };
  auto body = std::make_shared<Body>();
  auto finished = body->done.get_future();
  std::vector<std::string> stops;
  Hooks h;
  h.Main = [body](std::stop_token st, NotificationQueue&) {
    while (!st.stop_requested()) std::this_thread::sleep_for(1ms);
    body->sawStop = true;
    body->release.wait();  // never returns within the stop wait
    body->done.set_value();
    return Error::New("trop tard");
  };
  h.OnStop = [&](std::string_view why) { stops.emplace_back(why); };
  // Run blocks until the service stops, so it needs its own thread. The 50 ms wait replaces the
  // default of 20 s and makes the timeout quick to reach.
  auto run = std::async(std::launch::async, [&] { return winsvc::Run(src, h, Options{50ms}); });
  src.WaitRunning();
  src.Send(kControlStop);
  Outcome out = run.get();
  // Released only after Run has returned, which guarantees that the body was still running at the
  // timeout. Waiting on the future then keeps the test from ending before the detached body has
  // got past its last step.
  body->release.count_down();
  finished.wait();
  EXPECT_EQ(out.exitCode, 0u);
  EXPECT_FALSE(out.mainReturned);
  EXPECT_TRUE(body->sawStop);
  EXPECT_EQ(stops, std::vector<std::string>{"stop"});
  EXPECT_EQ(src.States(),
            (std::vector<State>{State::StartPending, State::Running, State::StopPending, State::Stopped}));
  EXPECT_EQ(src.Reports()[1].accepted,
            kAcceptStop | kAcceptShutdown | kAcceptPowerEvent | kAcceptSessionChange);
  EXPECT_TRUE(src.closed());
}

// Run can be called directly here, since the body returns without needing a control. Both endings
// must skip OnStop, which is reserved for requested stops.
TEST(Wrapper, MainEndingByItselfSetsTheExitCode) {
  for (bool fail : {true, false}) {
    SCOPED_TRACE(fail);
    FakeSource src;
    bool stopCalled = false;
    Hooks h;
    h.Main = [&](std::stop_token, NotificationQueue&) {
      return fail ? Error::New("stockage : panne") : Error{};
    };
    h.OnStop = [&](std::string_view) { stopCalled = true; };
    Outcome out = winsvc::Run(src, h);
    EXPECT_EQ(out.exitCode, fail ? 1u : 0u);
    EXPECT_EQ(out.err.Text(), fail ? "stockage : panne" : "<nil>");
    EXPECT_TRUE(out.mainReturned);
    EXPECT_FALSE(stopCalled);
    // The outcome and the final stopped report must carry the same exit code: 1 with an error, 0
    // without.
    ASSERT_FALSE(src.Reports().empty());
    EXPECT_EQ(src.Reports().back().state, State::Stopped);
    EXPECT_EQ(src.Reports().back().exitCode, fail ? 1u : 0u);
  }
}

// The body blocks in Pop with nothing queued, so mainReturned being true shows that the
// cancellation woke it within the stop wait.
TEST(Wrapper, OnStopGetsTheReasonAndMainSeesCancellation) {
  for (auto [code, reason] : {std::pair{kControlStop, "stop"}, std::pair{kControlShutdown, "shutdown"}}) {
    SCOPED_TRACE(reason);
    FakeSource src;
    std::vector<std::string> stops;
    Hooks h;
    h.Main = [](std::stop_token st, NotificationQueue& q) {
      (void)q.Pop(st);  // returns on cancellation
      return Error{};
    };
    h.OnStop = [&](std::string_view why) { stops.emplace_back(why); };
    auto run = std::async(std::launch::async, [&] { return winsvc::Run(src, h); });
    src.WaitRunning();
    src.Send(code);
    Outcome out = run.get();
    EXPECT_TRUE(out.mainReturned);
    EXPECT_EQ(out.exitCode, 0u);
    EXPECT_EQ(stops, std::vector<std::string>{reason});
  }
}

// The body takes nothing until it is cancelled, so the queue fills up and the surplus is
// discarded. 33 sends show this only while kNotificationRoom is smaller than that.
TEST(Wrapper, FullQueueDropsNotificationsBeyondItsRoom) {
  FakeSource src;
  size_t kept = 0;
  Hooks h;
  h.Main = [&](std::stop_token st, NotificationQueue& q) {
    while (!st.stop_requested()) std::this_thread::sleep_for(1ms);
    while (q.TryPop()) ++kept;
    return Error{};
  };
  auto run = std::async(std::launch::async, [&] { return winsvc::Run(src, h); });
  src.WaitRunning();
  for (int i = 0; i < 33; ++i) src.Send(kControlPowerEvent, 10);
  src.Send(kControlStop);  // controls are handled in order: all 33 were offered before this
  Outcome out = run.get();
  EXPECT_TRUE(out.mainReturned);
  // kept is a plain variable written by the body's thread; it is read here only after Run has
  // collected the body's result.
  EXPECT_EQ(kept, kNotificationRoom);
}

// Covers the session id's edge cases: it is taken from the record only when at least eight bytes
// came with a session control, and is 0 otherwise.
TEST(Wrapper, ControlsBecomeNotifications) {
  FakeSource src;
  std::vector<Notification> got;
  Hooks h;
  h.Main = [&](std::stop_token st, NotificationQueue& q) {
    while (auto n = q.Pop(st)) got.push_back(*n);
    return Error{};
  };
  auto run = std::async(std::launch::async, [&] { return winsvc::Run(src, h); });
  src.WaitRunning();
  src.Send(kControlSessionChange, 5, sessionRecord(3));  // lock of session 3
  src.Send(kControlSessionChange, 1);                    // no record: session 0
  src.Send(kControlSessionChange, 2, "\x08\0\0");        // truncated record: session 0
  src.Send(kControlPowerEvent, 18, sessionRecord(9));    // power never carries a session
  src.Send(kControlInterrogate);
  src.Send(2 /* pause: not accepted, ignored */);
  // Let the body read everything before asking it to stop.
  for (int i = 0; i < 5000 && got.size() < 4; ++i) std::this_thread::sleep_for(1ms);
  src.Send(kControlStop);
  run.get();
  // The interrogation and the unaccepted code must add nothing, so six controls leave four
  // notifications, compared below in sending order.
  ASSERT_EQ(got.size(), 4u);
  struct Want {
    const char* kind;
    uint32_t type, session;
  };
  Want want[] = {{"session", 5, 3}, {"session", 1, 0}, {"session", 2, 0}, {"power", 18, 0}};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(got[i].Kind, want[i].kind) << i;
    EXPECT_EQ(got[i].Type, want[i].type) << i;
    EXPECT_EQ(got[i].Session, want[i].session) << i;
  }
  // Interrogate re-reported the running status; the ignored control reported nothing.
  EXPECT_EQ(src.States(), (std::vector<State>{State::StartPending, State::Running, State::Running,
                                              State::StopPending, State::Stopped}));
}

// When Open fails, Run returns before its first report and before starting the body, passing the
// source's error on unchanged with exit code 1.
TEST(Wrapper, SourceThatCannotOpenFailsWithoutRunningMain) {
  struct Broken final : ControlSource {
    Error Open(std::function<void(ControlRequest)>) override {
      return Error::New("gestionnaire injoignable");
    }
    void Report(const Status&) override { reported = true; }
    void Close() override {}
    bool reported = false;
  } src;
  bool ran = false;
  Hooks h;
  h.Main = [&](std::stop_token, NotificationQueue&) {
    ran = true;
    return Error{};
  };
  Outcome out = winsvc::Run(src, h);
  EXPECT_EQ(out.exitCode, 1u);
  EXPECT_EQ(out.err.Text(), "gestionnaire injoignable");
  EXPECT_FALSE(ran);
  EXPECT_FALSE(src.reported);
}

}  // namespace
}  // namespace velmora::winsvc
