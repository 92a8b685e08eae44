// The filtering platform's objects in the model's state, and their changes. Every change is
// read-modify-write under one file lock, realised first (one nftables transaction) and saved
// only once realised, so the state and the table never disagree after a failure.
#include "internal/platform/fwpm.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <functional>

#include "internal/common/json.h"
#include "internal/platform/accounts.h"
#include "internal/platform/adapters.h"
#include "internal/platform/broker_client.h"
#include "internal/platform/fwpm_nft.h"
#include "internal/platform/root.h"

namespace velmora::platform::fwpm {

using common::Error;
using common::Json;
using common::Result;

const Error kErrAlreadyExists = Error::New("pare-feu : l'objet existe déjà");
const Error kErrNotFound = Error::New("pare-feu : objet introuvable");
const Error kErrInUse = Error::New("pare-feu : objet encore utilisé");
const Error kErrFileNotFound = Error::New("Le fichier spécifié est introuvable.");

namespace {

namespace fs = std::filesystem;

fs::path statePath() {
  return Root() / "fwpm.json";
}
// The lock is a file apart from the state: save replaces the state by rename, and a lock held on
// the old inode would not stop a process that opens the new one.
fs::path lockPath() {
  return Root() / "fwpm.lock";
}

// Goes through unsigned char because tolower is undefined for negative values, which a plain char
// can hold for bytes above 127.
std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Holds an exclusive flock for the object's lifetime; closing the descriptor releases it. Each
// object opens the file anew, so a second one in the same process waits for the first: a callback
// run by mutate must not call mutate or Snapshot, or it blocks forever.
class FileLock {
 public:
  FileLock() {
    fd_ = ::open(lockPath().c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ >= 0) ::flock(fd_, LOCK_EX);
  }
  ~FileLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  bool ok() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// The key name is the only mark of the condition's kind: port 443 becomes {"port": 443}. fromJson
// tests for the same names, so the two must change together.
Json condJson(const Condition& c) {
  switch (c.field) {
    case Condition::Field::RemotePort:
      return Json{{"port", c.port}};
    case Condition::Field::RemoteAddress:
      return Json{{"addr", c.addr}};
    case Condition::Field::AppId:
      return Json{{"app", c.app}};
  }
  return Json::object();
}

// Layer and action are stored as the booleans v6 and permit. fromJson demands each key written
// here, so adding a field to both makes state files that lack it unreadable unless the reader
// supplies a default.
Json toJson(const State& s) {
  Json j;
  j["netns"] = s.netns;
  j["providers"] = Json::array();
  for (const auto& p : s.providers)
    j["providers"].push_back(
        {{"key", p.key}, {"name", p.name}, {"description", p.description}, {"persistent", p.persistent}});
  j["sublayers"] = Json::array();
  for (const auto& l : s.sublayers)
    j["sublayers"].push_back({{"key", l.key},
                              {"name", l.name},
                              {"description", l.description},
                              {"provider", l.providerKey},
                              {"weight", l.weight},
                              {"persistent", l.persistent}});
  j["filters"] = Json::array();
  for (const auto& f : s.filters) {
    Json c = Json::array();
    for (const auto& x : f.conditions) c.push_back(condJson(x));
    j["filters"].push_back({{"key", f.key},
                            {"name", f.name},
                            {"description", f.description},
                            {"provider", f.providerKey},
                            {"sublayer", f.sublayerKey},
                            {"v6", f.layer == Layer::ConnectV6},
                            {"permit", f.action == Action::Permit},
                            {"weight", f.weight},
                            {"persistent", f.persistent},
                            {"boot", f.bootTime},
                            {"skuid", f.skuid},
                            {"realised", f.realised},
                            {"conditions", c}});
  }
  return j;
}

// The state file is the model's own (root-only); a damaged one is an error, never half-read.
Result<State> fromJson(const Json& j) {
  // at() and get() throw on a missing key or a wrong type; the catch below turns that into one
  // error and the partly filled state is dropped.
  try {
    State s;
    s.netns = j.at("netns").get<std::string>();
    for (const auto& p : j.at("providers"))
      s.providers.push_back({p.at("key").get<std::string>(), p.at("name").get<std::string>(),
                             p.at("description").get<std::string>(), p.at("persistent").get<bool>()});
    for (const auto& l : j.at("sublayers"))
      s.sublayers.push_back({l.at("key").get<std::string>(), l.at("name").get<std::string>(),
                             l.at("description").get<std::string>(), l.at("provider").get<std::string>(),
                             l.at("weight").get<uint16_t>(), l.at("persistent").get<bool>()});
    for (const auto& x : j.at("filters")) {
      Filter f;
      f.key = x.at("key").get<std::string>();
      f.name = x.at("name").get<std::string>();
      f.description = x.at("description").get<std::string>();
      f.providerKey = x.at("provider").get<std::string>();
      f.sublayerKey = x.at("sublayer").get<std::string>();
      f.layer = x.at("v6").get<bool>() ? Layer::ConnectV6 : Layer::ConnectV4;
      f.action = x.at("permit").get<bool>() ? Action::Permit : Action::Block;
      f.weight = x.at("weight").get<uint8_t>();
      f.persistent = x.at("persistent").get<bool>();
      f.bootTime = x.at("boot").get<bool>();
      f.skuid = x.at("skuid").get<int64_t>();
      f.realised = x.at("realised").get<bool>();
      for (const auto& c : x.at("conditions")) {
        if (c.contains("port")) {
          f.conditions.push_back(Condition::Port(c.at("port").get<uint16_t>()));
        } else if (c.contains("addr")) {
          f.conditions.push_back(Condition::Address(c.at("addr").get<std::string>()));
        } else {
          // A condition of unknown kind lands here and at() throws. Skipping it instead would
          // leave the filter with fewer conditions, so it would match more traffic than was asked.
          f.conditions.push_back(Condition::App(c.at("app").get<std::string>()));
        }
      }
      s.filters.push_back(std::move(f));
    }
    return s;
  } catch (const std::exception&) {
    return Error::New("pare-feu : état du modèle illisible");
  }
}

Result<State> load() {
  std::ifstream in(statePath(), std::ios::binary);
  // On first use there is no file yet: the model starts with no objects and no bound namespace.
  if (!in) return State{};
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto j = common::ParseJson(text);
  if (!j) return Error::Wrap("pare-feu : état du modèle illisible", j.error());
  return fromJson(*j);
}

// Writes a temporary file beside the state and renames it over, so a reader finds the old text or
// the new one, never a mixture. The temporary name is fixed, which works because mutate calls this
// with the lock held.
Error save(const State& s) {
  const fs::path tmp = statePath().string() + ".tmp";
  const std::string text = toJson(s).dump(1);
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return Error::New("pare-feu : écriture de l'état impossible");
  // The data is flushed before the rename, so that a crash does not leave the state's name on a
  // file whose contents never reached the disk.
  bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && ::fsync(fd) == 0;
  ::close(fd);
  if (!ok || ::rename(tmp.c_str(), statePath().c_str()) != 0)
    return Error::New("pare-feu : écriture de l'état impossible");
  return {};
}

// The caller's own image, as AppIdFromFileName gives it.
std::string ownAppId() {
  std::error_code ec;
  // The link gives the running image's path, which then takes the same WindowsPath and lower steps
  // as in AppIdFromFileName, so the two identifiers compare as plain text. A failure gives an
  // empty string, which AddFilter treats as matching nothing.
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return {};
  return lower(WindowsPath(exe));
}

bool validAddress(const std::string& text, bool v6) {
  std::string a = text;
  if (auto slash = a.find('/'); slash != std::string::npos) {
    const std::string len = a.substr(slash + 1);
    a.resize(slash);
    // One to three digits and nothing else, so stoi below can neither throw nor overflow.
    if (len.empty() || len.size() > 3 || !std::all_of(len.begin(), len.end(), ::isdigit)) return false;
    if (std::stoi(len) > (v6 ? 128 : 32)) return false;
  }
  unsigned char buf[16];
  return ::inet_pton(v6 ? AF_INET6 : AF_INET, a.c_str(), buf) == 1;
}

// The one path for changes: lock, load, edit a copy, realise, save. The lock is held from load to
// save, so two processes cannot both start from the same state and lose one change. An error from
// the callback returns before Realise, so a callback may fail halfway through its edits without
// effect.
Error mutate(const std::function<Error(State&)>& change) {
  if (broker::Remote()) return kErrAccessDenied;
  FileLock lock;
  if (!lock.ok()) return Error::New("pare-feu : verrou du modèle impossible");
  auto s = load();
  if (!s) return s.error();
  State next = *s;
  if (auto e = change(next)) return e;
  if (auto e = Realise(next)) return e;
  return save(next);
}

// Compares keys without regard to case, so a GUID in capitals and the same one in small letters
// name one object. Returns end() when there is none.
template <class T>
auto findKey(std::vector<T>& v, std::string_view key) {
  return std::find_if(v.begin(), v.end(),
                      [&](const T& x) { return lower(x.key) == lower(std::string(key)); });
}

}  // namespace

Result<std::string> AppIdFromFileName(std::string_view windowsPath) {
  const fs::path host = HostPath(windowsPath);
  std::error_code ec;
  // is_regular_file follows links, so a link to a program passes and a directory does not.
  // canonical then resolves the links, so that different paths to one file give the same
  // identifier.
  if (host.empty() || !fs::is_regular_file(host, ec)) return kErrFileNotFound;
  fs::path real = fs::canonical(host, ec);
  if (ec) return kErrFileNotFound;
  return lower(WindowsPath(real));
}

Result<std::unique_ptr<Session>> Session::Open(std::string_view, std::string_view) {
  if (broker::Remote()) return kErrAccessDenied;
  // The constructor is private, out of make_unique's reach. The session carries no state: both
  // arguments are ignored, and objects added through it stay after it is destroyed.
  return std::unique_ptr<Session>(new Session());
}

Error Session::AddProvider(const Provider& p) {
  return mutate([&](State& s) -> Error {
    if (!IsGUIDText(p.key)) return Error::New("pare-feu : clé invalide");
    if (findKey(s.providers, p.key) != s.providers.end()) return kErrAlreadyExists;
    s.providers.push_back(p);
    return {};
  });
}

Error Session::AddSublayer(const Sublayer& l) {
  return mutate([&](State& s) -> Error {
    if (!IsGUIDText(l.key)) return Error::New("pare-feu : clé invalide");
    if (findKey(s.sublayers, l.key) != s.sublayers.end()) return kErrAlreadyExists;
    // An empty provider key means no provider, but a key that is given must exist already. Hence
    // the order of setup: provider, sublayer, filter.
    if (!l.providerKey.empty() && findKey(s.providers, l.providerKey) == s.providers.end())
      return kErrNotFound;
    s.sublayers.push_back(l);
    return {};
  });
}

// Checks the key, the references and the addresses, then works out skuid and realised itself,
// overwriting whatever the caller put in those two fields.
Error Session::AddFilter(const Filter& in) {
  const std::string self = ownAppId();
  return mutate([&](State& s) -> Error {
    if (!IsGUIDText(in.key)) return Error::New("pare-feu : clé invalide");
    if (findKey(s.filters, in.key) != s.filters.end()) return kErrAlreadyExists;
    if (!in.providerKey.empty() && findKey(s.providers, in.providerKey) == s.providers.end())
      return kErrNotFound;
    if (!in.sublayerKey.empty() && findKey(s.sublayers, in.sublayerKey) == s.sublayers.end())
      return kErrNotFound;
    Filter f = in;
    const bool v6 = f.layer == Layer::ConnectV6;
    std::vector<std::string> apps;
    for (const auto& c : f.conditions) {
      if (c.field == Condition::Field::RemoteAddress && !validAddress(c.addr, v6))
        return Error::New("pare-feu : adresse invalide pour la couche : " + c.addr);
      if (c.field == Condition::Field::AppId) apps.push_back(c.app);
    }
    f.skuid = -1;
    f.realised = apps.empty();
    // all_of is true for an empty list, so without the apps test a permit with no application
    // would be tied to the caller's account. Run as uid 0, a permit for the caller's own image
    // gets skuid 0 and is realised; a block for that image, or a permit naming another program,
    // keeps -1 and is only recorded.
    if (f.action == Action::Permit && !apps.empty() && !self.empty() &&
        std::all_of(apps.begin(), apps.end(), [&](const std::string& a) { return lower(a) == self; })) {
      f.skuid = static_cast<int64_t>(::geteuid());
      f.realised = true;
    }
    s.filters.push_back(std::move(f));
    return {};
  });
}

Error Session::DeleteFilter(std::string_view key) {
  return mutate([&](State& s) -> Error {
    auto it = findKey(s.filters, key);
    if (it == s.filters.end()) return kErrNotFound;
    s.filters.erase(it);
    return {};
  });
}

Error Session::DeleteSublayer(std::string_view key) {
  return mutate([&](State& s) -> Error {
    auto it = findKey(s.sublayers, key);
    if (it == s.sublayers.end()) return kErrNotFound;
    // Filters refer to the sublayer by key text alone, so removing it first would leave them
    // naming nothing. An unused sublayer passes the loop and goes.
    for (const auto& f : s.filters)
      if (lower(f.sublayerKey) == lower(it->key)) return kErrInUse;
    s.sublayers.erase(it);
    return {};
  });
}

Error Session::DeleteProvider(std::string_view key) {
  return mutate([&](State& s) -> Error {
    auto it = findKey(s.providers, key);
    if (it == s.providers.end()) return kErrNotFound;
    // Filters and sublayers can both name a provider, so teardown runs in the reverse order of
    // setup: filters, sublayers, provider.
    for (const auto& f : s.filters)
      if (lower(f.providerKey) == lower(it->key)) return kErrInUse;
    for (const auto& l : s.sublayers)
      if (lower(l.providerKey) == lower(it->key)) return kErrInUse;
    s.providers.erase(it);
    return {};
  });
}

// Filters a snapshot, so the lock is already released and later changes do not show in the result.
// An unknown key gives an empty list, not an error, and an empty key lists the filters that have
// no provider.
Result<std::vector<Filter>> Session::Filters(std::string_view providerKey) {
  auto s = Snapshot();
  if (!s) return s.error();
  std::vector<Filter> out;
  for (const auto& f : s->filters)
    if (lower(f.providerKey) == lower(std::string(providerKey))) out.push_back(f);
  return out;
}

// Takes the same exclusive lock as mutate, so it waits for a change in progress. It reports the
// saved state and does not read the table back.
Result<State> Snapshot() {
  if (broker::Remote()) return kErrAccessDenied;
  FileLock lock;
  if (!lock.ok()) return Error::New("pare-feu : verrou du modèle impossible");
  return load();
}

Error BindNetns(std::string_view name) {
  if (!name.empty()) {
    // The name becomes a component of /run/netns/NAME, so a slash, "." and ".." are refused:
    // "lab-1" passes, "a/b" does not. An empty name skips the test because it means unbind.
    const bool valid =
        name.size() <= 64 &&
        std::all_of(name.begin(), name.end(),
                    [](char c) {
                      return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.';
                    }) &&
        name != "." && name != "..";
    if (!valid) return Error::New("pare-feu : nom d'espace réseau invalide");
  }
  return mutate([&](State& s) -> Error {
    s.netns = std::string(name);
    return {};
  });
}

Error Boot() {
  // The persistent flag alone decides what stays. Going through mutate means the table is realised
  // and the state saved again even when nothing was removed.
  return mutate([](State& s) -> Error {
    std::erase_if(s.filters, [](const Filter& f) { return !f.persistent; });
    std::erase_if(s.sublayers, [](const Sublayer& l) { return !l.persistent; });
    std::erase_if(s.providers, [](const Provider& p) { return !p.persistent; });
    return {};
  });
}

}  // namespace velmora::platform::fwpm
