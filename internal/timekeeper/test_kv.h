/*
 * Keeps entries in a plain map and lets a test make reads or writes fail by setting public fields.
 * Get, Put and Delete share one mutex, but code that touches the fields directly bypasses it.
 */
#pragma once
// In-memory KV for this package's tests, with injectable failures.
#include <map>
#include <mutex>
#include <string>

#include "internal/timekeeper/kv.h"

namespace velmora::timekeeper::testing {

class TestKV final : public KV {
 public:
  store::GetResult Get(std::string_view key) override {
    std::lock_guard l(mu_);
    // The error is checked before the lookup, so a stored key fails too; a missing key is an empty
    // result, not an error.
    if (getErr) return {{}, false, getErr};
    auto it = m.find(std::string(key));
    if (it == m.end()) return {};
    return {it->second, true, {}};
  }
  common::Error Put(std::string_view key, std::string_view value) override {
    std::lock_guard l(mu_);
    if (putErr && (failPutKey.empty() || key == failPutKey)) return putErr;
    m[std::string(key)] = std::string(value);
    return {};
  }
  common::Error Delete(std::string_view key) override {
    std::lock_guard l(mu_);
    m.erase(std::string(key));
    return {};
  }

  std::map<std::string, std::string> m;
  common::Error getErr, putErr;
  std::string failPutKey;  // when set, only Put of that key fails

 private:
  std::mutex mu_;
};

}  // namespace velmora::timekeeper::testing
