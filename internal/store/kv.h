#pragma once
// The small key-value interface that packages persisting state depend on. The encrypted store
// satisfies it; MemKV (mem_kv.h) stands in for it in tests. Values are opaque bytes held in
// std::string; by convention callers store JSON documents or decimal integer text.
#include <string>
#include <string_view>

#include "internal/common/error.h"

namespace velmora::store {

// What Get returns: the value and whether the key exists, or an error (then found is false and
// value empty). Unpacks as `auto [value, found, err] = kv.Get("k");`.
struct GetResult {
  std::string value;
  bool found = false;
  common::Error err;
};

class KV {
 public:
  virtual ~KV() = default;
  // A key never written is not found and no error.
  virtual GetResult Get(std::string_view key) = 0;
  // Inserts or replaces.
  virtual common::Error Put(std::string_view key, std::string_view value) = 0;
  // Deleting a missing key is no error.
  virtual common::Error Delete(std::string_view key) = 0;
};

}  // namespace velmora::store
