// Stored day records and policy windows reach the keeper from outside the process: decode them,
// round-trip what decodes, and run the keeper's arithmetic and schedule over it.
#include <cstddef>
#include <cstdint>
#include <string>

#include "internal/common/json.h"
#include "internal/common/rfc3339.h"
#include "internal/timekeeper/keeper.h"
#include "internal/timekeeper/record.h"
#include "internal/timekeeper/schedule.h"
#include "internal/timekeeper/test_kv.h"

namespace {

using namespace velmora;

class FixedClock final : public timekeeper::Clock {
 public:
  common::SysTime ServerNow() const override { return *common::ParseRFC3339("2026-10-25T00:40:00Z"); }
  std::chrono::nanoseconds Mono() const override { return {}; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  (void)timekeeper::parseHM(text);
  (void)policy::ParseDay(text);

  timekeeper::state s;
  if (!timekeeper::DecodeState(text, s)) {
    timekeeper::state back;
    if (timekeeper::DecodeState(timekeeper::EncodeState(s), back) || !(back == s)) __builtin_trap();
  }

  FixedClock clock;
  timekeeper::testing::TestKV kv;
  kv.m["tk.k"] = text;
  timekeeper::Keeper keeper(clock, kv);
  policy::Child child;
  child.childId = "k";
  // The same bytes as a child's rules, when they decode as one.
  if (common::DecodeJson(text, child)) child = policy::Child{};
  child.childId = "k";
  (void)keeper.Status(child);
  keeper.Tick("k", true, false);
  (void)keeper.UseBank("k", 1000);
  (void)keeper.UseJoker("k");
  (void)keeper.AddMinutes("k", "r", 1440, "");
  (void)keeper.Status(child);
  return 0;
}
