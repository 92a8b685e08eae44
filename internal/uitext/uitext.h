#pragma once
// Texts shown to the child that both the service and the interface need: the category codes with
// their French labels, and the explanation of a blocked site.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velmora::uitext {

struct Category {
  std::string_view code;
  std::string_view label;
};

// The 22 rows, in display order. A code is the name of a list file, except the label-only rows
// "blocklist" and "whitelist".
extern const std::array<Category, 22> kCategories;

// Title of the extension's block page.
inline constexpr std::string_view kBlockedTitle = "Ce site est bloqué";

// The label of a category code, if the table has a row for it.
std::optional<std::string_view> Label(std::string_view code);

// One French sentence telling the child why a site is blocked, from the decision's category and
// reason and whether homework mode is on.
std::string BlockedExplanation(std::string_view category, std::string_view reason, bool homework);

// The interface's tray texts.
// Minutes as the child reads them: "45 min", "2 h", "1 h 05"; a negative count reads as 0.
std::string Duration(int64_t minutes);
// The tray icon's tooltip; minutesLeft negative means no limit. Kept under 128 characters.
std::string Tooltip(bool allowed, std::string_view reason, int64_t minutesLeft, bool homework);
struct Bubble {
  std::string title;
  std::string text;
};
// The balloon for a site just blocked.
Bubble BlockedBubble(std::string_view domain, std::string_view category);

}  // namespace velmora::uitext
