#include "internal/store/mem_kv.h"

namespace velmora::store {

GetResult MemKV::Get(std::string_view key) {
  std::lock_guard lock(mu_);
  if (getErr_) return GetResult{{}, false, getErr_};
  auto it = data_.find(key);
  if (it == data_.end()) return {};
  return GetResult{it->second, true, {}};
}

common::Error MemKV::Put(std::string_view key, std::string_view value) {
  std::lock_guard lock(mu_);
  if (putErr_) return putErr_;
  data_.insert_or_assign(std::string(key), std::string(value));
  return {};
}

common::Error MemKV::Delete(std::string_view key) {
  std::lock_guard lock(mu_);
  if (deleteErr_) return deleteErr_;
  auto it = data_.find(key);
  if (it != data_.end()) data_.erase(it);
  return {};
}

void MemKV::FailGet(common::Error err) {
  std::lock_guard lock(mu_);
  getErr_ = std::move(err);
}

void MemKV::FailPut(common::Error err) {
  std::lock_guard lock(mu_);
  putErr_ = std::move(err);
}

void MemKV::FailDelete(common::Error err) {
  std::lock_guard lock(mu_);
  deleteErr_ = std::move(err);
}

std::map<std::string, std::string> MemKV::Snapshot() const {
  std::lock_guard lock(mu_);
  return {data_.begin(), data_.end()};
}

}  // namespace velmora::store
