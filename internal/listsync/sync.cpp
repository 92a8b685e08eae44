/*
 * Brings the local lists in line with a signed manifest from the network and makes the result
 * active by writing one name as the last step. Sync drives it: the manifest is held in memory and
 * verified first, then each file is either reused after its local bytes are hashed again, or
 * streamed to disk. One Run per call carries the stop token and a deadline, from which every
 * request takes its timeout. Current finds the active folder for Sync, and one folder-name check
 * limits both what Current accepts and what Prune deletes.
 */
#include "internal/listsync/sync.h"

#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <regex>

#include "internal/common/codec.h"
#include "internal/common/crypto.h"
#include "internal/common/quote.h"
#include "internal/link/http_client.h"
#include "internal/lists/lists.h"
#include "internal/listsync/files.h"

#ifndef VELMORA_LISTS_PUBLIC_KEY
#define VELMORA_LISTS_PUBLIC_KEY ""
#endif

namespace velmora::listsync {

namespace fs = std::filesystem;
using common::Error;
using common::Result;
using Clock = std::chrono::steady_clock;

namespace {

constexpr uint64_t kMaxManifest = 1048576;
constexpr std::chrono::milliseconds kRequestTimeout = std::chrono::minutes(5);

// Six characters of prefix plus 12 lower-case hex digits make 18. No slash or dot gets through, so
// text read from lists.current cannot lead outside the data folder once joined to it.
bool validFolderName(std::string_view name) {
  if (name.size() != 18 || !name.starts_with("lists-")) return false;
  return std::all_of(name.begin() + 6, name.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::string trimmed(std::string s) {
  auto ws = [](unsigned char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; };
  while (!s.empty() && ws(s.back())) s.pop_back();
  size_t i = 0;
  while (i < s.size() && ws(s[i])) ++i;
  return s.substr(i);
}

// At most max bytes of a small file; nullopt when unreadable or larger.
std::optional<std::string> readSmall(const fs::path& p, size_t max) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  // Asks for one byte more than allowed to tell a full file from a longer one: with max 4096, a
  // 5000-byte file gives 4097 bytes and is refused. A shorter file ends in eof, which is normal,
  // so only bad() counts as a read error.
  std::string out(max + 1, '\0');
  in.read(out.data(), static_cast<std::streamsize>(out.size()));
  if (in.bad()) return std::nullopt;
  out.resize(static_cast<size_t>(in.gcount()));
  if (out.size() > max) return std::nullopt;
  return out;
}

class HttpFetch final : public Fetcher {
 public:
  Result<int> Get(const std::string& url, uint64_t maxBytes, const BodySink& sink, std::chrono::milliseconds timeout,
                  std::stop_token stop) override {
    link::Request req;
    req.url = url;
    link::ClientOptions o;
    o.timeout = timeout;
    o.maxBody = static_cast<size_t>(maxBytes);
    o.readBodyFor = {200};
    o.onBody = sink;
    auto r = link::Do(req, o, stop);
    if (!r) return r.error();
    // A body that breaks off still comes with its status, so this test must come first, or a cut
    // transfer would be returned as a plain 200.
    if (r->bodyError) return r->bodyError;
    return r->status;
  }
};

}  // namespace

std::shared_ptr<Fetcher> HttpFetcher() { return std::make_shared<HttpFetch>(); }

std::string_view BuiltinPublicKey() { return VELMORA_LISTS_PUBLIC_KEY; }

std::string FolderName(std::string_view payload) {
  return "lists-" + common::HexEncode(common::Sha256(payload)).substr(0, 12);
}

fs::path Current(const fs::path& dataDir) {
  if (auto text = readSmall(dataDir / "lists.current", 4096)) {
    auto name = trimmed(std::move(*text));
    std::error_code ec;
    if (validFolderName(name) && fs::is_directory(dataDir / name, ec)) return dataDir / name;
  }
  return dataDir / "lists";
}

Error Prune(const fs::path& dataDir, const std::vector<fs::path>& keep) {
  std::vector<Error> errs;
  std::error_code ec;
  fs::directory_iterator it(dataDir, ec);
  if (ec) return Error::Wrap("nettoyage des listes", Error::New(ec.message()));
  std::vector<fs::path> doomed;
  for (const auto& e : it) {
    auto name = e.path().filename().string();
    std::error_code e1;
    if (!validFolderName(name) || !e.is_directory(e1)) continue;
    bool kept = std::any_of(keep.begin(), keep.end(), [&](const fs::path& k) { return k.filename() == name; });
    if (!kept) doomed.push_back(e.path());
  }
  for (const auto& p : doomed) {
    std::error_code e2;
    fs::remove_all(p, e2);
    if (e2) errs.push_back(Error::Wrap("suppression de " + p.string(), Error::New(e2.message())));
  }
  return Error::Join(errs);
}

struct Syncer::Run {
  std::stop_token stop;
  Clock::time_point deadline;
  std::chrono::milliseconds timeout() const {
    // With 10 minutes left a request gets 5, with 2 left it gets 2; past the deadline the negative
    // rest becomes 0.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return std::clamp(left, std::chrono::milliseconds(0), kRequestTimeout);
  }
};

Syncer::Syncer(std::string base, std::string key, fs::path dataDir, std::shared_ptr<Fetcher> fetcher)
    : base_(std::move(base)), key_(std::move(key)), dataDir_(std::move(dataDir)), fetcher_(std::move(fetcher)) {
  while (!base_.empty() && base_.back() == '/') base_.pop_back();
  if (!fetcher_) fetcher_ = HttpFetcher();
}

Result<std::string> Syncer::getSmall(Run& run, const std::string& name, uint64_t limit) {
  std::string body;
  auto st = fetcher_->Get(
      base_ + "/" + name, limit + 1,
      [&body](std::string_view piece) {
        body.append(piece);
        return Error();
      },
      run.timeout(), run.stop);
  if (!st) return Error::Wrap(name, st.error());
  if (*st != 200) return Error::New(name + " : HTTP " + std::to_string(*st));
  if (body.size() > limit) return kErrTooLarge;
  return body;
}

// dest changes only by the final rename, after size and digest match, so a failed transfer leaves
// a former file there untouched; the in-place repair needs this.
Error Syncer::download(Run& run, const ManifestFile& f, const fs::path& dest) {
  auto part = dest;
  part += ".part";
  auto out = OutFile::Create(part);
  if (!out) return Error::Wrap(f.name, out.error());
  Sha256 sum;
  uint64_t copied = 0;
  // The declared size plus one byte: enough to see that a body is too long, and no more.
  auto st = fetcher_->Get(
      base_ + "/" + f.name, static_cast<uint64_t>(f.size) + 1,
      [&](std::string_view piece) {
        sum.Update(piece);
        copied += piece.size();
        return out->Write(piece);
      },
      run.timeout(), run.stop);
  Error err;
  if (!st) {
    err = Error::Wrap(f.name, st.error());
  } else if (*st != 200) {
    err = Error::New(f.name + " : HTTP " + std::to_string(*st));
  }
  // SyncClose runs on every path, also after a failed transfer, but its error counts only when
  // there is no earlier one. It comes before the rename, so a failure to write the data out still
  // keeps the file from taking its final name.
  if (Error closed = out->SyncClose(); !err && closed) err = Error::Wrap(f.name, closed);
  if (!err && (copied != static_cast<uint64_t>(f.size) || sum.HexDigest() != f.sha256)) {
    err = Error::Wrap(f.name, kErrMismatch);
  }
  if (!err && ::rename(part.c_str(), dest.c_str()) != 0) {
    err = Error::Wrap(f.name, Error::New("renommage impossible"));
  }
  if (err) ::unlink(part.c_str());
  return err;
}

namespace {

// Whether the file at p has exactly the size and digest of f.
bool sameFile(const fs::path& p, const ManifestFile& f) {
  std::error_code ec;
  auto size = fs::file_size(p, ec);
  if (ec || size != static_cast<uint64_t>(f.size)) return false;
  Sha256 sum;
  if (ReadPieces(p, [&](std::string_view piece) {
        sum.Update(piece);
        return Error();
      })) {
    return false;
  }
  return sum.HexDigest() == f.sha256;
}

// Copies from to dest while hashing; true when the copy has f's digest (else it is removed).
bool copyChecked(const fs::path& from, const fs::path& dest, const ManifestFile& f) {
  // Written straight to dest without a part file, since Sync calls this only for a folder that is
  // not the active one. A false result sends the caller on to a download.
  auto out = OutFile::Create(dest);
  if (!out) return false;
  Sha256 sum;
  uint64_t n = 0;
  Error err = ReadPieces(from, [&](std::string_view piece) {
    sum.Update(piece);
    n += piece.size();
    return out->Write(piece);
  });
  if (Error closed = out->SyncClose(); !err) err = closed;
  if (!err && n == static_cast<uint64_t>(f.size) && sum.HexDigest() == f.sha256) return true;
  ::unlink(dest.c_str());
  return false;
}

}  // namespace

Result<SyncResult> Syncer::Sync(std::stop_token stop, std::chrono::milliseconds budget) {
  Run run{stop, Clock::now() + budget};
  auto body = getSmall(run, "manifest.json", kMaxManifest);
  if (!body) return body.error();
  auto sgn = ParseSigned(*body);
  if (!sgn) return sgn.error();
  auto m = VerifyManifest(sgn->payload, sgn->sig, key_);
  if (!m) return m.error();

  auto active = Current(dataDir_);
  std::optional<Manifest> cur;
  // cur stays empty when the saved manifest is missing, too large or malformed; the date tests are
  // then skipped and no file counts as known from before.
  if (auto text = readSmall(active / "manifest.json", kMaxManifest)) {
    if (auto parsed = ParseManifest(*text)) cur = std::move(*parsed);
  }
  if (cur) {
    // Equal stamps end the run before a list file is looked at, so a publication needs a later
    // stamp to be taken.
    if (cur->generatedAt == m->generatedAt) return SyncResult{};
    if (m->generatedAt < cur->generatedAt) return kErrOlder;
  }

  auto folder = dataDir_ / FolderName(sgn->payload);
  // The same payload as the active folder, whose own manifest could not be read: the active
  // lists are checked where they are and only bad files are replaced, each through a ".part"
  // file and a rename, so the live lists are never removed from under the service.
  bool inPlace = folder == active;
  std::error_code ec;
  if (!inPlace) {
    fs::remove_all(folder, ec);
    ec.clear();
  }
  fs::create_directories(folder / "alertes", ec);
  if (ec) return Error::Wrap("création de " + folder.string(), Error::New(ec.message()));
  // Cleanup refers to this variable, so the assignment at the end reaches its destructor. It
  // starts true in place, because an error there must not delete the live folder.
  bool keep = inPlace;
  struct Cleanup {
    const fs::path& dir;
    const bool& keep;
    ~Cleanup() {
      if (keep) return;
      std::error_code e;
      fs::remove_all(dir, e);
    }
  } cleanup{folder, keep};

  // The pointers lead into cur->files, so cur must not be changed or moved while this map is in
  // use.
  std::map<std::string, const ManifestFile*, std::less<>> previous;
  if (cur) {
    for (const auto& f : cur->files) previous.emplace(f.name, &f);
  }
  SyncResult res;
  for (const auto& f : m->files) {
    // Must come before the name is joined to the folder: an entry such as "../gambling.vll" would
    // be written outside it. Files stored earlier in the loop are removed again by cleanup, unless
    // the work is in place.
    if (!ValidEntry(f)) return Error::New("listes : entrée de manifeste refusée : " + common::Quote(f.name));
    auto dest = folder / f.name;
    bool reused = false;
    if (inPlace) {
      reused = sameFile(dest, f);
    } else if (auto it = previous.find(f.name); it != previous.end() && it->second->sha256 == f.sha256) {
      reused = copyChecked(active / f.name, dest, f);
    }
    if (reused) {
      res.reused.push_back(f.name);
      continue;
    }
    if (auto err = download(run, f, dest)) return err;
  }
  // The files reach the disk before the name that makes them active.
  if (auto err = SyncDir(folder / "alertes")) return err;
  if (auto err = WriteAtomic(folder / "manifest.json", EncodeManifest(*m))) return err;
  {
    auto set = lists::Open(folder);
    if (!set) return Error::Wrap("listes téléchargées illisibles", set.error());
    set->Close();
  }
  if (auto err = WriteAtomic(dataDir_ / "lists.current", folder.filename().string())) return err;
  // Only now may a new folder outlive the call. An in-place repair also reports a change, with the
  // same folder as before, so changed does not imply a new path.
  keep = true;
  res.changed = true;
  res.folder = folder;
  return res;
}

}  // namespace velmora::listsync
