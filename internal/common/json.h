#pragma once
// JSON on nlohmann/json with the decoding rules the agent's documents rely on:
//  - unknown keys are ignored;
//  - a missing key or a null leaves the field as it was (its zero value or documented default);
//  - a value of the wrong type is a decoding error (a text where a number is expected, a
//    fraction or an out-of-range number for an integer field, ...).
// Writing uses ordered_json where member order is part of a format.
//
// Usage for a record:
//   Error Decode(const Json& j, Child& c) {
//     ObjReader r(j);
//     r.Get("id", c.id);
//     r.Get("daily_quota_min", c.dailyQuotaMin);
//     return r.err();
//   }
// ObjReader finds Decode for nested records by argument-dependent lookup.
#include <cstdint>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "internal/common/error.h"
#include "internal/common/result.h"

namespace velmora::common {

using Json = nlohmann::json;
using OJson = nlohmann::ordered_json;

// Parses a whole document; trailing garbage and invalid UTF-8 are errors. Never throws.
Result<Json> ParseJson(std::string_view text);
// Compact text of a value (no spaces), UTF-8 kept as it is.
std::string DumpJson(const Json& j);
std::string DumpJson(const OJson& j);

// The error for a member of the wrong type: "JSON : type inattendu pour \"key\"".
Error JsonTypeError(std::string_view key);

namespace jsondetail {

template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};
template <class T>
struct IsMap : std::false_type {};
template <class V, class C, class A>
struct IsMap<std::map<std::string, V, C, A>> : std::true_type {};
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

}  // namespace jsondetail

// Decodes a value into out; returns false on a type mismatch. Null is accepted everywhere and
// leaves out unchanged.
template <class T>
bool DecodeValue(const Json& j, T& out, Error& nested);

template <class T>
bool DecodeValue(const Json& j, T& out, Error& nested) {
  if (j.is_null()) return true;
  if constexpr (std::is_same_v<T, bool>) {
    if (!j.is_boolean()) return false;
    out = j.get<bool>();
    return true;
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (!j.is_string()) return false;
    out = j.get_ref<const std::string&>();
    return true;
  } else if constexpr (std::is_integral_v<T>) {
    if (j.is_number_unsigned()) {
      auto v = j.get<uint64_t>();
      if (v > uint64_t(std::numeric_limits<T>::max())) return false;
      out = T(v);
      return true;
    }
    if (j.is_number_integer()) {
      auto v = j.get<int64_t>();
      if constexpr (std::is_unsigned_v<T>) {
        if (v < 0 || uint64_t(v) > uint64_t(std::numeric_limits<T>::max())) return false;
      } else {
        if (v < int64_t(std::numeric_limits<T>::min()) || v > int64_t(std::numeric_limits<T>::max()))
          return false;
      }
      out = T(v);
      return true;
    }
    return false;
  } else if constexpr (std::is_floating_point_v<T>) {
    if (!j.is_number()) return false;
    out = j.get<T>();
    return true;
  } else if constexpr (jsondetail::IsOptional<T>::value) {
    typename T::value_type v{};
    if (!DecodeValue(j, v, nested)) return false;
    out = std::move(v);
    return true;
  } else if constexpr (jsondetail::IsVector<T>::value) {
    if (!j.is_array()) return false;
    T v;
    v.reserve(j.size());
    for (const auto& e : j) {
      typename T::value_type item{};
      if (!DecodeValue(e, item, nested)) return false;
      if (nested) return false;
      v.push_back(std::move(item));
    }
    out = std::move(v);
    return true;
  } else if constexpr (jsondetail::IsMap<T>::value) {
    if (!j.is_object()) return false;
    T m;
    for (auto it = j.begin(); it != j.end(); ++it) {
      typename T::mapped_type item{};
      if (!DecodeValue(it.value(), item, nested)) return false;
      if (nested) return false;
      m.emplace(it.key(), std::move(item));
    }
    out = std::move(m);
    return true;
  } else if constexpr (std::is_same_v<T, Json>) {
    out = j;
    return true;
  } else {
    // A record: its own Decode (found by argument-dependent lookup) checks its members.
    if (!j.is_object()) return false;
    nested = Decode(j, out);
    return !nested;
  }
}

// Reads members of one JSON object, remembering the first error.
class ObjReader {
 public:
  // j may be an object or null (null reads as an object with no members); anything else is a
  // type error reported by err().
  explicit ObjReader(const Json& j, std::string_view what = "objet");

  template <class T>
  ObjReader& Get(const char* key, T& out) {
    if (err_ || !obj_) return *this;
    auto it = obj_->find(key);
    if (it == obj_->end()) return *this;
    Error nested;
    if (!DecodeValue(*it, out, nested)) err_ = nested ? nested : JsonTypeError(key);
    return *this;
  }
  // True when the key is present (null included).
  bool Has(const char* key) const { return obj_ && obj_->contains(key); }
  const Error& err() const { return err_; }

 private:
  const Json* obj_ = nullptr;
  Error err_;
};

// Decodes a whole document into a record.
template <class T>
Error DecodeJson(std::string_view text, T& out) {
  auto j = ParseJson(text);
  if (!j) return j.error();
  Error nested;
  if (!DecodeValue(*j, out, nested)) return nested ? nested : JsonTypeError("");
  return Error();
}

}  // namespace velmora::common
