// velmora-machine file version PATH [--company T] [--original-name T] [--lang 040c04b0]
//   writes the file's version block (replacing the one it had); alone, prints it:
//   "translation LLLLCCCC" lines, then "KEY=VALUE" lines.
// velmora-machine session run ID PROGRAM [ARG...]
//   starts PROGRAM (a Windows or host path) in the session, as its account, with its
//   environment; prints the pid.
// velmora-machine process list [--session ID]
//   PID SESSION UID IMAGE, one line each.
#include <cstdio>
#include <string>

#include "internal/platform/process.h"
#include "internal/platform/version_block.h"
#include "internal/platform/wts.h"
#include "tools/machine/commands.h"

namespace velmora::machine {

namespace {

// Usage errors in these commands also go through here, so they exit 1 and not 2.
int fail(const std::string& text) {
  std::fprintf(stderr, "erreur : %s\n", text.c_str());
  return 1;
}

// At most nine digits, so the largest accepted value is 999999999: it fits 32 bits and std::stoul
// cannot throw. out is left alone on failure.
bool parseU32(const std::string& s, uint32_t& out) {
  if (s.empty() || s.size() > 9 || s.find_first_not_of("0123456789") != std::string::npos) return false;
  out = uint32_t(std::stoul(s));
  return true;
}

// Splits eight hex digits in two: "040c04b0" gives lang 0x040c and cp 0x04b0. The character check
// comes first because std::stoul would throw on text that is not a number.
bool parseLang(const std::string& s, uint16_t& lang, uint16_t& cp) {
  if (s.size() != 8 || s.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) return false;
  lang = uint16_t(std::stoul(s.substr(0, 4), nullptr, 16));
  cp = uint16_t(std::stoul(s.substr(4), nullptr, 16));
  return true;
}

int printVersion(const std::string& path) {
  auto size = platform::GetFileVersionInfoSize(path);
  if (!size) return fail(path + " : " + size.error().Text());
  std::string block;
  if (auto err = platform::GetFileVersionInfo(path, *size, &block)) return fail(path + " : " + err.Text());
  auto info = platform::DecodeVersionBlock(block);
  if (!info) return fail(path + " : " + info.error().Text());
  // Four digits with leading zeros for both halves, so the printed word can be given back to
  // --lang.
  for (auto [lang, cp] : info->translations) std::printf("translation %04x%04x\n", lang, cp);
  for (const auto& [k, v] : info->strings) std::printf("%s=%s\n", k.c_str(), v.c_str());
  return 0;
}

int fileVersion(const Args& args) {
  if (args.size() < 2) return fail("usage : file version CHEMIN [--company T] [--original-name T] [--lang 040c04b0]");
  const std::string& path = args[1];
  // With a path and no option the command reads; any option makes it write.
  if (args.size() == 2) return printVersion(path);
  std::string company, original, lang = "040904b0";
  // Kept apart from the texts so that --company "" writes an empty string, while leaving the
  // option out writes no entry.
  bool hasCompany = false, hasOriginal = false;
  // Options go in pairs of name and value. The check below catches a last option without its
  // value; a repeated option keeps its last value.
  for (size_t i = 2; i < args.size(); i += 2) {
    if (i + 1 >= args.size()) return fail("valeur manquante après " + args[i]);
    if (args[i] == "--company") {
      company = args[i + 1];
      hasCompany = true;
    } else if (args[i] == "--original-name") {
      original = args[i + 1];
      hasOriginal = true;
    } else if (args[i] == "--lang") {
      lang = args[i + 1];
    } else {
      return fail("option inconnue " + args[i]);
    }
  }
  platform::VersionInfo info;
  uint16_t l = 0, cp = 0;
  if (!parseLang(lang, l, cp)) return fail("traduction invalide " + lang + " (8 chiffres hexadécimaux attendus)");
  // The string keys use the lower-case form whatever the user typed: "040C04B0" leads to
  // "040c04b0\CompanyName".
  for (char& c : lang) c = char(std::tolower(static_cast<unsigned char>(c)));
  info.translations.emplace_back(l, cp);
  if (hasCompany) info.strings.emplace_back(lang + "\\CompanyName", company);
  if (hasOriginal) info.strings.emplace_back(lang + "\\OriginalFilename", original);
  if (auto err = platform::WriteFileVersionInfo(path, info)) return fail(path + " : " + err.Text());
  return 0;
}

// CommandLineToArgvW's quoting, so that the model splits the words back as given.
std::string quote(const std::string& arg) {
  // Backslashes alone need no quoting, as they are special just before a quote. An empty word must
  // be quoted or it would vanish from the command line.
  if (!arg.empty() && arg.find_first_of(" \t\"") == std::string::npos) return arg;
  std::string out = "\"";
  // Backslashes are held back and counted, because how many to write depends on the character that
  // follows them.
  size_t slashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++slashes;
      continue;
    }
    if (c == '"') {
      // One backslash before a quote becomes three: two read back as the backslash, the third
      // makes the quote literal.
      out.append(slashes * 2 + 1, '\\');
    } else {
      out.append(slashes, '\\');
    }
    slashes = 0;
    out.push_back(c);
  }
  // The closing quote comes next, so trailing backslashes are doubled; otherwise the last one
  // would escape it.
  out.append(slashes * 2, '\\');
  return out + "\"";
}

int sessionRun(const Args& args) {
  uint32_t id = 0;
  if (args.size() < 3 || !parseU32(args[1], id)) return fail("usage : session run ID PROGRAMME [ARG...]");
  auto account = platform::WtsQueryUserToken(id);
  if (!account) return fail("session " + args[1] + " : " + account.error().Text());
  std::string line;
  // args[2] is the program and becomes the first word of the line; the separating space starts
  // with the word after it.
  for (size_t i = 2; i < args.size(); ++i) line += (i > 2 ? " " : "") + quote(args[i]);
  auto h = platform::CreateProcessAsUser(*account, line, platform::UserEnvironment(*account, id), "");
  if (!h) return fail(args[2] + " : " + h.error().Text());
  std::printf("%d\n", int(h->Pid()));
  // Standard output is fully buffered on a pipe; flushing hands the pid over at once.
  std::fflush(stdout);
  return 0;
}

int processList(const Args& args) {
  // A separate flag is needed because 0 is itself a session number one may filter on.
  bool filter = false;
  uint32_t session = 0;
  if (args.size() == 3 && args[1] == "--session") {
    if (!parseU32(args[2], session)) return fail("identifiant de session invalide " + args[2]);
    filter = true;
  } else if (args.size() != 1) {
    return fail("usage : process list [--session ID]");
  }
  auto all = platform::ProcessSnapshot();
  if (!all) return fail(all.error().Text());
  for (const auto& p : *all) {
    if (filter && p.sessionId != session) continue;
    // The short name stands in for an empty image path, so that the last column is still filled.
    std::printf("%u %u %u %s\n", p.pid, p.sessionId, p.uid, p.image.empty() ? p.name.c_str() : p.image.c_str());
  }
  return 0;
}

}  // namespace

int FileCmd(const Args& args) {
  if (!args.empty() && args[0] == "version") return fileVersion(args);
  return fail("commande de fichier inconnue");
}

int SessionRunCmd(const Args& args) { return sessionRun(args); }

int ProcessCmd(const Args& args) {
  if (!args.empty() && args[0] == "list") return processList(args);
  return fail("commande de processus inconnue");
}

}  // namespace velmora::machine
