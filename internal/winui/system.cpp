#include <memory>

#include "internal/platform/desktop.h"
#include "internal/platform/wts.h"
#include "internal/winui/winui.h"

namespace velmora::winui {

Instance SingleInstance(std::string_view name) {
  auto m = platform::CreateNamedMutex("Local\\" + std::string(name));
  // Any failure, the name being taken included, means another copy may run: this one is not
  // the first.
  if (!m) return {[] {}, false};
  auto held = std::make_shared<platform::NamedMutex>(std::move(*m));
  return {[held] { held->Close(); }, true};
}

void DPIAware() {}

uint32_t IdleSeconds(uint32_t nowTick, uint32_t lastInputTick) { return (nowTick - lastInputTick) / 1000u; }

uint32_t LastInputIdleSec() {
  auto last = platform::LastInputTick();
  if (!last) return 0;
  return IdleSeconds(platform::TickCount(), *last);
}

std::string ImageFileName(std::string_view imagePath) {
  // QueryFullProcessImageName into a buffer of 520 units: a longer path fails.
  if (Utf16Units(imagePath) >= 520) return "";
  auto cut = imagePath.find_last_of("\\/");
  std::string name(cut == std::string_view::npos ? imagePath : imagePath.substr(cut + 1));
  for (auto& ch : name)
    if (ch >= 'A' && ch <= 'Z') ch = char(ch - 'A' + 'a');
  return name;
}

std::string ForegroundApp() {
  auto image = platform::ForegroundImage();
  if (!image) return "";
  return ImageFileName(*image);
}

common::Error LockWorkStation() { return platform::LockWorkStation(); }

std::string CommandLine(const std::vector<std::string>& argv) {
  std::string out;
  for (const auto& a : argv) {
    if (!out.empty()) out.push_back(' ');
    if (!a.empty() && a.find_first_of(" \t\n\v\"") == std::string::npos) {
      out += a;
      continue;
    }
    out.push_back('"');
    size_t slashes = 0;
    for (char ch : a) {
      if (ch == '\\') {
        ++slashes;
        continue;
      }
      // Backslashes before a quote are doubled, and the quote escaped.
      out.append(ch == '"' ? 2 * slashes + 1 : slashes, '\\');
      slashes = 0;
      out.push_back(ch);
    }
    // Backslashes before the closing quote are doubled.
    out.append(2 * slashes, '\\');
    out.push_back('"');
  }
  return out;
}

}  // namespace velmora::winui
