#pragma once
// Result<T>: a value or an Error, never both. Operations that can fail and produce a value
// return one; callers test it with `if (!r) return Error::Wrap("ctx", r.error());`.
#include <cassert>
#include <optional>
#include <utility>

#include "internal/common/error.h"

namespace velmora::common {

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : value_(std::move(value)) {}  // NOLINT: implicit by design
  Result(Error err) : err_(std::move(err)) { assert(err_); }  // NOLINT

  explicit operator bool() const { return !err_; }
  bool ok() const { return !err_; }
  const Error& error() const { return err_; }

  T& value() & { assert(ok()); return *value_; }
  const T& value() const& { assert(ok()); return *value_; }
  T&& value() && { assert(ok()); return std::move(*value_); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

 private:
  std::optional<T> value_;
  Error err_;
};

}  // namespace velmora::common
