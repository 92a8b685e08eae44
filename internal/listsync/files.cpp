/*
 * Writes files through to the disk, hashes data as it streams and reads files piece by piece, on
 * plain POSIX descriptors. WriteAtomic strings the writing steps together: an OutFile on a
 * temporary name, Write, SyncClose, a rename, then SyncDir for the folder entry.
 */
#include "internal/listsync/files.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "internal/common/codec.h"

namespace velmora::listsync {

namespace fs = std::filesystem;
using common::Error;
using common::Result;

namespace {
Error errnoError(std::string_view what, const fs::path& p) {
  return Error::Wrap(std::string(what) + " " + p.string(), Error::New(std::strerror(errno)));
}
}  // namespace

Result<OutFile> OutFile::Create(const fs::path& p) {
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return errnoError("création de", p);
  return OutFile(fd);
}

OutFile::~OutFile() {
  if (fd_ >= 0) ::close(fd_);
}

Error OutFile::Write(std::string_view data) {
  while (!data.empty()) {
    // write may take only part of the data: if it accepts 4 bytes of 10, the loop goes on with the
    // other 6. EINTR means a signal came before any byte was written, so the same bytes are tried
    // again.
    auto n = ::write(fd_, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::Wrap("écriture", Error::New(std::strerror(errno)));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Error();
}

Error OutFile::SyncClose() {
  int fd = fd_;
  // Given up before anything can fail, so the destructor does not close the number a second time,
  // when it may already belong to another file.
  fd_ = -1;
  bool synced = ::fsync(fd) == 0;
  // Saved here because close can overwrite errno.
  int syncErr = errno;
  bool closed = ::close(fd) == 0;
  if (!synced) return Error::Wrap("écriture sur disque", Error::New(std::strerror(syncErr)));
  if (!closed) return Error::Wrap("fermeture", Error::New(std::strerror(errno)));
  return Error();
}

Error SyncDir(const fs::path& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errnoError("ouverture de", dir);
  bool ok = ::fsync(fd) == 0;
  int e = errno;
  ::close(fd);
  if (!ok) return Error::Wrap("écriture sur disque de " + dir.string(), Error::New(std::strerror(e)));
  return Error();
}

Error WriteAtomic(const fs::path& p, std::string_view data) {
  auto tmp = p;
  tmp += ".tmp";
  auto f = OutFile::Create(tmp);
  if (!f) return f.error();
  Error err = f->Write(data);
  if (!err) err = f->SyncClose();
  // The rename waits until the contents are flushed; the other way round, a crash could leave p
  // naming a partial file. The temporary file sits beside p because a rename cannot cross file
  // systems.
  if (!err && ::rename(tmp.c_str(), p.c_str()) != 0) err = errnoError("renommage de", tmp);
  if (err) {
    ::unlink(tmp.c_str());
    return err;
  }
  // The rename changes the folder, which needs its own flush. An error from here is returned with
  // p already replaced.
  return SyncDir(p.parent_path());
}

Sha256::Sha256() : ctx_(EVP_MD_CTX_new(), EVP_MD_CTX_free) {
  if (ctx_) EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr);
}

void Sha256::Update(std::string_view data) {
  if (ctx_) EVP_DigestUpdate(ctx_.get(), data.data(), data.size());
}

std::string Sha256::HexDigest() {
  std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
  unsigned n = 0;
  if (!ctx_ || EVP_DigestFinal_ex(ctx_.get(), md.data(), &n) != 1) return {};
  return common::HexEncode(std::string_view(reinterpret_cast<const char*>(md.data()), n));
}

Error ReadPieces(const fs::path& p, const std::function<Error(std::string_view)>& piece) {
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errnoError("ouverture de", p);
  std::array<char, 65536> buf;
  Error err;
  for (;;) {
    auto n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errnoError("lecture de", p);
      break;
    }
    if (n == 0) break;
    // The assignment is intended: an error from piece is kept in err and ends the loop, and the
    // descriptor is still closed below.
    if ((err = piece(std::string_view(buf.data(), static_cast<size_t>(n))))) break;
  }
  ::close(fd);
  return err;
}

}  // namespace velmora::listsync
