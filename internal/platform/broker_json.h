#pragma once
// The model's records as the broker carries them. Decoding checks types and ranges: the
// broker decodes what any account sends it.
#include "internal/common/json.h"
#include "internal/common/result.h"
#include "internal/platform/accounts.h"
#include "internal/platform/registry.h"
#include "internal/platform/scm.h"
#include "internal/platform/wts.h"

namespace velmora::platform::broker {

common::Json ToJson(const Account& a);
common::Result<Account> AccountFrom(const common::Json& j);
common::Result<std::vector<Account>> AccountsFrom(const common::Json& j);

common::Json ToJson(const ModelSession& s);
common::Result<ModelSession> SessionFrom(const common::Json& j);
common::Json ToJson(const WtsSessionEntry& e);
common::Result<WtsSessionEntry> EntryFrom(const common::Json& j);

// A value as {"type":n,"data":"<hex of the stored bytes>"}.
common::Result<common::Json> ToJson(const RegValue& v);
common::Result<RegValue> RegValueFrom(const common::Json& j);

common::Json ToJson(const scm::Status& s);
common::Result<scm::Status> StatusFrom(const common::Json& j);
common::Json ToJson(const scm::Recovery& r);
common::Result<scm::Recovery> RecoveryFrom(const common::Json& j);
common::Json ToJson(const scm::Config& c);
common::Result<scm::Config> ConfigFrom(const common::Json& j);

// A list of T from a JSON array, each decoded by from.
template <class T, class F>
common::Result<std::vector<T>> ListFrom(const common::Json& j, F from) {
  if (!j.is_array()) return common::JsonTypeError("");
  std::vector<T> out;
  for (const auto& e : j) {
    auto v = from(e);
    if (!v) return v.error();
    out.push_back(std::move(*v));
  }
  return out;
}

}  // namespace velmora::platform::broker
