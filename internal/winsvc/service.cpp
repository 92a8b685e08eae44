#include "internal/winsvc/service.h"

#include <memory>
#include <mutex>

#include "internal/platform/scm.h"

namespace velmora::winsvc {
namespace {

namespace scm = platform::scm;

// The wrapper's control source over the model's manager.
class ScmSource final : public ControlSource {
 public:
  explicit ScmSource(std::string name) : name_(std::move(name)) {}

  common::Error Open(std::function<void(ControlRequest)> deliver) override {
    auto reg =
        scm::Registration::Register(name_, [deliver = std::move(deliver)](const scm::ControlEvent& ev) {
          deliver(ControlRequest{ev.control, ev.eventType, ev.eventData});
        });
    if (!reg) return common::Error::Wrap("service " + name_, reg.error());
    std::lock_guard l(mu_);
    reg_ = std::move(*reg);
    return {};
  }

  void Report(const Status& s) override {
    std::lock_guard l(mu_);
    // A failed report leaves the manager's table behind; the service itself carries on.
    if (reg_) (void)reg_->SetStatus(scm::State(uint32_t(s.state)), s.accepted, s.exitCode);
  }

  void Close() override {
    std::unique_ptr<scm::Registration> reg;
    {
      std::lock_guard l(mu_);
      reg = std::move(reg_);
    }
  }

 private:
  std::string name_;
  std::mutex mu_;
  std::unique_ptr<scm::Registration> reg_;
};

}  // namespace

std::optional<std::string> StartedByManager() {
  return scm::StartedAsService();
}

Outcome RunService(std::string_view name, Hooks hooks, Options opts) {
  ScmSource src{std::string(name)};
  return Run(src, std::move(hooks), opts);
}

}  // namespace velmora::winsvc
