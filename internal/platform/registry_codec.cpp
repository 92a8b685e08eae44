/*
 * Turns registry names, key paths and values into the form in which they are compared and stored,
 * and back, without touching the database. Encode and Decode are inverses: the value type travels
 * beside the bytes, so Decode needs both. Failures come back as errors in the Result, and the
 * functions share no state but the constant kErrCorrupt.
 */
#include "internal/platform/registry_codec.h"

namespace velmora::platform::regcodec {

using common::Error;
using common::Result;

namespace {
const Error kErrCorrupt = Error::New("registre : valeur illisible");
}

std::string Fold(std::string_view name) {
  std::string out(name);
  for (size_t i = 0; i < out.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(out[i]);
    if (c >= 'A' && c <= 'Z') {
      out[i] = char(c + 32);
    } else if (c == 0xC3 && i + 1 < out.size()) {
      // U+00C0..U+00DE (except U+00D7 ×) fold to U+00E0..U+00FE.
      unsigned char d = static_cast<unsigned char>(out[i + 1]);
      // É is C3 89 and becomes C3 A9. The length never changes, so folding in place is enough.
      if (d >= 0x80 && d <= 0x9E && d != 0x97) out[i + 1] = char(d + 0x20);
      // The byte after 0xC3 is consumed with it, so it is not looked at again as a character of
      // its own.
      ++i;
    }
  }
  return out;
}

Result<std::vector<std::string>> SplitPath(std::string_view path) {
  std::vector<std::string> parts;
  if (path.empty()) return parts;
  size_t start = 0;
  for (;;) {
    size_t end = path.find('\\', start);
    std::string_view part =
        path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    // A leading, doubled or trailing backslash ends up here: "A\" leaves an empty part after the
    // last separator.
    if (part.empty()) return Error::New("registre : chemin de clé invalide");
    if (part.size() > 255) return Error::New("registre : nom de clé trop long");
    if (part.find('\0') != std::string_view::npos) return Error::New("registre : chemin de clé invalide");
    parts.emplace_back(part);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return parts;
}

Error CheckValueName(std::string_view name) {
  if (name.size() > 16383) return Error::New("registre : nom de valeur trop long");
  if (name.find('\0') != std::string_view::npos) return Error::New("registre : nom de valeur invalide");
  return {};
}

namespace {

std::string le(uint64_t v, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out.push_back(char((v >> (8 * i)) & 0xff));
  return out;
}

uint64_t fromLe(std::string_view d) {
  uint64_t v = 0;
  // Starts from the last, most significant byte: 02 01 00 00 gives 0x0102 = 258.
  for (size_t i = d.size(); i-- > 0;) v = (v << 8) | static_cast<unsigned char>(d[i]);
  return v;
}

}  // namespace

Result<std::string> Encode(const RegValue& v) {
  switch (v.type) {
    case ValueType::String:
    case ValueType::ExpandString:
      // Decode refuses a NUL in text, so it is refused here before it can be stored.
      if (v.str.find('\0') != std::string::npos) return Error::New("registre : texte avec un caractère nul");
      return v.str;
    case ValueType::Dword:
      return le(v.dword, 4);
    case ValueType::Qword:
      return le(v.qword, 8);
    case ValueType::Binary:
      return v.binary;
    case ValueType::MultiString: {
      std::string out;
      for (const auto& s : v.multi) {
        if (s.find('\0') != std::string::npos) return Error::New("registre : texte avec un caractère nul");
        out += s;
        out.push_back('\0');
      }
      // {"a", ""} is stored as a NUL NUL NUL, and an empty list as one NUL.
      out.push_back('\0');
      return out;
    }
  }
  return Error::New("registre : type de valeur inconnu");
}

// Any number may come in as type; one that matches no case falls through to kErrCorrupt.
Result<RegValue> Decode(uint32_t type, std::string_view data) {
  RegValue v;
  switch (static_cast<ValueType>(type)) {
    case ValueType::String:
    case ValueType::ExpandString:
      if (data.find('\0') != std::string_view::npos) return kErrCorrupt;
      v.type = static_cast<ValueType>(type);
      v.str = std::string(data);
      return v;
    case ValueType::Dword:
      if (data.size() != 4) return kErrCorrupt;
      return RegValue::Dword(uint32_t(fromLe(data)));
    case ValueType::Qword:
      if (data.size() != 8) return kErrCorrupt;
      return RegValue::Qword(fromLe(data));
    case ValueType::Binary:
      return RegValue::Binary(std::string(data));
    case ValueType::MultiString: {
      if (data.empty() || data.back() != '\0') return kErrCorrupt;
      // With the final NUL gone, what is left is a run of items that each end in a NUL, so an
      // empty item is kept and does not end the list.
      data.remove_suffix(1);
      std::vector<std::string> items;
      while (!data.empty()) {
        size_t nul = data.find('\0');
        if (nul == std::string_view::npos) return kErrCorrupt;
        items.emplace_back(data.substr(0, nul));
        data.remove_prefix(nul + 1);
      }
      return RegValue::Multi(std::move(items));
    }
  }
  return kErrCorrupt;
}

}  // namespace velmora::platform::regcodec
