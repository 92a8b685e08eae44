/*
 * Writes and reads small files through raw POSIX calls, with each descriptor held by an owner that
 * closes it on return. A write fills a temporary sibling and renames it over the target; a read
 * refuses what is not a short regular file. Failures keep the errno of the failing call, saved
 * before any cleanup can overwrite it.
 */
#include "internal/env/fsutil.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "internal/platform/root.h"

namespace velmora::env::fsutil {

UniqueFd& UniqueFd::operator=(UniqueFd&& o) noexcept {
  // Without this check a self-move would close the descriptor and then forget it.
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

UniqueFd::~UniqueFd() {
  if (fd_ >= 0) ::close(fd_);
}

common::Error OsError(std::string_view op, const std::filesystem::path& p, int err) {
  std::string text(op);
  text += " ";
  text += platform::WindowsPath(p);
  text += " : ";
  text += std::strerror(err);
  return common::Error::New(std::move(text));
}

common::Error RenameNoReplace(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  int err = errno;
  if (err == EINVAL) {
    // File systems without the no-replace flag: check first; the window is harmless here
    // because only the service's own account writes next to the data directory.
    struct stat st;
    // lstat does not follow links, so a dangling symbolic link at the target also counts as
    // existing.
    if (::lstat(to.c_str(), &st) == 0) return OsError("renommage", from, EEXIST);
    if (::rename(from.c_str(), to.c_str()) == 0) return {};
    err = errno;
  }
  return OsError("renommage", from, err);
}

common::Error WriteWhole(const std::filesystem::path& p, std::string_view data) {
  // One temporary name per write, so two writers (threads or processes) never share one.
  static std::atomic<uint64_t> seq{0};
  std::filesystem::path tmp = p;
  tmp += ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(seq.fetch_add(1));
  // The rename keeps this inode, so the finished file has the mode given here, whatever mode the
  // replaced one had.
  UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return OsError("écriture", p, errno);
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd.get(), data.data() + off, data.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A write that returns 0 sets no errno, so EIO stands in and the loop cannot spin.
      int err = n < 0 ? errno : EIO;
      ::unlink(tmp.c_str());
      return OsError("écriture", p, err);
    }
    off += size_t(n);
  }
  fd = UniqueFd();
  if (::rename(tmp.c_str(), p.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return OsError("écriture", p, err);
  }
  return {};
}

std::optional<std::string> ReadSmall(const std::filesystem::path& p, size_t limit) {
  // O_NONBLOCK keeps the open from hanging on a FIFO without a writer; fstat then rejects it.
  UniqueFd fd(::open(p.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return std::nullopt;
  struct stat st;
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  std::string out;
  char buf[512];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    // Tested before appending: with a limit of 256, 256 bytes pass and 257 give nullopt.
    if (out.size() + size_t(n) > limit) return std::nullopt;
    out.append(buf, size_t(n));
  }
  return out;
}

}  // namespace velmora::env::fsutil
