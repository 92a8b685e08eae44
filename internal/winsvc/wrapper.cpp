/*
 * Runs a service body on its own detached thread while the calling thread reports states and
 * handles controls one at a time. The source's callback only queues a control and wakes that loop,
 * which answers it, turns it into a notification or begins the stop. The body's result comes back
 * through the same Shared block, held by shared_ptr because the body and the callback can outlive
 * the call.
 */
#include "internal/winsvc/wrapper.h"

#include <condition_variable>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

namespace velmora::winsvc {
namespace {

using common::Error;

// Shared with the body's task, which may outlive Run when it ignores cancellation.
struct Shared {
  // Guards controls and result, the two things cv waits on; queue and stop are used without it.
  std::mutex mu;
  std::condition_variable cv;
  std::deque<ControlRequest> controls;
  std::optional<Error> result;  // the one-slot result of the body
  NotificationQueue queue;
  std::stop_source stop;
};

// Goes through uint8_t so that a byte above 0x7F is not sign-extended. The caller must ensure at +
// 4 bytes exist; 03 00 00 00 gives 3.
uint32_t le32(const std::string& s, size_t at) {
  return uint32_t(uint8_t(s[at])) | uint32_t(uint8_t(s[at + 1])) << 8 | uint32_t(uint8_t(s[at + 2])) << 16 |
         uint32_t(uint8_t(s[at + 3])) << 24;
}

}  // namespace

Outcome Run(ControlSource& src, Hooks hooks, Options opts) {
  Outcome out;
  if (!hooks.Main) {
    out.err = Error::New("service : aucun corps de programme");
    out.exitCode = 1;
    out.mainReturned = true;
    return out;
  }
  auto sh = std::make_shared<Shared>();
  if (Error err = src.Open([sh](ControlRequest r) {
        {
          std::lock_guard lock(sh->mu);
          sh->controls.push_back(std::move(r));
        }
        sh->cv.notify_all();
      })) {
    out.err = err;
    out.exitCode = 1;
    out.mainReturned = true;
    return out;
  }

  Status status{State::StartPending, 0, 0};
  src.Report(status);

  std::thread([sh, body = std::move(hooks.Main)] {
    Error err;
    try {
      err = body(sh->stop.get_token(), sh->queue);
    } catch (const std::exception& e) {
      err = Error::New(std::string("service : exception : ") + e.what());
    }
    {
      std::lock_guard lock(sh->mu);
      sh->result = err;
    }
    sh->cv.notify_all();
  }).detach();

  status = {State::Running, kAcceptStop | kAcceptShutdown | kAcceptPowerEvent | kAcceptSessionChange, 0};
  src.Report(status);

  std::unique_lock lock(sh->mu);
  for (;;) {
    sh->cv.wait(lock, [&] { return sh->result.has_value() || !sh->controls.empty(); });
    // Checked before the controls: once the body has ended, those still queued are dropped and
    // OnStop is not called.
    if (sh->result) {
      // The body ended by itself.
      sh->stop.request_stop();
      out.err = *sh->result;
      out.exitCode = out.err ? 1 : 0;
      out.mainReturned = true;
      break;
    }
    ControlRequest c = std::move(sh->controls.front());
    sh->controls.pop_front();
    // Reports and hooks run unlocked, so the source can go on delivering and the body can store
    // its result meanwhile.
    lock.unlock();
    bool stopping = false;
    switch (c.code) {
      case kControlInterrogate:
        src.Report(status);
        break;
      case kControlStop:
      case kControlShutdown:
        stopping = true;
        break;
      case kControlPowerEvent:
        (void)sh->queue.TryPush(Notification{"power", c.eventType, 0});
        break;
      case kControlSessionChange:
        // The record is a size word followed by the session id.
        (void)sh->queue.TryPush(
            Notification{"session", c.eventType, c.eventData.size() >= 8 ? le32(c.eventData, 4) : 0});
        break;
      default:
        break;
    }
    if (stopping) {
      status = {State::StopPending, 0, 0};
      src.Report(status);
      if (hooks.OnStop) hooks.OnStop(c.code == kControlStop ? "stop" : "shutdown");
      sh->stop.request_stop();
      lock.lock();
      // The predicate also covers a body that finished before this wait began. On timeout err
      // stays empty; an error returned in time is kept, yet a requested stop still exits with 0.
      out.mainReturned = sh->cv.wait_for(lock, opts.stopWait, [&] { return sh->result.has_value(); });
      if (out.mainReturned) out.err = *sh->result;
      out.exitCode = 0;
      break;
    }
    lock.lock();
  }
  lock.unlock();
  src.Report(Status{State::Stopped, 0, out.exitCode});
  src.Close();
  return out;
}

}  // namespace velmora::winsvc
