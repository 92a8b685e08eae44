#pragma once
// Pure helpers of the registry: name folding, key path splitting and the stored form of
// values. The stored form is read back from a file other processes write, so decoding checks
// everything.
#include <string>
#include <string_view>
#include <vector>

#include "internal/common/result.h"
#include "internal/platform/registry.h"

namespace velmora::platform::regcodec {

// Case-insensitive form of a key or value name: ASCII and the Latin-1 letters of UTF-8
// folded to lower case, everything else kept.
std::string Fold(std::string_view name);

// "SOFTWARE\Velmora" -> {"SOFTWARE", "Velmora"}; "" -> {}. Empty components, components
// over 255 bytes and NUL bytes are refused.
common::Result<std::vector<std::string>> SplitPath(std::string_view path);

// Checks a value name ("" is the default value).
common::Error CheckValueName(std::string_view name);

// Stored bytes of a value (Windows layout: little-endian numbers, NUL-terminated strings of
// a multi-string with a final NUL).
common::Result<std::string> Encode(const RegValue& v);
common::Result<RegValue> Decode(uint32_t type, std::string_view data);

}  // namespace velmora::platform::regcodec
