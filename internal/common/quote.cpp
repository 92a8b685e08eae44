/*
 * Decides whether a log value needs quotes and writes the escaped form. Both passes walk the text
 * with decodeUtf8, one code point at a time, and share printable, so a non-printable character or
 * a broken sequence that Quote would escape also makes NeedsLogQuoting true.
 */
#include "internal/common/quote.h"

#include <cstdint>
#include <cstdio>

namespace velmora::common {
namespace {

// Decodes one UTF-8 sequence at s[i]; returns its length, or 0 when invalid (then cp is unset).
size_t decodeUtf8(std::string_view s, size_t i, uint32_t& cp) {
  auto b = [&](size_t k) { return uint8_t(s[k]); };
  uint8_t c = b(i);
  if (c < 0x80) {
    cp = c;
    return 1;
  }
  size_t n;
  uint32_t min;
  if ((c & 0xe0) == 0xc0) {
    n = 2, cp = c & 0x1f, min = 0x80;
  } else if ((c & 0xf0) == 0xe0) {
    n = 3, cp = c & 0x0f, min = 0x800;
  } else if ((c & 0xf8) == 0xf0) {
    n = 4, cp = c & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xc0) != 0x80) return 0;
    cp = cp << 6 | (b(i + k) & 0x3f);
  }
  // min refuses overlong forms: c0 80 would give 0, below 0x80. Surrogates and values above
  // 0x10ffff are refused too, while c3 a9 gives 3 << 6 | 0x29 = 0xe9 and passes.
  if (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return 0;
  return n;
}

bool printable(uint32_t cp) {
  if (cp < 0x20 || cp == 0x7f) return false;
  if (cp >= 0x80 && cp <= 0x9f) return false;
  if (cp == 0xad || cp == 0x2028 || cp == 0x2029 || cp == 0xfeff) return false;
  if (cp >= 0xfff9 && cp <= 0xfffb) return false;
  return true;
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  char buf[16];
  for (size_t i = 0; i < s.size();) {
    uint32_t cp = 0;
    size_t n = decodeUtf8(s, i, cp);
    if (n == 0) {
      // Only this one byte is consumed, so a valid sequence starting at the next byte is still
      // recognised.
      std::snprintf(buf, sizeof buf, "\\x%02x", unsigned(uint8_t(s[i])));
      out += buf;
      ++i;
      continue;
    }
    switch (cp) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        if (printable(cp)) {
          out.append(s.substr(i, n));
        } else if (cp < 0x80) {
          std::snprintf(buf, sizeof buf, "\\x%02x", unsigned(cp));
          out += buf;
        } else if (cp < 0x10000) {
          std::snprintf(buf, sizeof buf, "\\u%04x", unsigned(cp));
          out += buf;
        } else {
          std::snprintf(buf, sizeof buf, "\\U%08x", unsigned(cp));
          out += buf;
        }
    }
    i += n;
  }
  out += '"';
  return out;
}

bool NeedsLogQuoting(std::string_view s) {
  if (s.empty()) return true;
  for (size_t i = 0; i < s.size();) {
    uint32_t cp = 0;
    size_t n = decodeUtf8(s, i, cp);
    if (n == 0) return true;
    // 0xa0 and 0x3000 are blanks that printable accepts, so they are named here; Quote then keeps
    // them as they are between the quotes.
    if (cp == ' ' || cp == '"' || cp == '=' || !printable(cp) || cp == 0xa0 || cp == 0x3000) return true;
    i += n;
  }
  return false;
}

std::string LogValue(std::string_view s) { return NeedsLogQuoting(s) ? Quote(s) : std::string(s); }

}  // namespace velmora::common
