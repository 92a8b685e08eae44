/*
 * Trims and cuts UTF-8 text without splitting a character, and prints instants as RFC 3339 with
 * the shortest exact fraction. The functions share no state; both cuts rely on one test for
 * continuation bytes.
 */
#include "internal/kidstate/text.h"

#include <cstdio>

#include "internal/common/rfc3339.h"

namespace velmora::kidstate {

namespace {
bool continuation(char ch) { return (static_cast<unsigned char>(ch) & 0xC0) == 0x80; }
}  // namespace

std::string_view trimBlanks(std::string_view s) {
  const char* ws = " \t\r\n\v\f";
  auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

std::string cutChars(std::string_view s, size_t n) {
  size_t chars = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    if (continuation(s[i])) continue;
    if (chars == n) return std::string(s.substr(0, i));
    chars++;
  }
  return std::string(s);
}

std::string cutBytes(std::string_view s, size_t n) {
  if (s.size() <= n) return std::string(s);
  // s[n] is the first byte dropped. If it continues a character, the cut moves back to that
  // character's lead byte: "é" cut to 1 byte gives an empty string.
  size_t end = n;
  while (end > 0 && continuation(s[end])) end--;
  return std::string(s.substr(0, end));
}

std::string jsonTime(common::SysTime t) {
  auto secs = std::chrono::floor<std::chrono::seconds>(t);
  // floor keeps ns from 0 to 999999999 even before 1970. Half a second prints as ".500000000" and
  // is stripped to ".5".
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t - secs).count();
  std::string out = common::FormatRFC3339(secs);
  if (ns == 0) return out;
  char frac[16];
  std::snprintf(frac, sizeof frac, ".%09lld", static_cast<long long>(ns));
  std::string f = frac;
  while (f.back() == '0') f.pop_back();
  out.insert(out.size() - 1, f);  // before the "Z"
  return out;
}

}  // namespace velmora::kidstate
