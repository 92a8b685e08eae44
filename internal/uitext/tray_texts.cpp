/*
 * Builds the French tray texts: a duration, the tooltip and the balloon for a blocked site.
 * Tooltip uses Duration for the time left, then limits the length with helpers that step through
 * UTF-8 sequences, so accented letters count once and are not split. BlockedBubble takes its
 * category wording from Label.
 */
#include <cstdio>

#include "internal/uitext/uitext.h"

namespace velmora::uitext {

namespace {

// The byte just past the character starting at i; a byte that starts no sequence counts as a
// character of its own, so a bad text is still cut somewhere.
size_t NextChar(std::string_view s, size_t i) {
  unsigned char b = static_cast<unsigned char>(s[i]);
  // The lead byte's high bits give the length: 0xC3, which starts "é", is 110 in its top three
  // bits, so 2. The loop below stops early at a byte that is not a continuation or at the end of
  // the text.
  size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 1;
  size_t j = 1;
  while (j < len && i + j < s.size() && (static_cast<unsigned char>(s[i + j]) & 0xC0) == 0x80) ++j;
  return i + j;
}

// Bytes taken by the first n characters.
size_t PrefixBytes(std::string_view s, size_t n) {
  size_t i = 0;
  for (size_t c = 0; c < n && i < s.size(); ++c) i = NextChar(s, i);
  return i;
}

size_t CountChars(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); i = NextChar(s, i)) ++n;
  return n;
}

std::string_view Trim(std::string_view s) {
  const char* ws = " \t\r\n\v\f";
  auto b = s.find_first_not_of(ws);
  // Blank text must return here, since substr would throw on npos.
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

}  // namespace

std::string Duration(int64_t minutes) {
  if (minutes < 0) minutes = 0;
  if (minutes < 60) return std::to_string(minutes) + " min";
  // Whole hours drop the minutes: 120 gives "2 h", while 65 gives "1 h 05" with the padded form
  // below.
  if (minutes % 60 == 0) return std::to_string(minutes / 60) + " h";
  char buf[48];
  std::snprintf(buf, sizeof(buf), "%lld h %02lld", static_cast<long long>(minutes / 60),
                static_cast<long long>(minutes % 60));
  return buf;
}

std::string Tooltip(bool allowed, std::string_view reason, int64_t minutesLeft, bool homework) {
  std::string out;
  if (allowed && minutesLeft >= 0)
    out = "Temps restant : " + Duration(minutesLeft);
  else if (allowed)
    out = "Temps restant : pas de limite pour l'instant";
  else if (reason == "schedule")
    out = "L'ordinateur est fermé pour le moment";
  else if (reason == "paused")
    out = "Pause demandée par tes parents";
  else
    out = "Temps écoulé pour aujourd'hui";
  if (homework) out += " — mode devoirs";
  // 127 characters pass unchanged; from 128 on, 126 are kept and the ellipsis makes 127.
  if (CountChars(out) >= 128) out = out.substr(0, PrefixBytes(out, 126)) + "…";
  return out;
}

Bubble BlockedBubble(std::string_view domain, std::string_view category) {
  // A code without a table row is shown as itself, so the label is empty just when the category
  // is.
  std::string label(Label(category).value_or(category));
  Bubble b{.title = std::string(kBlockedTitle)};
  if (label.empty())
    b.text = std::string(Trim(domain));
  else
    b.text = std::string(domain) + " (catégorie : " + label + "). Demander à tes parents ?";
  return b;
}

}  // namespace velmora::uitext
