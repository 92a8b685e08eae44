#include "internal/winui/winui.h"

namespace velmora::winui {

namespace {

// One character of UTF-8 at s[i]: its byte length in the input and its UTF-16 length. An
// invalid sequence is one byte standing for U+FFFD.
struct Char {
  size_t bytes;
  size_t units;
  bool valid;
};

Char next(std::string_view s, size_t i) {
  const auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  if (c < 0x80) return {1, 1, true};
  size_t n = 0;
  uint32_t cp = 0, min = 0;
  if ((c & 0xE0) == 0xC0) {
    n = 2, cp = c & 0x1F, min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    n = 3, cp = c & 0x0F, min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    n = 4, cp = c & 0x07, min = 0x10000;
  } else {
    return {1, 1, false};
  }
  if (i + n > s.size()) return {1, 1, false};
  for (size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return {1, 1, false};
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {1, 1, false};
  return {n, cp >= 0x10000 ? 2u : 1u, true};
}

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

}  // namespace

size_t Utf16Units(std::string_view text) {
  size_t units = 0;
  for (size_t i = 0; i < text.size();) {
    Char ch = next(text, i);
    units += ch.units;
    i += ch.bytes;
  }
  return units;
}

std::string CutField(std::string_view text, size_t units) {
  std::string out;
  if (units == 0) return out;
  const size_t room = units - 1;  // the ending zero unit
  size_t used = 0;
  for (size_t i = 0; i < text.size();) {
    Char ch = next(text, i);
    // A character that does not fit whole is left out with everything after it: a surrogate
    // pair is never split between the last unit and the zero.
    if (used + ch.units > room) break;
    if (ch.valid)
      out.append(text.substr(i, ch.bytes));
    else
      out.append(kReplacement);
    used += ch.units;
    i += ch.bytes;
  }
  return out;
}

}  // namespace velmora::winui
