/*
 * Reads, replaces, creates and appends whole files with plain POSIX calls, and turns a failed call
 * into an Error that holds the operation, the path and the errno text. WriteFileAtomic and
 * CreateExclusive both open with O_EXCL, but the first does so on a randomly named neighbour that
 * it renames into place, the second on the target itself.
 */
#include "tools/console-sim/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "internal/common/codec.h"
#include "internal/common/crypto.h"

namespace velmora::consolesim {

using common::Error;
using common::Result;

namespace {

struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
};

// Reads errno, so it must run before any other call that may change it, such as the unlink in
// WriteFileAtomic.
Error sysError(std::string_view what, const std::filesystem::path& p) {
  return Error::Wrap(std::string(what) + " " + p.string(), Error::New(std::strerror(errno)));
}

Error writeAll(int fd, std::string_view data, const std::filesystem::path& p) {
  // write may take only part of the data: if 4 of 10 bytes go out, the loop continues with the
  // remaining 6.
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return sysError("écriture de", p);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Error();
}

}  // namespace

Result<std::string> ReadFile(const std::filesystem::path& p, size_t maxSize) {
  Fd f(::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (f.fd < 0) return sysError("lecture de", p);
  std::string out;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(f.fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return sysError("lecture de", p);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
    // Checked after each block, so a file of exactly maxSize bytes passes and an oversized one
    // stops the loop early instead of being read whole.
    if (out.size() > maxSize) return Error::New("fichier trop grand : " + p.string());
  }
  return out;
}

Error WriteFileAtomic(const std::filesystem::path& p, std::string_view data, unsigned mode) {
  auto suffix = common::RandomBytes(6);
  if (!suffix) return suffix.error();
  auto tmp = p;
  tmp += ".tmp-" + common::HexEncode(*suffix);
  {
    Fd f(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
    if (f.fd < 0) return sysError("création de", tmp);
    if (auto err = writeAll(f.fd, data, tmp)) {
      ::unlink(tmp.c_str());
      return err;
    }
  }
  if (::rename(tmp.c_str(), p.c_str()) != 0) {
    auto err = sysError("renommage de", tmp);
    ::unlink(tmp.c_str());
    return err;
  }
  return Error();
}

Result<bool> CreateExclusive(const std::filesystem::path& p, std::string_view data, unsigned mode) {
  Fd f(::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
  if (f.fd < 0) {
    if (errno == EEXIST) return false;
    return sysError("création de", p);
  }
  if (auto err = writeAll(f.fd, data, p)) return err;
  return true;
}

Error AppendLine(const std::filesystem::path& p, std::string_view line) {
  Fd f(::open(p.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
  if (f.fd < 0) return sysError("ouverture de", p);
  std::string l(line);
  // The newline is joined first so that the line and its ending are handed to one write under
  // O_APPEND.
  l += '\n';
  return writeAll(f.fd, l, p);
}

}  // namespace velmora::consolesim
