// Name normalisation and parents, shared by list lookups and the child's own domain lists.
#include <unicode/uchar.h>
#include <unicode/uidna.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/lists/lists.h"

namespace velmora::lists {

namespace {

bool isAsciiSpace(unsigned char c) {
  return c == ' ' || (c >= '\t' && c <= '\r');
}

bool isUnicodeSpace(UChar32 c) {
  switch (c) {
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

// Length of the white space at the front of s (ASCII and Unicode blanks).
size_t leadingSpace(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (!isAsciiSpace(c)) break;
      ++i;
      continue;
    }
    int32_t j = static_cast<int32_t>(i);
    UChar32 cp = 0;
    U8_NEXT(s.data(), j, static_cast<int32_t>(s.size()), cp);
    if (cp < 0 || !isUnicodeSpace(cp)) break;
    i = static_cast<size_t>(j);
  }
  return i;
}

// Length of s once the white space at its end is gone.
size_t withoutTrailingSpace(std::string_view s) {
  size_t end = s.size();
  while (end > 0) {
    auto c = static_cast<unsigned char>(s[end - 1]);
    if (c < 0x80) {
      if (!isAsciiSpace(c)) break;
      --end;
      continue;
    }
    int32_t j = static_cast<int32_t>(end);
    UChar32 cp = 0;
    U8_PREV(s.data(), 0, j, cp);
    if (cp < 0 || !isUnicodeSpace(cp)) break;
    end = static_cast<size_t>(j);
  }
  return end;
}

// Lower-cases code point by code point; bytes that are not UTF-8 become U+FFFD, so the result is
// always valid UTF-8.
std::string lowerUnicode(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 8);
  int32_t i = 0;
  const auto n = static_cast<int32_t>(s.size());
  while (i < n) {
    UChar32 cp = 0;
    U8_NEXT(s.data(), i, n, cp);
    if (cp < 0) cp = 0xFFFD;
    cp = u_tolower(cp);
    std::array<char, 4> buf{};
    int32_t len = 0;
    U8_APPEND_UNSAFE(buf.data(), len, cp);
    out.append(buf.data(), static_cast<size_t>(len));
  }
  return out;
}

void trimTrailingDots(std::string& s) {
  while (!s.empty() && s.back() == '.') s.pop_back();
}

struct IdnaCloser {
  void operator()(UIDNA* p) const { uidna_close(p); }
};

// The lookup profile: UTS #46 mapping, STD3 syntax, label checks (hyphens, joiners) and the Bidi
// rule. Built once; ICU allows concurrent use of one UIDNA object.
const UIDNA* lookupProfile() {
  static const std::unique_ptr<UIDNA, IdnaCloser> idna = [] {
    UErrorCode err = U_ZERO_ERROR;
    UIDNA* p = uidna_openUTS46(UIDNA_USE_STD3_RULES | UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ |
                                   UIDNA_NONTRANSITIONAL_TO_ASCII | UIDNA_NONTRANSITIONAL_TO_UNICODE,
                               &err);
    if (U_FAILURE(err)) p = nullptr;
    return std::unique_ptr<UIDNA, IdnaCloser>(p);
  }();
  return idna.get();
}

// Lengths are not part of the lookup profile; empty labels are left to the DNS itself.
constexpr uint32_t kIgnoredIdnaErrors =
    UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG | UIDNA_ERROR_DOMAIN_NAME_TOO_LONG;

bool toAscii(const std::string& in, std::string& out) {
  const UIDNA* idna = lookupProfile();
  if (idna == nullptr || in.size() > 0x7fff0000) return false;
  std::array<char, 512> stack{};
  UErrorCode err = U_ZERO_ERROR;
  UIDNAInfo info = UIDNA_INFO_INITIALIZER;
  int32_t len = uidna_nameToASCII_UTF8(idna, in.data(), static_cast<int32_t>(in.size()), stack.data(),
                                       static_cast<int32_t>(stack.size()), &info, &err);
  if (err == U_BUFFER_OVERFLOW_ERROR) {
    std::string big(static_cast<size_t>(len), '\0');
    err = U_ZERO_ERROR;
    info = UIDNA_INFO_INITIALIZER;
    len = uidna_nameToASCII_UTF8(idna, in.data(), static_cast<int32_t>(in.size()), big.data(),
                                 static_cast<int32_t>(big.size()), &info, &err);
    if (U_FAILURE(err) || (info.errors & ~kIgnoredIdnaErrors) != 0) return false;
    big.resize(static_cast<size_t>(len));
    out = std::move(big);
    return true;
  }
  if (U_FAILURE(err) || (info.errors & ~kIgnoredIdnaErrors) != 0) return false;
  out.assign(stack.data(), static_cast<size_t>(len));
  return true;
}

std::string capped(std::string s) {
  const std::string_view c = CapName(s);
  if (c.size() == s.size()) return s;
  return std::string(c);
}

}  // namespace

std::string Normalize(std::string_view name) {
  size_t start = leadingSpace(name);
  name = name.substr(start);
  name = name.substr(0, withoutTrailingSpace(name));

  bool ascii = true;
  for (char c : name)
    if (static_cast<unsigned char>(c) >= 0x80) {
      ascii = false;
      break;
    }

  std::string s;
  if (ascii) {
    s.assign(name);
    for (char& c : s)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  } else {
    s = lowerUnicode(name);
  }
  trimTrailingDots(s);
  if (s.empty()) return s;
  if (ascii) return capped(std::move(s));
  // Lower-casing may have left only ASCII (the Kelvin sign becomes "k"): nothing to convert.
  if (std::none_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; }))
    return capped(std::move(s));

  std::string converted;
  if (!toAscii(s, converted)) return capped(std::move(s));
  trimTrailingDots(converted);
  return capped(std::move(converted));
}

bool IsNormal(std::string_view name) {
  if (name.size() > kMaxNameChars || (!name.empty() && name.back() == '.')) return false;
  for (char c : name) {
    const auto u = static_cast<unsigned char>(c);
    if (u <= ' ' || u >= 0x7f || (c >= 'A' && c <= 'Z')) return false;
  }
  return true;
}

std::string_view CapName(std::string_view name) {
  while (name.size() > kMaxNameChars) {
    const size_t dot = name.find('.');
    if (dot == std::string_view::npos) return name.substr(0, kMaxNameChars);
    name.remove_prefix(dot + 1);
  }
  return name;
}

std::vector<std::string> Parents(std::string_view name) {
  name = CapName(name);
  std::vector<std::string> out;
  out.emplace_back(name);
  for (;;) {
    size_t dot = name.find('.');
    if (dot == std::string_view::npos) break;
    name = name.substr(dot + 1);
    if (name.find('.') == std::string_view::npos) break;
    out.emplace_back(name);
  }
  return out;
}

}  // namespace velmora::lists
