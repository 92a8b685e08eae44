#pragma once
// Byte codecs written by hand because their exact strictness matters (a policy envelope with a
// sloppy signature text must be refused, not repaired): standard base64 with padding required,
// base32 with the standard alphabet and padding, and hexadecimal.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/common/result.h"

namespace velmora::common {

using Bytes = std::vector<uint8_t>;

std::string Base64Encode(std::string_view data);
std::string Base64Encode(const Bytes& data);
// Standard alphabet; the length must be a multiple of 4 with "=" padding; no white space.
Result<std::string> Base64Decode(std::string_view text);

std::string Base32Encode(std::string_view data);  // upper case, padded
// Standard alphabet with padding; with lowerOk, lower-case letters are accepted too.
Result<std::string> Base32Decode(std::string_view text, bool lowerOk = false);

std::string HexEncode(std::string_view data);  // lower case
Result<std::string> HexDecode(std::string_view text);  // either case, even length

inline std::string_view AsView(const Bytes& b) {
  return std::string_view(reinterpret_cast<const char*>(b.data()), b.size());
}

}  // namespace velmora::common
