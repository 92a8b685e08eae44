/*
 * Turns the stored filter state into nftables text and has the nft program load it from a child
 * process. Realise picks the target namespace, writes the batch to a file under Root(), then
 * forks; the child enters the namespace and runs nft on that file. RenderTable supplies the table
 * body and puts the realised filters in weight order, because the first rule that matches decides.
 * The child answers through its exit status and a pipe carrying nft's messages, from which the
 * returned Error is built.
 */
#include "internal/platform/fwpm_nft.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <map>

#include "internal/platform/root.h"

namespace velmora::platform::fwpm {

using common::Error;

namespace {

constexpr std::string_view kTable = "inet velmora_wfp";

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// One item is written bare and several as an nftables set: 53 alone gives "53", 53 with 853 gives
// "{ 53, 853 }". Callers pass at least one item.
std::string set(const std::vector<std::string>& items) {
  if (items.size() == 1) return items[0];
  std::string out = "{ ";
  for (size_t i = 0; i < items.size(); ++i) out += (i ? ", " : "") + items[i];
  return out + " }";
}

// Values of one field are alternatives and share a set, without duplicates; different fields must
// all match, since nftables joins the expressions of a rule with a logical and. Conditions on
// other fields add no text here. A negative skuid means the rule is not tied to a user.
std::string rule(const Filter& f) {
  const bool v6 = f.layer == Layer::ConnectV6;
  std::vector<std::string> ports, addrs;
  for (const auto& c : f.conditions) {
    if (c.field == Condition::Field::RemotePort) {
      std::string p = std::to_string(c.port);
      if (std::find(ports.begin(), ports.end(), p) == ports.end()) ports.push_back(p);
    } else if (c.field == Condition::Field::RemoteAddress) {
      if (std::find(addrs.begin(), addrs.end(), c.addr) == addrs.end()) addrs.push_back(c.addr);
    }
  }
  // An inet table sees both IP versions, so without this match a filter that has only ports would
  // act on both.
  std::string r = std::string("meta nfproto ") + (v6 ? "ipv6" : "ipv4");
  if (!ports.empty()) r += " th dport " + set(ports);
  if (!addrs.empty()) r += std::string(v6 ? " ip6" : " ip") + " daddr " + set(addrs);
  if (f.skuid >= 0) r += " meta skuid " + std::to_string(f.skuid);
  // goto does not return to the output chain, so no later accept can overrule a block.
  r += f.action == Action::Permit ? " accept" : " goto vl_refuse";
  // The key is a GUID text: safe inside the quotes.
  r += " comment \"" + f.key + "\"";
  return r;
}

int64_t sublayerWeight(const State& s, const std::string& key) {
  for (const auto& l : s.sublayers)
    if (lower(l.key) == lower(key)) return l.weight;
  // A filter whose sublayer is not found sorts as if that sublayer weighed 0.
  return 0;
}

}  // namespace

std::string RenderTable(const State& s) {
  std::vector<const Filter*> live;
  for (const auto& f : s.filters)
    if (f.realised) live.push_back(&f);
  // Within the platform the higher weight is evaluated first: sublayer, then filter; the
  // order of addition settles ties.
  std::stable_sort(live.begin(), live.end(), [&](const Filter* a, const Filter* b) {
    const int64_t la = sublayerWeight(s, a->sublayerKey), lb = sublayerWeight(s, b->sublayerKey);
    if (la != lb) return la > lb;
    return a->weight > b->weight;
  });
  std::string t = "table " + std::string(kTable) + " {\n";
  // Refused at once: a TCP connection gets a reset, anything else is dropped in the output
  // path, which fails the sending call with EPERM.
  t += "\tchain vl_refuse {\n\t\tmeta l4proto tcp reject with tcp reset\n\t\tdrop\n\t}\n";
  t += "\tchain output {\n\t\ttype filter hook output priority 0; policy accept;\n";
  for (const Filter* f : live) t += "\t\t" + rule(*f) + "\n";
  t += "\t}\n}\n";
  return t;
}

bool InInitialNetns() {
  struct stat self {
  }, init{};
  // When either stat fails the answer is true, so Realise with no bound namespace leaves the
  // ruleset alone.
  if (::stat("/proc/self/ns/net", &self) != 0 || ::stat("/proc/1/ns/net", &init) != 0) return true;
  return self.st_ino == init.st_ino && self.st_dev == init.st_dev;
}

Error Realise(const State& s) {
  int nsfd = -1;
  if (!s.netns.empty()) {
    const std::string path = "/run/netns/" + s.netns;
    nsfd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (nsfd < 0) return Error::New("pare-feu : espace réseau " + s.netns + " introuvable");
  } else if (InInitialNetns()) {
    return {};  // never the initial namespace's ruleset
  }
  const bool any =
      std::any_of(s.filters.begin(), s.filters.end(), [](const Filter& f) { return f.realised; });
  // "table" first so that "delete" never fails on a fresh namespace; the whole file is one
  // transaction: the old table is replaced at once, or nothing changes.
  std::string batch = "table " + std::string(kTable) + "\ndelete table " + std::string(kTable) + "\n";
  // With nothing realised the batch ends at the delete, which removes the table.
  if (any) batch += RenderTable(s);

  const std::string file = (Root() / "fwpm.nft").string();
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  // A short write counts as a failure, so nft never gets a truncated batch.
  if (fd < 0 || ::write(fd, batch.data(), batch.size()) != static_cast<ssize_t>(batch.size())) {
    if (fd >= 0) ::close(fd);
    if (nsfd >= 0) ::close(nsfd);
    return Error::New("pare-feu : écriture des règles impossible");
  }
  ::close(fd);
  int errp[2];
  if (::pipe2(errp, O_CLOEXEC) != 0) {
    if (nsfd >= 0) ::close(nsfd);
    return Error::New("pare-feu : pipe impossible");
  }
  // The namespace is entered in the child only; the caller stays in its own.
  pid_t pid = ::fork();
  if (pid == 0) {
    // Only async-signal-safe calls until exec.
    if (nsfd >= 0 && ::setns(nsfd, CLONE_NEWNET) != 0) ::_exit(126);
    ::dup2(errp[1], 1);
    ::dup2(errp[1], 2);
    const char* argv[] = {"nft", "-f", file.c_str(), nullptr};
    ::execv("/usr/sbin/nft", const_cast<char* const*>(argv));
    ::execvp("nft", const_cast<char* const*>(argv));
    ::_exit(127);
  }
  ::close(errp[1]);
  if (nsfd >= 0) ::close(nsfd);
  if (pid < 0) {
    ::close(errp[0]);
    return Error::New("pare-feu : fork impossible");
  }
  std::string out;
  char buf[512];
  for (;;) {
    ssize_t n = ::read(errp[0], buf, sizeof buf);
    if (n > 0) {
      // Reading goes on past the cap, or nft could block on a full pipe and never exit. The size
      // is tested before appending, so the text can reach 4095 + 512 = 4607 bytes.
      if (out.size() < 4096) out.append(buf, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    break;
  }
  ::close(errp[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  if (WIFEXITED(status) && WEXITSTATUS(status) == 127) return Error::New("pare-feu : nft introuvable");
  if (WIFEXITED(status) && WEXITSTATUS(status) == 126)
    return Error::New("pare-feu : entrée dans l'espace réseau " + s.netns + " impossible");
  return Error::New("pare-feu : nft : " + (out.empty() ? std::string("échec") : out));
}

}  // namespace velmora::platform::fwpm
