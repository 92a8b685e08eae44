#include "internal/platform/dpapi.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "internal/common/codec.h"
#include "internal/common/crypto.h"
#include "internal/platform/broker_client.h"
#include "internal/platform/root.h"

namespace velmora::platform {
namespace {

using common::Error;
using common::Result;

constexpr char kMagic[] = "VDP1";

std::string aadFor(unsigned uid) { return std::string(kMagic) + ":" + std::to_string(uid); }

// Reads the account's secret, creating it on first use. The folder is 0700 and the file 0600,
// both owned by the caller, so only that account (and root) can read it.
Result<std::string> secretFor(unsigned uid, bool create) {
  namespace fs = std::filesystem;
  fs::path dir = Root() / "model" / "dpapi";
  fs::path file = dir / (std::to_string(uid) + ".secret");
  std::ifstream in(file, std::ios::binary);
  if (in) {
    std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (s.size() != common::kAesKeySize) return Error::New("protection des données : secret du compte illisible");
    return s;
  }
  if (!create) return Error::New("protection des données : aucun secret pour ce compte");
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return Error::New("protection des données : " + ec.message());
  ::chmod(dir.c_str(), 0700);
  auto secret = common::RandomBytes(common::kAesKeySize);
  if (!secret) return secret.error();
  // A temporary name of this process alone: two processes creating the secret at once must not
  // truncate or unlink each other's file.
  auto salt = common::RandomBytes(6);
  if (!salt) return salt.error();
  std::string tmp = file.string() + ".tmp." + std::to_string(::getpid()) + "." + common::HexEncode(*salt);
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return Error::New(std::string("protection des données : ") + std::strerror(errno));
  bool ok = ::write(fd, secret->data(), secret->size()) == ssize_t(secret->size()) && ::fsync(fd) == 0;
  ::close(fd);
  // link() refuses to replace a secret another process created meanwhile: theirs wins.
  if (!ok) {
    ::unlink(tmp.c_str());
    return Error::New("protection des données : écriture du secret");
  }
  if (::link(tmp.c_str(), file.c_str()) != 0 && errno != EEXIST) {
    ::unlink(tmp.c_str());
    return Error::New(std::string("protection des données : ") + std::strerror(errno));
  }
  ::unlink(tmp.c_str());
  return secretFor(uid, false);
}

}  // namespace

Result<std::string> ProtectFor(unsigned uid, std::string_view data) {
  auto secret = secretFor(uid, true);
  if (!secret) return secret.error();
  auto nonce = common::RandomBytes(common::kGcmNonceSize);
  if (!nonce) return nonce.error();
  std::string aad = aadFor(uid);
  auto sealed = common::AesGcmSeal(*secret, *nonce, data, aad);
  common::Wipe(*secret);
  if (!sealed) return sealed.error();
  uint8_t u[4] = {uint8_t(uid >> 24), uint8_t(uid >> 16), uint8_t(uid >> 8), uint8_t(uid)};
  return std::string(kMagic, 4) + std::string(reinterpret_cast<char*>(u), 4) + *nonce + *sealed;
}

Result<std::string> UnprotectFor(unsigned uid, std::string_view blob) {
  static const Error bad = Error::New("protection des données : données protégées invalides");
  if (blob.size() < 8 + common::kGcmNonceSize + common::kGcmTagSize || blob.substr(0, 4) != kMagic) return bad;
  unsigned owner = unsigned(uint8_t(blob[4])) << 24 | unsigned(uint8_t(blob[5])) << 16 |
                   unsigned(uint8_t(blob[6])) << 8 | unsigned(uint8_t(blob[7]));
  if (owner != uid) return Error::New("protection des données : données d'un autre compte");
  auto secret = secretFor(uid, false);
  if (!secret) return secret.error();
  auto plain = common::AesGcmOpen(*secret, blob.substr(8, common::kGcmNonceSize),
                                  blob.substr(8 + common::kGcmNonceSize), aadFor(uid));
  common::Wipe(*secret);
  if (!plain) return bad;
  return plain;
}

namespace {
// The model's secrets are root's files: another account seals and opens through the broker,
// which uses that account's own secret and no other.
Result<std::string> remote(std::string_view op, std::string_view data) {
  auto r = broker::Call(op, {{"data", common::HexEncode(data)}});
  if (!r) return r.error();
  if (!r->is_string()) return common::JsonTypeError("");
  return common::HexDecode(r->get<std::string>());
}
}  // namespace

Result<std::string> Protect(std::string_view data) {
  if (broker::Remote()) return remote("dpapi.protect", data);
  return ProtectFor(::geteuid(), data);
}
Result<std::string> Unprotect(std::string_view blob) {
  if (broker::Remote()) return remote("dpapi.unprotect", blob);
  return UnprotectFor(::geteuid(), blob);
}

}  // namespace velmora::platform
