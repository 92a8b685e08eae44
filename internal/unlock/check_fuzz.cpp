// Typed codes come from the child's keyboard and stored failure records from the store: any
// bytes go through the trim of the pipe handler and the check, and only the codes of the
// three current steps may ever pass.
#include <cstddef>
#include <cstdint>
#include <string>

#include "internal/store/mem_kv.h"
#include "internal/unlock/code.h"
#include "internal/unlock/unlocker.h"

namespace {

using namespace velmora;

struct Fixed final : timekeeper::AnchoredClock {
  common::SysTime AnchoredNow() const override { return common::SysTime{} + std::chrono::seconds(1765792800); }
};

std::string trim(const std::string& s) {
  const char* ws = " \t\r\n\v\f";
  auto b = s.find_first_not_of(ws);
  if (b == std::string::npos) return "";
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const std::string secret = "12345678901234567890";
  Fixed clock;
  common::FakeMonoClock mono;
  const auto now = clock.AnchoredNow();

  // The bytes as a stored failure record and high-water mark: never a crash, never a pass
  // for a wrong code.
  (void)unlock::decodeFail(text);
  store::MemKV kv;
  (void)kv.Put(std::string(unlock::kFailPrefix) + "unlock", text);
  (void)kv.Put(std::string(unlock::kFailPrefix) + "uninstall", text);
  unlock::Unlocker u(kv, secret, nullptr, clock, mono);

  const std::string typed = trim(text);
  const int64_t t = unlock::stepOf(now);
  bool isStepCode = false;
  for (int64_t s : {t - 1, t, t + 1}) isStepCode = isStepCode || typed == unlock::code(secret, uint64_t(s));
  auto err = u.check(unlock::kPurposeUnlock, typed, now);
  if (!err && !isStepCode) __builtin_trap();
  if (unlock::match(secret, typed, now).has_value() != isStepCode) __builtin_trap();
  return 0;
}
