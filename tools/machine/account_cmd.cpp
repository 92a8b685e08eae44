// velmora-machine account add NAME [--uid N] [--admin] [--fullname TEXT]
// velmora-machine account list          -> NAME SID UID admin=0|1 (UID "-" when none)
// Without --uid, the account runs as the Linux user of the same name, which is created with
// useradd when missing; a name Linux cannot take ("Léa") gets a free uid with no Linux user.
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <optional>
#include <regex>

#include "internal/platform/accounts.h"
#include "tools/machine/commands.h"

namespace velmora::machine {

namespace {

bool parseUid(const std::string& s, uint32_t& out) {
  if (s.empty() || s.size() > 10 || s.find_first_not_of("0123456789") != std::string::npos) return false;
  unsigned long long v = std::stoull(s);
  if (v == 0 || v > 0x7fffffffULL) return false;
  out = uint32_t(v);
  return true;
}

// The uid of the Linux user `name`, creating the user when missing.
std::optional<uint32_t> linuxUser(const std::string& name) {
  if (struct passwd* pw = ::getpwnam(name.c_str())) return pw->pw_uid;
  pid_t pid = ::fork();
  if (pid < 0) return std::nullopt;
  if (pid == 0) {
    const char* argv[] = {"useradd",           "--no-create-home", "--shell",
                          "/usr/sbin/nologin", name.c_str(),       nullptr};
    ::execvp("useradd", const_cast<char* const*>(argv));
    ::_exit(127);
  }
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return std::nullopt;
  if (struct passwd* pw = ::getpwnam(name.c_str())) return pw->pw_uid;
  return std::nullopt;
}

// A uid that neither Linux nor the model uses, for a name Linux cannot take: the account's
// processes then run under a uid with no Linux user behind it, which is all they need.
std::optional<uint32_t> freeUid() {
  for (uint32_t uid = 20000; uid < 60000; ++uid)
    if (!::getpwuid(uid) && platform::AccountByUid(uid).error().Is(platform::kErrAccountNotFound)) return uid;
  return std::nullopt;
}

int add(const Args& args) {
  if (args.empty()) {
    std::fprintf(stderr, "usage : velmora-machine account add NOM [--uid N] [--admin] [--fullname TEXTE]\n");
    return 2;
  }
  std::string name = args[0];
  std::optional<uint32_t> uid;
  bool admin = false;
  std::string fullName;
  for (size_t i = 1; i < args.size(); ++i) {
    uint32_t v = 0;
    if (args[i] == "--admin") {
      admin = true;
    } else if (args[i] == "--uid" && i + 1 < args.size() && parseUid(args[i + 1], v)) {
      uid = v;
      ++i;
    } else if (args[i] == "--fullname" && i + 1 < args.size()) {
      fullName = args[++i];
    } else {
      std::fprintf(stderr, "erreur : option invalide %s\n", args[i].c_str());
      return 2;
    }
  }
  if (!uid) {
    static const std::regex kLinuxName("[a-z_][a-z0-9_-]{0,31}");
    uid = std::regex_match(name, kLinuxName) ? linuxUser(name) : freeUid();
    if (!uid) {
      std::fprintf(stderr, "erreur : aucun uid pour %s\n", name.c_str());
      return 1;
    }
  }
  auto a = platform::AddAccount(name, uid, admin, fullName);
  if (!a) {
    std::fprintf(stderr, "erreur : %s\n", a.error().Text().c_str());
    return 1;
  }
  std::printf("%s\n", a->sid.c_str());
  return 0;
}

int list() {
  auto all = platform::ListAccounts();
  if (!all) {
    std::fprintf(stderr, "erreur : %s\n", all.error().Text().c_str());
    return 1;
  }
  for (const auto& a : *all)
    std::printf("%s %s %s admin=%d\n", a.name.c_str(), a.sid.c_str(),
                a.uid ? std::to_string(*a.uid).c_str() : "-", a.admin ? 1 : 0);
  return 0;
}

}  // namespace

int AccountCmd(const Args& args) {
  if (!args.empty() && args[0] == "add") return add(Args(args.begin() + 1, args.end()));
  if (!args.empty() && args[0] == "list" && args.size() == 1) return list();
  std::fprintf(stderr, "usage : velmora-machine account add|list ...\n");
  return 2;
}

}  // namespace velmora::machine
