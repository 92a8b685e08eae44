#include "internal/env/settings.h"

#include "internal/env/trim.h"

#ifndef VELMORA_CONSOLE_ORIGIN
#define VELMORA_CONSOLE_ORIGIN "https://console.velmora.fr"
#endif

namespace velmora::env {

namespace {

using platform::Hive;

// The value as text, trimmed; empty when the key or value is missing or is not a text.
std::string readTrimmed(platform::Registry& reg, std::string_view name) {
  auto v = reg.GetValue(Hive::LocalMachine, kSettingsKey, name);
  if (!v) return {};
  if (v->type != platform::ValueType::String && v->type != platform::ValueType::ExpandString) return {};
  return std::string(TrimSpace(v->str));
}

template <class F>
auto withRegistry(F&& f, decltype(f(std::declval<platform::Registry&>())) fallback) {
  auto reg = platform::OpenRegistry();
  if (!reg || !*reg) return fallback;
  return f(**reg);
}

template <class F>
void withRegistry(F&& f) {
  auto reg = platform::OpenRegistry();
  if (reg && *reg) f(**reg);
}

}  // namespace

std::string DefaultServerURL() {
  return std::string(VELMORA_CONSOLE_ORIGIN) + "/velmora";
}

std::string NormalizeServerURL(std::string_view raw) {
  std::string_view url = TrimSpace(raw);
  // Blanks and slashes may alternate at the end ("x /"): trim both until neither is left.
  for (;;) {
    std::string_view before = url;
    while (!url.empty() && url.back() == '/') url.remove_suffix(1);
    url = TrimSpace(url);
    if (url.size() == before.size()) break;
  }
  // Slashes only count as blank too: nothing usable is left.
  if (url.empty()) return DefaultServerURL();
  return std::string(url);
}

common::Error CheckServerURL(std::string_view url) {
  std::string_view rest;
  if (url.starts_with("https://"))
    rest = url.substr(8);
  else if (url.starts_with("http://"))
    rest = url.substr(7);
  else
    return common::Error::New("adresse de console sans http:// ni https://");
  std::string_view host = rest.substr(0, rest.find('/'));
  if (host.empty()) return common::Error::New("adresse de console sans nom d'hôte");
  for (unsigned char c : url) {
    if (c <= ' ' || c == 0x7f) return common::Error::New("adresse de console avec un blanc ou un caractère de contrôle");
  }
  return {};
}

std::string ServerURL(platform::Registry& reg) {
  return NormalizeServerURL(readTrimmed(reg, "ServerURL"));
}

std::string ServerURL() {
  return withRegistry([](platform::Registry& r) { return ServerURL(r); }, DefaultServerURL());
}

std::string EnrollCode(platform::Registry& reg) {
  return readTrimmed(reg, "EnrollCode");
}

std::string EnrollCode() {
  return withRegistry([](platform::Registry& r) { return EnrollCode(r); }, std::string());
}

void ClearEnrollCode(platform::Registry& reg) {
  (void)reg.DeleteValue(Hive::LocalMachine, kSettingsKey, "EnrollCode");
}

void ClearEnrollCode() {
  withRegistry([](platform::Registry& r) { ClearEnrollCode(r); });
}

void SetEnrollStatus(platform::Registry& reg, std::string_view status) {
  (void)reg.SetString(Hive::LocalMachine, kSettingsKey, "EnrollStatus", status);
}

void SetEnrollStatus(std::string_view status) {
  withRegistry([status](platform::Registry& r) { SetEnrollStatus(r, status); });
}

std::string ProductCode(platform::Registry& reg) {
  return readTrimmed(reg, "ProductCode");
}

std::string ProductCode() {
  return withRegistry([](platform::Registry& r) { return ProductCode(r); }, std::string());
}

}  // namespace velmora::env
