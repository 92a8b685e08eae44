// Stored book values come back from the store: any bytes as a counter list, an announcement
// or a mission's end must read as valid or as nothing, and what the book writes back must
// read again as what it wrote.
#include <cstddef>
#include <cstdint>
#include <string>

#include "internal/common/rfc3339.h"
#include "internal/kidstate/book.h"
#include "internal/store/mem_kv.h"

using namespace velmora;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  if (auto list = kidstate::decodeCounters(text)) {
    auto back = kidstate::decodeCounters(kidstate::encodeCounters(*list));
    if (!back || back->size() != list->size()) __builtin_trap();
  }
  if (auto a = kidstate::decodeAnnouncement(text)) {
    if (!kidstate::decodeAnnouncement(kidstate::encodeAnnouncement(*a))) __builtin_trap();
  }
  store::MemKV kv;
  (void)kv.Put("kid.deals.k", text);
  (void)kv.Put("kid.announce.k", text);
  (void)kv.Put("kid.mission.k.m", text);
  kidstate::Book book(kv);
  const auto now = *common::ParseRFC3339("2026-12-15T10:00:00Z");
  (void)book.Counters("k", now);
  (void)book.Announce("k", now);
  (void)book.MissionSent("k", "m", now);
  (void)book.Resolve("k", text, now);
  book.AddCounter("k", text, 5, text, text, now);
  auto list = book.Counters("k", now);
  if (list.empty() || list.size() > kidstate::kMaxCounters) __builtin_trap();
  return 0;
}
