#pragma once
// The filtering platform, with calls shaped like the Fwpm ones: a session, a provider, a
// sublayer, filters added with conditions and deleted by key, filters listed by provider, and
// the application identifier of a file.
//
// On the machine model the objects and their persistent and boot-time flags live in the
// model's state ($VELMORA_ROOT/fwpm.json, root-only). Every change rewrites, in one nftables
// transaction, the table `inet velmora_wfp` (output hook) of the network namespace bound to
// the model (`firewall netns NAME`; unbound = the caller's own namespace): one rule per filter,
// the highest weight first. A block is refused at once (UDP: the send fails with EPERM; TCP: a
// reset), never left to time out. nftables cannot match an executable: a permit whose
// application is the calling program's own image is realised as `meta skuid` of the caller's
// account; any other application condition is kept, counted and listed but not realised.
// The model never writes the ruleset of the initial namespace, and only root reaches it (the
// broker does not serve it: managing the filtering platform is an administrator's business).
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/common/error.h"
#include "internal/common/result.h"

namespace velmora::platform::fwpm {

enum class Layer { ConnectV4, ConnectV6 };  // FWPM_LAYER_ALE_AUTH_CONNECT_V4 / _V6
enum class Action { Block, Permit };

struct Condition {
  enum class Field { RemotePort, RemoteAddress, AppId };
  Field field = Field::RemotePort;
  uint16_t port = 0;  // RemotePort
  std::string addr;   // RemoteAddress: "a.b.c.d", "a.b.c.d/len", "x::y" or "x::y/len"
  std::string app;    // AppId: the identifier from AppIdFromFileName

  static Condition Port(uint16_t p) { return {Field::RemotePort, p, {}, {}}; }
  static Condition Address(std::string a) { return {Field::RemoteAddress, 0, std::move(a), {}}; }
  static Condition App(std::string id) { return {Field::AppId, 0, {}, std::move(id)}; }
};

struct Provider {
  std::string key;  // GUID text
  std::string name, description;
  bool persistent = false;
};

struct Sublayer {
  std::string key, name, description, providerKey;
  uint16_t weight = 0;
  bool persistent = false;
};

struct Filter {
  std::string key, name, description, providerKey, sublayerKey;
  Layer layer = Layer::ConnectV4;
  Action action = Action::Block;
  uint8_t weight = 0;
  bool persistent = false;
  bool bootTime = false;
  std::vector<Condition> conditions;
  // Set by the model: the account a permit for the caller's own image stands for (-1: none),
  // and whether the filter is realised as an nftables rule.
  int64_t skuid = -1;
  bool realised = false;
};

// Fixed errors, compared with Error::Is.
extern const common::Error kErrAlreadyExists;  // FWP_E_ALREADY_EXISTS
extern const common::Error kErrNotFound;       // FWP_E_*_NOT_FOUND
extern const common::Error kErrInUse;          // FWP_E_IN_USE
extern const common::Error kErrFileNotFound;   // ERROR_FILE_NOT_FOUND

// FwpmGetAppIdFromFileName0: the identifier of an executable (its real path, without regard to
// case); fails for a missing file.
common::Result<std::string> AppIdFromFileName(std::string_view windowsPath);

// FwpmEngineOpen0 .. FwpmEngineClose0.
class Session {
 public:
  static common::Result<std::unique_ptr<Session>> Open(std::string_view name, std::string_view description);
  ~Session() = default;

  common::Error AddProvider(const Provider& p);
  common::Error AddSublayer(const Sublayer& s);
  common::Error AddFilter(const Filter& f);
  common::Error DeleteFilter(std::string_view key);
  common::Error DeleteSublayer(std::string_view key);
  common::Error DeleteProvider(std::string_view key);
  // The filters whose provider is `providerKey`.
  common::Result<std::vector<Filter>> Filters(std::string_view providerKey);

 private:
  Session() = default;
};

// ---- Model only: what velmora-machine shows and does.

struct State {
  std::string netns;  // bound namespace name; empty = the caller's namespace
  std::vector<Provider> providers;
  std::vector<Sublayer> sublayers;
  std::vector<Filter> filters;  // in the order they were added
};
common::Result<State> Snapshot();
// Binds the model to /run/netns/NAME (empty: unbind) and realises the table there.
common::Error BindNetns(std::string_view name);
// A Windows restart: non-persistent objects go; the table is written again from what is left.
common::Error Boot();
// The nftables text of the table for a state (for tests and the listing).
std::string RenderTable(const State& s);

}  // namespace velmora::platform::fwpm
