/*
 * Table-driven checks of the exact French strings, accents and punctuation included, so a change
 * of wording must be made here too. The bubble cases also depend on the labels in the category
 * table.
 */
#include <gtest/gtest.h>

#include "internal/uitext/uitext.h"

namespace velmora::uitext {
namespace {

// The values sit around the changes of format: 59 and 60 minutes, a padded remainder (65), whole
// hours (600) and a negative count that reads as 0.
TEST(TrayTexts, Duration) {
  struct Case {
    int64_t min;
    const char* want;
  } cases[] = {{0, "0 min"}, {59, "59 min"}, {60, "1 h"}, {65, "1 h 05"}, {150, "2 h 30"},
               {-5, "0 min"}, {1, "1 min"},  {600, "10 h"}, {1439, "23 h 59"}};
  for (const auto& c : cases) EXPECT_EQ(Duration(c.min), c.want) << c.min;
}

// Zero minutes is still a count, whereas -1 means no limit. When not allowed, the minutes are
// ignored (30 with "schedule"), and a reason without its own text, such as "bedtime", gets the
// time-is-up sentence.
TEST(TrayTexts, Tooltip) {
  struct Case {
    bool allowed;
    const char* reason;
    int64_t m;
    bool homework;
    const char* want;
  } cases[] = {
      {true, "", 45, false, "Temps restant : 45 min"},
      {true, "", 0, false, "Temps restant : 0 min"},
      {true, "", 125, false, "Temps restant : 2 h 05"},
      {true, "", -1, false, "Temps restant : pas de limite pour l'instant"},
      {true, "", -1, true, "Temps restant : pas de limite pour l'instant — mode devoirs"},
      {false, "schedule", 30, false, "L'ordinateur est fermé pour le moment"},
      {false, "paused", 0, true, "Pause demandée par tes parents — mode devoirs"},
      {false, "quota", 0, false, "Temps écoulé pour aujourd'hui"},
      {false, "", 0, false, "Temps écoulé pour aujourd'hui"},
      {false, "bedtime", 0, false, "Temps écoulé pour aujourd'hui"},
  };
  for (const auto& c : cases) EXPECT_EQ(Tooltip(c.allowed, c.reason, c.m, c.homework), c.want) << c.want;
}

// "nouvelle" has no table row and appears as given; without a category the text is just the
// trimmed domain.
TEST(TrayTexts, BlockedBubble) {
  struct Case {
    const char* domain;
    const char* category;
    const char* text;
  } cases[] = {
      {"jeu.example", "games", "jeu.example (catégorie : Jeux en ligne). Demander à tes parents ?"},
      {"x.example", "nouvelle", "x.example (catégorie : nouvelle). Demander à tes parents ?"},
      {" x.example ", "", "x.example"},
      {"a.example", "blocklist", "a.example (catégorie : Liste de ton parent). Demander à tes parents ?"},
  };
  for (const auto& c : cases) {
    auto b = BlockedBubble(c.domain, c.category);
    EXPECT_EQ(b.title, "Ce site est bloqué");
    EXPECT_EQ(b.text, c.text);
  }
}

}  // namespace
}  // namespace velmora::uitext
