#pragma once
// The hash of a map keyed by std::string that is also looked up by std::string_view (with
// std::equal_to<>): a key already in the map is found without building a string.
#include <cstddef>
#include <functional>
#include <string_view>

namespace velmora::common {

struct StringHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

}  // namespace velmora::common
