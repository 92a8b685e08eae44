#pragma once
// Cutting and trimming the child's texts. Texts reach the service as valid UTF-8 (the pipe's
// JSON reader refuses anything else); a cut must keep them so, or the record would no longer
// encode as JSON on its way to the console.
#include <cstddef>
#include <string>
#include <string_view>

#include "internal/common/clock.h"

namespace velmora::kidstate {

// Without leading and trailing ASCII white space.
std::string_view trimBlanks(std::string_view s);
// The first n characters (code points).
std::string cutChars(std::string_view s, size_t n);
// At most n bytes, cut back to the start of the character that would be split.
std::string cutBytes(std::string_view s, size_t n);
// RFC 3339 in UTC with as many fraction digits as the instant needs (none for whole seconds).
std::string jsonTime(common::SysTime t);

}  // namespace velmora::kidstate
