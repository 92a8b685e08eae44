#include "internal/platform/root.h"

#include <cctype>
#include <cstdlib>

namespace velmora::platform {

std::filesystem::path Root() {
  const char* r = std::getenv("VELMORA_ROOT");
  if (r && *r) return std::filesystem::path(r);
  return "/var/lib/velmora-machine";
}

std::filesystem::path HostPath(std::string_view w) {
  std::string rest;
  std::filesystem::path base;
  if (w.size() >= 2 && std::isalpha(static_cast<unsigned char>(w[0])) && w[1] == ':') {
    base = Root() / (std::string("drive_") + char(std::tolower(static_cast<unsigned char>(w[0]))));
    rest = std::string(w.substr(2));
  } else {
    rest = std::string(w);
  }
  for (char& c : rest)
    if (c == '\\') c = '/';
  std::filesystem::path out = base;
  std::filesystem::path tail(rest);
  for (const auto& part : tail) {
    if (part == "..") return {};
    if (part == "/" || part.empty() || part == ".") continue;
    out /= part;
  }
  if (base.empty() && !rest.empty() && rest[0] == '/') out = std::filesystem::path("/") / out;
  return out;
}

std::string WindowsPath(const std::filesystem::path& host) {
  auto root = Root().lexically_normal();
  auto p = host.lexically_normal();
  auto rel = p.lexically_relative(root);
  if (rel.empty() || rel.begin() == rel.end()) return host.string();
  std::string first = rel.begin()->string();
  if (first.size() != 7 || first.rfind("drive_", 0) != 0 || !std::isalpha(static_cast<unsigned char>(first[6])))
    return host.string();
  std::string out;
  out += char(std::toupper(static_cast<unsigned char>(first[6])));
  out += ":";
  bool any = false;
  for (auto it = std::next(rel.begin()); it != rel.end(); ++it) {
    if (it->empty()) continue;
    out += "\\";
    out += it->string();
    any = true;
  }
  if (!any) out += "\\";
  return out;
}

}  // namespace velmora::platform
