#pragma once
// An in-memory KV for the tests of packages that persist state. Thread-safe. Errors can be
// injected per operation to exercise the callers' failure paths.
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "internal/store/kv.h"

namespace velmora::store {

class MemKV : public KV {
 public:
  GetResult Get(std::string_view key) override;
  common::Error Put(std::string_view key, std::string_view value) override;
  common::Error Delete(std::string_view key) override;

  // When set (non-empty), every later call of that operation fails with the error and changes
  // nothing.
  void FailGet(common::Error err);
  void FailPut(common::Error err);
  void FailDelete(common::Error err);

  // A copy of every key and value, for assertions.
  std::map<std::string, std::string> Snapshot() const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::string, std::less<>> data_;
  common::Error getErr_, putErr_, deleteErr_;
};

}  // namespace velmora::store
