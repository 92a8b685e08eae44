/*
 * Holds the table of category codes and labels, and chooses the sentence that explains a block.
 * BlockedExplanation tests the reason first where it matters more than the category, and otherwise
 * names the category through Label.
 */
#include "internal/uitext/uitext.h"

namespace velmora::uitext {

// The size is fixed, so a removed row would leave an empty one at the end, and Label("") would
// then match it.
const std::array<Category, 22> kCategories = {{
    {"adult", "Contenu pour adultes"},
    {"mixed_adult", "Contenu adulte mélangé"},
    {"gambling", "Jeux d'argent"},
    {"drogue", "Drogues"},
    {"agressif", "Violence et haine"},
    {"dangerous_material", "Matériel dangereux"},
    {"dating", "Rencontres"},
    {"chat", "Messageries et chat en ligne"},
    {"chat_inconnus", "Chat avec des inconnus au hasard"},
    {"social_networks", "Réseaux sociaux"},
    {"games", "Jeux en ligne"},
    {"vpn", "VPN et contournement"},
    {"redirector", "Redirecteurs et anonymiseurs"},
    {"warez", "Téléchargement illégal"},
    {"hacking", "Piratage"},
    {"malware", "Logiciels malveillants"},
    {"phishing", "Hameçonnage"},
    {"lingerie", "Lingerie"},
    {"doh", "DNS chiffré"},
    {"ecole", "Site scolaire"},
    {"blocklist", "Liste de ton parent"},
    {"whitelist", "Liste blanche"},
}};

// The match is exact and case-sensitive. The returned view points at a string literal, so it stays
// valid.
std::optional<std::string_view> Label(std::string_view code) {
  for (const auto& c : kCategories)
    if (c.code == code) return c.label;
  return std::nullopt;
}

std::string BlockedExplanation(std::string_view category, std::string_view reason, bool homework) {
  // Must come before the category test: in homework mode "adult" with "whitelist" gets this
  // sentence, not the category's.
  if (homework && reason == "whitelist")
    return "Le mode devoirs est activé : seuls les sites de l'école sont permis pour le moment.";
  // "doh" has a label, but is explained like an empty category, by the reason alone.
  if (category.empty() || category == "doh") {
    if (reason == "whitelist")
      return "Tes parents ont choisi de n'autoriser que certains sites, et celui-ci n'en fait pas partie.";
    if (reason == "block_domains") return "Tes parents ont choisi de bloquer ce site.";
    return "Ce site n'est pas disponible pour le moment.";
  }
  std::string out = "Ce site fait partie de cette catégorie : ";
  out += Label(category).value_or(category);
  out += ".";
  return out;
}

}  // namespace velmora::uitext
