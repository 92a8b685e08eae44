/*
 * Starts a window process under the caller's own account and follows it to its end. StartWindow
 * launches it, opens a pidfd on it and journals the start; Wait collects the exit code and
 * journals the end. Kill does not take Wait's mutex, so one thread can kill the process while
 * another is blocked waiting for it. done_ links the two: Wait sets it, and Kill then does
 * nothing.
 */
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <optional>

#include "internal/platform/accounts.h"
#include "internal/platform/desktop.h"
#include "internal/platform/process.h"
#include "internal/winui/winui.h"

extern char** environ;

namespace velmora::winui {

using common::Error;
using common::Result;

struct WindowProcess::Handle {
  std::optional<platform::ProcessHandle> h;
};

WindowProcess::~WindowProcess() {
  if (pidfd_ >= 0) ::close(pidfd_);
}

Result<int> WindowProcess::Wait() {
  std::lock_guard l(waitMu_);
  auto code = handle_->h->Wait();
  // exchange lets only the first finished Wait write the end to the journal; later calls just
  // return their result.
  if (!done_.exchange(true)) (void)platform::DesktopJournalWindow(pid_, view_, args_, true);
  return code;
}

void WindowProcess::Kill() {
  if (done_.load() || pidfd_ < 0) return;
  // Through the pidfd: the signal reaches this process or nothing, never a reused pid.
  (void)::syscall(SYS_pidfd_send_signal, pidfd_, SIGKILL, nullptr, 0);
}

Result<std::unique_ptr<WindowProcess>> StartWindow(const std::string& commandLine, std::string_view view,
                                                   const std::vector<std::string>& args) {
  auto me = platform::AccountByUid(::geteuid());
  if (!me) return Error::Wrap("CreateProcess", me.error());
  // The window inherits the interface's environment, its session included, as CreateProcess
  // gives a child its parent's block.
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
  auto h = platform::CreateProcessAsUser(*me, commandLine, env, "");
  if (!h) return Error::Wrap("CreateProcess", h.error());
  std::unique_ptr<WindowProcess> w(new WindowProcess());
  w->pid_ = uint32_t(h->Pid());
  // If this fails, pidfd_ is -1: the window still runs and can be waited for, but Kill does
  // nothing.
  w->pidfd_ = int(::syscall(SYS_pidfd_open, h->Pid(), 0));
  w->view_ = std::string(view);
  w->args_ = args;
  w->handle_ = std::make_unique<WindowProcess::Handle>();
  w->handle_->h.emplace(std::move(*h));
  (void)platform::DesktopJournalWindow(w->pid_, view, args, false);
  return w;
}

}  // namespace velmora::winui
