/*
 * Checks the category table and the explanation sentences against exact strings. The expected
 * texts are written out rather than taken from the code, so rewording a label or sentence fails
 * here until both sides agree.
 */
#include "internal/uitext/uitext.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace velmora::uitext {
namespace {

TEST(Categories, CodesAreUniqueAndLabelsExact) {
  std::set<std::string_view> codes;
  // insert reports false for a code already present; Label would return the first of two equal
  // codes and hide the second row.
  for (const auto& c : kCategories) EXPECT_TRUE(codes.insert(c.code).second) << c.code;
  EXPECT_EQ(Label("mixed_adult"), "Contenu adulte mélangé");
  EXPECT_EQ(Label("phishing"), "Hameçonnage");
  EXPECT_EQ(Label("gambling"), "Jeux d'argent");
  EXPECT_EQ(Label("whitelist"), "Liste blanche");
  // Lookup distinguishes case, and an empty code has no row.
  EXPECT_EQ(Label("Adult"), std::nullopt);
  EXPECT_EQ(Label(""), std::nullopt);
}

// The cases pin the precedence: homework with "whitelist" wins even over "adult", "doh" reads like
// no category, and homework changes nothing when the reason is "block_domains". An unknown code
// such as "nouveau_code" is printed as it stands.
TEST(BlockedExplanation, Cases) {
  const std::string homework =
      "Le mode devoirs est activé : seuls les sites de l'école sont permis pour le moment.";
  const std::string onlySome =
      "Tes parents ont choisi de n'autoriser que certains sites, et celui-ci n'en fait pas partie.";
  const std::string parentBlocked = "Tes parents ont choisi de bloquer ce site.";
  const std::string unavailable = "Ce site n'est pas disponible pour le moment.";
  struct {
    const char* category;
    const char* reason;
    bool homework;
    std::string want;
  } cases[] = {
      {"", "whitelist", true, homework},
      {"adult", "whitelist", true, homework},
      {"", "whitelist", false, onlySome},
      {"doh", "whitelist", false, onlySome},
      {"", "block_domains", true, parentBlocked},
      {"", "block_domains", false, parentBlocked},
      {"doh", "always", false, unavailable},
      {"", "", false, unavailable},
      {"adult", "category", false, "Ce site fait partie de cette catégorie : Contenu pour adultes."},
      {"chat_inconnus", "always", true,
       "Ce site fait partie de cette catégorie : Chat avec des inconnus au hasard."},
      {"nouveau_code", "category", false, "Ce site fait partie de cette catégorie : nouveau_code."},
  };
  for (const auto& c : cases)
    EXPECT_EQ(BlockedExplanation(c.category, c.reason, c.homework), c.want) << c.category << "/" << c.reason;
}

}  // namespace
}  // namespace velmora::uitext
