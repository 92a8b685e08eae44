// velmora-machine reg set KEY NAME sz|expand|dword|qword|multi|binary VALUE
// velmora-machine reg get KEY NAME          -> the value (as `set` takes it)
// velmora-machine reg del KEY [NAME]        -> deletes the value, or the key with its subtree
// velmora-machine reg list KEY              -> "SUBKEY\" lines, then "NAME TYPE VALUE" lines
// KEY starts with its hive: HKLM, HKU, HKCU or the long HKEY_ names ("HKLM\SOFTWARE\Velmora").
// NAME "@" is the key's default value. Multi-string items are separated by "|"; binary values
// are written in hexadecimal; numbers in decimal. "--32" anywhere works on the 32-bit view.
#include <cstdio>
#include <optional>

#include "internal/common/codec.h"
#include "internal/platform/registry.h"
#include "tools/machine/commands.h"

namespace velmora::machine {

namespace {

using platform::Hive;
using platform::RegValue;
using platform::ValueType;

// Shared by parseValue() and show(), which must agree for a printed list to be accepted again by
// set.
constexpr char kMultiSep = '|';

int fail(const common::Error& err) {
  std::fprintf(stderr, "erreur : %s\n", err.Text().c_str());
  return 1;
}

// Folds a alone, so b must already be in upper case, as the hive names in parseKey() are.
bool upperEq(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::toupper(static_cast<unsigned char>(a[i])) != b[i]) return false;
  return true;
}

// path has neither the hive nor the backslash after it; it is empty when the hive is given by
// itself.
struct Key {
  Hive hive;
  std::string path;
};

// "hklm\SOFTWARE\Velmora" gives LocalMachine and "SOFTWARE\Velmora". An unknown hive gives
// nullopt, which RegCmd() answers with its usage.
std::optional<Key> parseKey(const std::string& s) {
  size_t slash = s.find('\\');
  std::string_view head = std::string_view(s).substr(0, slash);
  // The case without a backslash needs its own branch: npos + 1 wraps to 0, and substr would then
  // return the hive name as the path.
  std::string rest = slash == std::string::npos ? "" : s.substr(slash + 1);
  struct Name {
    const char* name;
    Hive hive;
  };
  for (auto [n, h] : {Name{"HKLM", Hive::LocalMachine}, Name{"HKEY_LOCAL_MACHINE", Hive::LocalMachine},
                      Name{"HKU", Hive::Users}, Name{"HKEY_USERS", Hive::Users},
                      Name{"HKCU", Hive::CurrentUser}, Name{"HKEY_CURRENT_USER", Hive::CurrentUser}})
    if (upperEq(head, n)) return Key{h, rest};
  return std::nullopt;
}

// "@" stands for the empty name under which the default value is kept; the list verb turns it back
// when printing.
std::string valueName(const std::string& s) {
  return s == "@" ? "" : s;
}

bool parseNumber(const std::string& s, uint64_t max, uint64_t& out) {
  // Digits only, since strtoull would also take spaces and signs and turn "-1" into the largest
  // number. Twenty is the length of 18446744073709551615, the 64-bit maximum.
  if (s.empty() || s.size() > 20 || s.find_first_not_of("0123456789") != std::string::npos) return false;
  // strtoull sets errno on overflow but does not clear it on success. 99999999999999999999 passes
  // the length test and is caught this way.
  errno = 0;
  unsigned long long v = std::strtoull(s.c_str(), nullptr, 10);
  if (errno != 0 || v > max) return false;
  out = v;
  return true;
}

// A number that is malformed or too large matches no later type either, so "dword 4294967296" ends
// in the same error as an unknown type.
common::Result<RegValue> parseValue(const std::string& type, const std::string& text) {
  uint64_t n = 0;
  if (type == "sz") return RegValue::String(text);
  if (type == "expand") {
    // The text is stored as typed, with its variables not expanded; only the type differs from sz.
    RegValue v = RegValue::String(text);
    v.type = ValueType::ExpandString;
    return v;
  }
  if (type == "dword" && parseNumber(text, 0xffffffffULL, n)) return RegValue::Dword(uint32_t(n));
  if (type == "qword" && parseNumber(text, ~0ULL, n)) return RegValue::Qword(n);
  if (type == "multi") {
    std::vector<std::string> items;
    // Without this test empty text would give one empty item instead of an empty list. Inside the
    // text empty items are kept: "a||b" gives "a", "" and "b".
    if (!text.empty()) {
      size_t start = 0;
      for (;;) {
        size_t sep = text.find(kMultiSep, start);
        items.push_back(text.substr(start, sep == std::string::npos ? std::string::npos : sep - start));
        if (sep == std::string::npos) break;
        start = sep + 1;
      }
    }
    return RegValue::Multi(std::move(items));
  }
  if (type == "binary") {
    auto bytes = common::HexDecode(text);
    if (!bytes) return bytes.error();
    return RegValue::Binary(std::move(*bytes));
  }
  return common::Error::New("valeur ou type invalide : " + type + " " + text);
}

// The same words that set takes as TYPE, so a listed type can be typed back.
const char* typeName(ValueType t) {
  switch (t) {
    case ValueType::String:
      return "sz";
    case ValueType::ExpandString:
      return "expand";
    case ValueType::Dword:
      return "dword";
    case ValueType::Qword:
      return "qword";
    case ValueType::MultiString:
      return "multi";
    case ValueType::Binary:
      return "binary";
  }
  return "?";
}

std::string show(const RegValue& v) {
  switch (v.type) {
    case ValueType::String:
    case ValueType::ExpandString:
      return v.str;
    case ValueType::Dword:
      return std::to_string(v.dword);
    case ValueType::Qword:
      return std::to_string(v.qword);
    case ValueType::Binary:
      return common::HexEncode(v.binary);
    case ValueType::MultiString: {
      std::string out;
      // An empty list and a list holding one empty string both print as an empty line.
      for (size_t i = 0; i < v.multi.size(); ++i) out += (i ? std::string(1, kMultiSep) : "") + v.multi[i];
      return out;
    }
  }
  return "";
}

}  // namespace

int RegCmd(const Args& raw) {
  platform::View view = platform::View::Reg64;
  Args args;
  // The switch is taken out first, so the word counts and positions below hold wherever it was
  // typed.
  for (const auto& a : raw) {
    if (a == "--32")
      view = platform::View::Reg32;
    else
      args.push_back(a);
  }
  const std::string verb = args.empty() ? "" : args[0];
  std::optional<Key> key = args.size() >= 2 ? parseKey(args[1]) : std::nullopt;
  // The shape and the hive are checked before the registry is opened, so a malformed command
  // changes nothing and exits 2. VALUE must be one word: a text with spaces has to be quoted in
  // the shell.
  bool shapeOk = (verb == "set" && args.size() == 5) || (verb == "get" && args.size() == 3) ||
                 (verb == "del" && (args.size() == 2 || args.size() == 3)) ||
                 (verb == "list" && args.size() == 2);
  if (!shapeOk || !key) {
    std::fprintf(stderr,
                 "usage : velmora-machine reg set|get|del|list HKLM\\CLÉ [NOM] [TYPE VALEUR] [--32]\n");
    return 2;
  }
  auto reg = platform::OpenRegistry();
  if (!reg) return fail(reg.error());
  auto& r = **reg;
  if (verb == "set") {
    auto v = parseValue(args[3], args[4]);
    if (!v) return fail(v.error());
    if (auto err = r.SetValue(key->hive, key->path, valueName(args[2]), *v, view)) return fail(err);
    return 0;
  }
  if (verb == "get") {
    auto v = r.GetValue(key->hive, key->path, valueName(args[2]), view);
    if (!v) return fail(v.error());
    std::printf("%s\n", show(*v).c_str());
    return 0;
  }
  if (verb == "del") {
    // Leaving NAME out removes the key and all below it; "@" is needed to delete just the default
    // value.
    auto err = args.size() == 3 ? r.DeleteValue(key->hive, key->path, valueName(args[2]), view)
                                : r.DeleteTree(key->hive, key->path, view);
    return err ? fail(err) : 0;
  }
  // Only list is left here, since shapeOk has refused other verbs. Subkeys and value names are
  // both fetched before printing, so a failure in either leaves standard output empty.
  auto subs = r.SubKeys(key->hive, key->path, view);
  if (!subs) return fail(subs.error());
  auto names = r.ValueNames(key->hive, key->path, view);
  if (!names) return fail(names.error());
  for (const auto& s : *subs) std::printf("%s\\\n", s.c_str());
  for (const auto& n : *names) {
    // Values are read one at a time while printing, so an error here comes after some lines are
    // already out; the exit code tells a script that the list is incomplete.
    auto v = r.GetValue(key->hive, key->path, n, view);
    if (!v) return fail(v.error());
    std::printf("%s %s %s\n", n.empty() ? "@" : n.c_str(), typeName(v->type), show(*v).c_str());
  }
  return 0;
}

}  // namespace velmora::machine
