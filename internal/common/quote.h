#pragma once
// Text quoting shared by the log format and the %q placeholder of the message formats.
#include <string>
#include <string_view>

namespace velmora::common {

// A text in double quotes with backslash escapes (\" \\ \n \r \t \a \b \f \v, \xNN for invalid
// UTF-8 bytes and other control bytes, \uNNNN for non-printable code points); printable
// Unicode is kept as it is.
std::string Quote(std::string_view s);

// True when a log value must be quoted: empty, or holding a blank, a double quote, an equals
// sign or a non-printable character (invalid UTF-8 included).
bool NeedsLogQuoting(std::string_view s);

// The value as written in a log record: itself, or Quote(s) when NeedsLogQuoting(s).
std::string LogValue(std::string_view s);

}  // namespace velmora::common
