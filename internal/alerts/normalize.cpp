// Text normalisation for keyword matching: case and accents do not count, and only runs of
// letters and digits make words, so that keywords match whole words of names and search texts.
#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <array>
#include <string>
#include <string_view>

#include "internal/alerts/alerts.h"

namespace velmora::alerts {

namespace {

bool isAsciiWordChar(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// Most inputs are domain names in ASCII: no ICU work, one allocation.
std::string normalizeAscii(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back(' ');
  bool inWord = false;
  for (char c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (isAsciiWordChar(c)) {
      out.push_back(c);
      inWord = true;
    } else if (inWord) {
      out.push_back(' ');
      inWord = false;
    }
  }
  if (inWord) out.push_back(' ');
  return out;
}

bool isWordCodePoint(UChar32 c) { return (U_GET_GC_MASK(c) & (U_GC_L_MASK | U_GC_ND_MASK)) != 0; }

// NFD, nonspacing marks dropped, NFC; false when ICU fails, and the text is then used as it is.
bool stripAccents(icu::UnicodeString& s) {
  UErrorCode err = U_ZERO_ERROR;
  const icu::Normalizer2* nfd = icu::Normalizer2::getNFDInstance(err);
  const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(err);
  if (U_FAILURE(err)) return false;
  icu::UnicodeString decomposed = nfd->normalize(s, err);
  if (U_FAILURE(err)) return false;
  icu::UnicodeString kept;
  for (int32_t i = 0; i < decomposed.length();) {
    UChar32 c = decomposed.char32At(i);
    if (u_charType(c) != U_NON_SPACING_MARK) kept.append(c);
    i += U16_LENGTH(c);
  }
  icu::UnicodeString composed = nfc->normalize(kept, err);
  if (U_FAILURE(err)) return false;
  s = std::move(composed);
  return true;
}

}  // namespace

std::string Normalize(std::string_view text) {
  bool ascii = true;
  for (char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) {
      ascii = false;
      break;
    }
  }
  if (ascii) return normalizeAscii(text);
  if (text.size() > 0x7fffffff) text = text.substr(0, 0x7fffffff);

  // Invalid UTF-8 becomes U+FFFD, a symbol, which only separates words.
  icu::UnicodeString s = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  s.toLower(icu::Locale::getRoot());
  (void)stripAccents(s);

  std::string out;
  out.reserve(text.size() + 2);
  out.push_back(' ');
  bool inWord = false;
  for (int32_t i = 0; i < s.length();) {
    UChar32 c = s.char32At(i);
    i += U16_LENGTH(c);
    if (isWordCodePoint(c)) {
      std::array<char, 4> buf{};
      int32_t len = 0;
      U8_APPEND_UNSAFE(buf.data(), len, c);
      out.append(buf.data(), static_cast<size_t>(len));
      inWord = true;
    } else if (inWord) {
      out.push_back(' ');
      inWord = false;
    }
  }
  if (inWord) out.push_back(' ');
  return out;
}

}  // namespace velmora::alerts
