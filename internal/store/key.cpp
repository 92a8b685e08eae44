// The machine key file: 32 random bytes protected by the data-protection call for the account
// running the service, so the database is unreadable elsewhere.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>

#include "internal/common/crypto.h"
#include "internal/platform/dpapi.h"
#include "internal/store/store.h"

namespace velmora::store {

using common::Error;
using common::Result;

namespace {

// The data-protection error for an empty blob (Windows error 13, ERROR_INVALID_DATA).
const Error kErrInvalidData = Error::New("Les données sont incorrectes.");

Error osError(const std::string& what, const std::filesystem::path& path, int err) {
  return Error::New(what + " " + path.string() + " : " + std::strerror(err));
}

// Writes the blob to a temporary file beside path, flushed to disk, then moves it into place.
// The service and the watchdog may both make a key on a fresh machine, so the temporary name
// is per process (a shared one would be truncated under the other's feet) and the move does
// not replace a key that appeared meanwhile: that key may already seal values, so it wins.
Error writeKeyFile(const std::filesystem::path& path, const std::string& blob) {
  std::error_code ec;
  if (path.has_parent_path()) {
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) return Error::New("création de " + path.parent_path().string() + " : " + ec.message());
  }
  std::filesystem::path tmp = path;
  tmp += ".tmp." + std::to_string(::getpid());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return osError("écriture de", tmp, errno);
  bool ok = ::write(fd, blob.data(), blob.size()) == ssize_t(blob.size());
  int err = errno;
  if (ok && ::fsync(fd) != 0) {
    ok = false;
    err = errno;
  }
  ::close(fd);
  if (!ok) {
    ::unlink(tmp.c_str());
    return osError("écriture de", tmp, err);
  }
  if (::link(tmp.c_str(), path.c_str()) != 0 && errno != EEXIST) {
    err = errno;
    ::unlink(tmp.c_str());
    return osError("renommage de", tmp, err);
  }
  ::unlink(tmp.c_str());
  return {};
}

enum class ReadStatus { ok, missing, failed };

ReadStatus readFile(const std::filesystem::path& path, std::string& out, Error& err) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return ReadStatus::missing;
    err = osError("lecture de", path, errno);
    return ReadStatus::failed;
  }
  out.clear();
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      err = osError("lecture de", path, errno);
      ::close(fd);
      return ReadStatus::failed;
    }
    out.append(buf, size_t(n));
    // A key blob is tens of bytes; anything huge is not ours.
    if (out.size() > (1u << 20)) {
      ::close(fd);
      err = Error::New("clé illisible (" + path.string() + ") : " + kErrInvalidData.Text());
      return ReadStatus::failed;
    }
  }
  ::close(fd);
  return ReadStatus::ok;
}

Result<std::string> openKey(const std::filesystem::path& path, const std::string& blob) {
  if (blob.empty()) return Error::Wrap("clé illisible (" + path.string() + ")", kErrInvalidData);
  auto secret = platform::Unprotect(blob);
  if (!secret) return Error::Wrap("clé illisible (" + path.string() + ")", secret.error());
  if (secret->size() != kKeySize) {
    common::Wipe(*secret);
    return Error::New("clé de chiffrement invalide");
  }
  return secret;
}

}  // namespace

Result<std::string> LoadOrCreateKey(const std::filesystem::path& path) {
  std::string blob;
  Error err;
  switch (readFile(path, blob, err)) {
    case ReadStatus::ok:
      return openKey(path, blob);
    case ReadStatus::failed:
      return err;
    case ReadStatus::missing:
      break;
  }
  auto key = common::RandomBytes(kKeySize);
  if (!key) return key.error();
  auto protectedKey = platform::Protect(*key);
  if (!protectedKey) return protectedKey.error();
  if (Error werr = writeKeyFile(path, *protectedKey)) return werr;
  // Read back: when another process won the race, its key is the one to use.
  if (readFile(path, blob, err) != ReadStatus::ok) return err ? err : osError("lecture de", path, ENOENT);
  if (blob == *protectedKey) return key;
  common::Wipe(*key);
  return openKey(path, blob);
}

}  // namespace velmora::store
