/*
 * Reads two settings and falls back to fixed values when they are unusable: the fallback resolvers
 * from the registry and the DNS port from the environment. Rejected input is logged and never
 * stops the caller, so both functions return something to work with.
 */
#include "cmd/velmora-svc/protect_config.h"

#include <arpa/inet.h>

#include <charconv>
#include <cstdlib>

namespace velmora::svc {

namespace {

constexpr std::string_view kSettingsKey = "SOFTWARE\\Velmora";

bool isIPAddress(const std::string& s) {
  unsigned char buf[16];
  // 16 bytes hold an IPv6 address, the larger of the two forms; only the success of the parse
  // matters.
  return ::inet_pton(AF_INET, s.c_str(), buf) == 1 || ::inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

void splitInto(std::string_view text, std::vector<std::string>& out) {
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && (text[i] == ' ' || text[i] == ',' || text[i] == '\t')) ++i;
    size_t j = i;
    while (j < text.size() && text[j] != ' ' && text[j] != ',' && text[j] != '\t') ++j;
    if (j > i) out.emplace_back(text.substr(i, j - i));
    i = j;
  }
}

}  // namespace

std::vector<std::string> FallbackResolvers(platform::Registry& reg, common::Logger& log) {
  auto v = reg.GetValue(platform::Hive::LocalMachine, kSettingsKey, kFallbackDNSValue);
  if (!v) return kDefaultFallbackDNS;
  std::vector<std::string> raw;
  if (v->type == platform::ValueType::MultiString) {
    for (const auto& s : v->multi) splitInto(s, raw);
  } else if (v->type == platform::ValueType::String) {
    splitInto(v->str, raw);
  }
  // A value of another type leaves `raw` empty and so ends in the defaults, like a list without
  // one valid address.
  std::vector<std::string> out;
  for (auto& a : raw) {
    if (isIPAddress(a)) {
      out.push_back(std::move(a));
    } else {
      log.Warn("résolveur de secours ignoré", {{"adresse", a}});
    }
  }
  return out.empty() ? kDefaultFallbackDNS : out;
}

ListenAddresses DnsListenAddresses(common::Logger& log) {
  std::string port = "53";
  if (const char* env = std::getenv("VELMORA_DNS_PORT"); env != nullptr && *env != '\0') {
    const std::string_view s(env);
    unsigned n = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
    // The whole text must be consumed, which refuses "53x"; "65536" parses but is out of range.
    // Writing `n` back as text also drops leading zeros, so "0053" gives "53".
    if (ec == std::errc() && end == s.data() + s.size() && n >= 1 && n <= 65535 && s.front() != '+') {
      port = std::to_string(n);
    } else {
      log.Warn("VELMORA_DNS_PORT ignoré", {{"valeur", std::string(s)}});
    }
  }
  return {"127.0.0.1:" + port, "[::1]:" + port};
}

}  // namespace velmora::svc
