#pragma once
// Downloading list bundles. A bundle goes into a fresh folder named after its manifest, every
// file is checked against the manifest, the folder is opened as a list set to prove it readable,
// and only then does one atomic write of "lists.current" switch the service to it. Any failure
// before that write leaves the active folder and "lists.current" as they were.
//
// Data folder layout:
//   lists.current        the name of the active folder
//   lists-<12 hex>/      one folder per bundle: the ".vll" files, "alertes/*.txt", "manifest.json"
//                        (the verified manifest as plain JSON)
//   lists/               used when "lists.current" names no existing bundle folder
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "internal/common/error.h"
#include "internal/common/result.h"
#include "internal/listsync/manifest.h"

namespace velmora::listsync {

inline const common::Error kErrOlder = common::Error::New("listes : publication plus ancienne que la courante");
inline const common::Error kErrTooLarge = common::Error::New("réponse trop grande");
inline const common::Error kErrMismatch = common::Error::New("taille ou somme sha256 différente du manifeste");

// Receives a body piece by piece; an error stops the transfer.
using BodySink = std::function<common::Error(std::string_view)>;

// The HTTP side, replaceable in tests.
class Fetcher {
 public:
  virtual ~Fetcher() = default;
  // A plain GET of url. For a 200 answer at most maxBytes bytes of the body go to sink (the
  // rest is never read); other answers are not read. Returns the status, or the transport
  // failure (a failure while reading the body included). timeout bounds the whole exchange.
  virtual common::Result<int> Get(const std::string& url, uint64_t maxBytes, const BodySink& sink,
                                  std::chrono::milliseconds timeout, std::stop_token stop) = 0;
};

// The console's HTTP client (plain http or https).
std::shared_ptr<Fetcher> HttpFetcher();

struct SyncResult {
  bool changed = false;
  std::filesystem::path folder;  // the new active folder when changed
  // Files taken over from the active folder instead of downloaded.
  std::vector<std::string> reused;
};

class Syncer {
 public:
  // base: the list service's address (the console's address followed by "/lists"); key: the
  // 32-byte public key; fetcher: null for the console's HTTP client.
  Syncer(std::string base, std::string key, std::filesystem::path dataDir, std::shared_ptr<Fetcher> fetcher = nullptr);

  // One synchronisation. Each request is bounded by 5 minutes and the whole run by `budget`.
  common::Result<SyncResult> Sync(std::stop_token stop,
                                  std::chrono::milliseconds budget = std::chrono::minutes(15));

 private:
  struct Run;
  common::Result<std::string> getSmall(Run& run, const std::string& name, uint64_t limit);
  common::Error download(Run& run, const ManifestFile& f, const std::filesystem::path& dest);

  std::string base_;
  std::string key_;
  std::filesystem::path dataDir_;
  std::shared_ptr<Fetcher> fetcher_;
};

// The active list folder: the folder "lists.current" names when it holds a valid name
// (^lists-[0-9a-f]{12}$ once trimmed) of an existing folder, else the data folder's "lists".
std::filesystem::path Current(const std::filesystem::path& dataDir);

// Removes every bundle folder of the data folder whose name is not the base name of a kept
// path. "lists" is never removed. Returns the failures joined.
common::Error Prune(const std::filesystem::path& dataDir, const std::vector<std::filesystem::path>& keep);

// The bundle folder name of a payload text (as received, base64): "lists-" and the first 12
// hexadecimal digits of its SHA-256.
std::string FolderName(std::string_view payload);

// The built-in list key as configured in the build (base64 text).
std::string_view BuiltinPublicKey();

}  // namespace velmora::listsync
